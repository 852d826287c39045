// Throughput of the marker search on statements without a marker (the common
// case: every database write is scanned), 200 bytes and 1 MiB, next to two
// yardsticks over the same buffer in the same run: a plain loop of
// case-insensitive searches for the 8 built-in literals, and memchr for one
// byte that does not occur. Read bytes_per_second of each. BM_reader_section
// gives the part of a search spent entering and leaving its reader section.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/markers/db_markers.h"

namespace {

// SQL-like text: an INSERT of a blog post, English prose with HTML markup.
// Deterministic; checked to hold no marker.
std::string statement(size_t size) {
  static const char* const words[] = {
      "the",   "of",      "and",   "to",       "in",     "is",      "that",   "for",     "it",      "as",
      "was",   "with",    "be",    "by",       "on",     "not",     "this",   "are",     "at",      "from",
      "have",  "or",      "an",    "they",     "which",  "you",     "were",   "her",     "all",     "she",
      "there", "would",   "their", "we",       "him",    "been",    "has",    "when",    "who",     "will",
      "more",  "no",      "if",    "out",      "so",     "said",    "what",   "up",      "its",     "about",
      "into",  "than",    "them",  "can",      "only",   "other",   "new",    "some",    "could",   "time",
      "these", "two",     "may",   "then",     "do",     "first",   "any",    "my",      "now",     "such",
      "like",  "our",     "over",  "man",      "me",     "even",    "most",   "made",    "after",   "also",
      "did",   "many",    "before", "must",    "through", "back",   "years",  "where",   "much",    "your",
      "way",   "well",    "down",  "should",   "because", "each",   "just",   "those",   "people",  "how",
      "too",   "little",  "state", "good",     "very",   "make",    "world",  "still",   "own",     "see",
      "men",   "work",    "long",  "get",      "here",   "between", "both",   "life",    "being",   "under",
      "never", "day",     "same",  "another",  "know",   "while",   "last",   "might",   "us",      "great",
      "old",   "year",    "off",   "come",     "since",  "against", "go",     "came",    "right",   "used",
      "<p>",   "</p>",    "<strong>", "</strong>", "<a href=\\\"https://example.com/\\\">", "</a>",
      "<em>",  "</em>",   "<br />", "script",  "evaluation", "base", "string", "create",  "\\n",    "(see",
  };
  std::string s = "INSERT INTO wp_posts (post_author, post_content, post_status) VALUES (1, '";
  unsigned r = 12345;
  while (s.size() < size) {
    r = r * 1103515245u + 12345u;
    s += words[(r >> 16) % (sizeof(words) / sizeof(words[0]))];
    s += (r >> 8) % 11 == 0 ? ". " : " ";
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

// The cost of a reader section alone (enter, read the published record, leave).
void BM_reader_section(benchmark::State& state) {
  started();
  for (auto _ : state) {
    MarkersReader reader;
    benchmark::DoNotOptimize(reader.set());
  }
}

BENCHMARK(BM_find_marker)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_reader_section);
BENCHMARK(BM_plain_ci_loop)->Arg(200)->Arg(1 << 20);
BENCHMARK(BM_memchr)->Arg(200)->Arg(1 << 20);

}  // namespace
