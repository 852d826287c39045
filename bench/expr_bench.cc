// Cost of running stored expressions through the runner: every stored
// expression of the example rules (built here by mkbin, loaded as a worker
// loads them) over a 200-byte and a 64 KiB subject of ordinary text, and each
// of them over hostile subjects of the same sizes that drive the traversal
// and preg_replace rules into their limits. Reported: ns per run (mean over
// all expressions) and, per case, the slowest single expression
// ("worst_ms").
//
// Also the per-run recursion limit on its own, and the counters: one record
// call (savetimer + add_rule) while inactive, which must read no clock, and
// while active.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "layout/global_data.h"
#include "layout/lists.h"
#include "layout/rule.h"
#include "example_image.h"
#include "make-storage/commands.h"
#include "runtime/diagnostics/diagnostics.h"
#include "runtime/expr/runner.h"
#include "runtime/include/ovra_ext.h"
#include "support/options_dir.h"
#include "support/scratch.h"

namespace {

using ovra_internal::StoredExpression;
using namespace test_support;

struct Loaded {
  OptionsDir dir;
  std::vector<StoredExpression> all;
};

void add(std::vector<StoredExpression>* out, const void* code, uint64_t size, const void* study,
         uint64_t study_size) {
  if (code != nullptr && size > 0) out->push_back({code, size, study, study_size});
}

Loaded& loaded() {
  static Loaded* l = [] {
    auto* s = new Loaded;
    const GlobalData* g = load_example_image(s->dir, "expr-bench");
    for (const RcePattern* p = g->rce_patterns; p != nullptr; p = p->next) {
      if (p->status > 0) add(&s->all, p->code, p->code_size, p->study, p->study_size);
    }
    for (const Rule* r = g->rules; r != nullptr; r = r->next) {
      add(&s->all, r->code, r->code_size, r->study, r->study_size);
      for (const RuleRe* m : {&r->check_buf, &r->file_op_name, &r->file_op_content}) {
        if (m->kind == kMatchRegex) add(&s->all, m->code, m->code_size, m->study, m->study_size);
      }
    }
    return s;
  }();
  return *l;
}

std::string subject(int kind, size_t size) {
  const char* unit = kind == 0   ? "GET /index.php?page=about&lang=en HTTP/1.1 Host: example.org "
                     : kind == 1 ? "../"
                                 : "ab";
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  if (kind == 2) s.back() = '!';
  return s;
}

// Arguments: subject size, subject kind (0 text, 1 "../" repeats, 2 "abab..!").
void BM_RunnerExampleExpressions(benchmark::State& state) {
  const Loaded& l = loaded();
  const std::string s = subject(static_cast<int>(state.range(1)), static_cast<size_t>(state.range(0)));
  double worst_ms = 0;
  for (const StoredExpression& x : l.all) {
    const auto t0 = std::chrono::steady_clock::now();
    ovra_internal::run_expression(x, s.data(), s.size(), 0, 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (ms > worst_ms) worst_ms = ms;
  }
  const uint64_t limits = ovra_expr_limit_errors();
  for (auto _ : state) {
    for (const StoredExpression& x : l.all) {
      benchmark::DoNotOptimize(ovra_internal::run_expression(x, s.data(), s.size(), 0, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.all.size()));
  state.counters["ns_per_run"] = benchmark::Counter(
      static_cast<double>(state.iterations() * l.all.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["expressions"] = static_cast<double>(l.all.size());
  state.counters["worst_ms"] = worst_ms;
  state.counters["limit_errors_per_pass"] =
      state.iterations() > 0 ? static_cast<double>(ovra_expr_limit_errors() - limits) /
                                   static_cast<double>(state.iterations())
                             : 0;
}
BENCHMARK(BM_RunnerExampleExpressions)
    ->ArgsProduct({{200, 64 * 1024}, {0, 1, 2}})
    ->ArgNames({"bytes", "kind"})
    ->Unit(benchmark::kMicrosecond);

// The recursion limit a run takes from the stack left to its thread (the
// per-run part of every run above).
void BM_RecursionLimit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ovra_internal::match_limit_recursion());
}
BENCHMARK(BM_RecursionLimit);

// One record call: the start and the booking of a rule's time.
void BM_CounterRecord(benchmark::State& state) {
  const bool active = state.range(0) != 0;
  ovra_counter_saver_set_active(active ? 1 : 0, 1);
  ovra_counter_saver_reset();
  const uint64_t reads = ovra_internal::counter_clock_reads();
  uint32_t id = 1;
  for (auto _ : state) {
    uint64_t start = 0;
    ovra_counter_saver_savetimer(&start);
    benchmark::DoNotOptimize(ovra_counter_saver_add_rule(id, start));
    id = id % 500 + 1;
  }
  state.counters["clock_reads_per_call"] =
      static_cast<double>(ovra_internal::counter_clock_reads() - reads) /
      static_cast<double>(state.iterations());
  ovra_counter_saver_set_active(1, 1);
  ovra_counter_saver_reset();
  ovra_counter_saver_set_active(0, 0);
}
BENCHMARK(BM_CounterRecord)->Arg(0)->Arg(1)->ArgNames({"active"});

}  // namespace
