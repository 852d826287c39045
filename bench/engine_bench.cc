// The matching engine on the example rules (built here by mkbin, loaded as a
// worker loads them) over hostile fills: many "../" (the traversal rule's
// recursion), many "curl " (the rescanning class of the curl-pipe rule),
// repeats of what the wrapped detections begin with ("eval ", "$_GET",
// "/wp-content/uploads/"), and plain text for scale, at 1 MiB, 16 MiB and
// 256 MiB. One call is every stored expression of the image run once on the
// subject, as the checks run it. Reported: ms per call, ms per MiB (linear
// when it stays flat across sizes), and the slowest single expression.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pcre.h>

#include "layout/global_data.h"
#include "layout/lists.h"
#include "layout/rule.h"
#include "example_image.h"
#include "make-storage/commands.h"
#include "runtime/expr/engine.h"
#include "runtime/include/ovra_ext.h"
#include "support/options_dir.h"
#include "support/scratch.h"

namespace {

using ovra_internal::StoredExpression;
using namespace test_support;

constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kSearch = PCRE_NO_START_OPTIMIZE;

struct Run {
  StoredExpression x;
  int options;
};

struct Loaded {
  OptionsDir dir;
  std::vector<Run> all;
};

void add(std::vector<Run>* out, const void* code, uint64_t size, const void* study,
         uint64_t study_size, const char* pattern, int options) {
  if (code == nullptr || size == 0) return;
  StoredExpression x;
  x.code = code;
  x.code_size = size;
  x.study = study;
  x.study_size = study_size;
  x.pattern = pattern;
  out->push_back({x, options});
}

Loaded& loaded() {
  static Loaded* l = [] {
    auto* s = new Loaded;
    const GlobalData* g = load_example_image(s->dir, "engine-bench");
    for (const RcePattern* p = g->rce_patterns; p != nullptr; p = p->next) {
      if (p->status > 0) add(&s->all, p->code, p->code_size, p->study, p->study_size, p->pattern, kAnchored);
    }
    for (const Rule* r = g->rules; r != nullptr; r = r->next) {
      if (r->detection_kind == kDetectionRegex && r->status > 0) {
        add(&s->all, r->code, r->code_size, r->study, r->study_size, r->pattern, kAnchored);
      }
      for (const RuleRe* m : {&r->check_buf, &r->file_op_name, &r->file_op_content}) {
        if (m->kind == kMatchRegex && m->status > 0) {
          add(&s->all, m->code, m->code_size, nullptr, 0, m->text, kSearch);
        }
      }
    }
    return s;
  }();
  return *l;
}

const char* const kFills[] = {"../", "curl ", "eval ", "$_GET", "/wp-content/uploads/",
                              "GET /index.php?page=about&lang=en HTTP/1.1 Host: example.org "};

std::string fill(int kind, size_t size) {
  std::string s;
  s.reserve(size);
  const std::string unit = kFills[kind];
  while (s.size() + unit.size() <= size) s += unit;
  s.append(size - s.size(), ' ');
  return s;
}

// Arguments: MiB, fill kind (index into kFills).
void BM_EngineHostileFill(benchmark::State& state) {
  Loaded& l = loaded();
  const size_t mib = static_cast<size_t>(state.range(0));
  const std::string s = fill(static_cast<int>(state.range(1)), mib << 20);
  double worst_ms = 0;
  const char* worst = "";
  for (const Run& r : l.all) {
    ovra_internal::match_stored(r.x, s.data(), s.size(), r.options);  // compiles the databases
    const auto t0 = std::chrono::steady_clock::now();
    ovra_internal::match_stored(r.x, s.data(), s.size(), r.options);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > worst_ms) {
      worst_ms = ms;
      worst = r.x.pattern;
    }
  }
  if (std::getenv("ENGINE_BENCH_WORST") != nullptr) std::fprintf(stderr, "worst: %s\n", worst);
  const uint64_t limits = ovra_expr_limit_errors();
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Run& r : l.all) {
      hits += ovra_internal::verdict_hits(ovra_internal::match_stored(r.x, s.data(), s.size(), r.options));
    }
  }
  state.counters["ms_per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["ms_per_MiB"] = benchmark::Counter(
      static_cast<double>(state.iterations() * mib) / 1000.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["worst_expr_ms"] = worst_ms;
  state.counters["expressions"] = static_cast<double>(l.all.size());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["limits"] = static_cast<double>(ovra_expr_limit_errors() - limits);
}
BENCHMARK(BM_EngineHostileFill)
    ->ArgsProduct({{1, 16}, {0, 1, 2, 3, 4, 5}})
    ->ArgNames({"MiB", "fill"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineHostileFill)
    ->ArgsProduct({{256}, {0, 1, 5}})
    ->ArgNames({"MiB", "fill"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
