// Throughput of the marker search on statements without a marker (the common
// case: every database write is scanned), 200 bytes and 1 MiB, next to two
// yardsticks over the same buffer in the same run: a plain loop of
// case-insensitive searches for the 8 built-in literals, and memchr for one
// byte that does not occur. Read bytes_per_second of each.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/db_markers.h"

namespace {

// SQL-like text: an INSERT of English-like post content, with many first
// bytes and pairs of the built-in literals ("e", "s", "st", "cr", "<", "\")
// but no marker.
std::string statement(size_t size) {
  static const char* const words[] = {
      "the",     "script",  "evening", "base",      "gzip",    "string", "create", "<b>",     "stream",
      "crowd",   "event",   "basket",  "<i>",       "function", "str",   "eval",   "iframes", "value",
      "\\n",     "section", "content", "database",  "select",  "where",  "status", "created", "posts",
  };
  std::string s = "INSERT INTO wp_posts (post_author, post_content, post_status) VALUES (1, '";
  unsigned r = 12345;
  while (s.size() < size) {
    r = r * 1103515245u + 12345u;
    s += words[(r >> 16) % (sizeof(words) / sizeof(words[0]))];
    s += (r >> 8) % 7 == 0 ? ", " : " ";
  }
  s.resize(size);
  if (ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, s.data(), s.size(), nullptr))
    abort();  // the text must hold no marker
  return s;
}

void started() {
  static const bool ok = ovra_db_markers_startup(nullptr) == OVRA_MARKERS_NO_FILE;
  if (!ok) abort();
}

void BM_find_marker(benchmark::State& state) {
  started();
  const std::string text = statement(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    MarkerMatch m;
    benchmark::DoNotOptimize(ovra_sql_find_marker(text.data(), text.size(), &m));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_plain_ci_loop(benchmark::State& state) {
  const std::string text = statement(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int found = 0;
    for (size_t i = 0; i < kMarkersBuiltinCount; i++) {
      size_t pos;
      found += ovra_ci_find(text.data(), text.size(), kMarkersBuiltinTable[i].text, kMarkersBuiltinTable[i].length,
                            text.size(), &pos);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_memchr(benchmark::State& state) {
  const std::string text = statement(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(memchr(text.data(), '\x01', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_find_marker)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_plain_ci_loop)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_memchr)->Arg(200)->Arg(1 << 20);

}  // namespace
