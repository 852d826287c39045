// Every "@rx" expression of the CRS request rules Debian ships
// (CRS_RULES_DIR/REQUEST-9*.conf), stored as a detection rule stores it
// ("^[\s\S]*?(?:EXPR)", compiled and studied as the tool compiles it), walked
// in full over benign inputs of 200 B, 1 KiB, 8 KiB and 64 KiB (no rule
// matches them; "hits" counts any that does):
//   Runner     today's bounded PCRE runner, as the checks ran it;
//   Engine     the matching engine (one Hyperscan scan per expression);
//   Pcre2Jit   a loop of PCRE2 JIT matches of the bare expressions, as a
//              peer engine runs them;
//   Combined   one Hyperscan database of every translated expression (what a
//              multi-pattern database of the image gives; prefilter members
//              would still need their confirmation on a hit).
// Reported: us per walk of all expressions.
#include <pcre.h>
// pcre2.h needs the code unit width defined before it is included; 8 maps names such as
// pcre2_match to the functions for byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <hs/hs.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "runtime/expr/engine.h"
#include "runtime/expr/hs_translate.h"

namespace {

using ovra_internal::StoredExpression;

// x holds bare pointers into code, study and stored, so it is filled only once the Expr has its
// final place: moving an Expr can relocate the characters of a short string.
struct Expr {
  std::string bare;
  std::string stored;  // as a detection rule stores it
  std::vector<unsigned char> code, study;
  StoredExpression x;
  // Stays null when PCRE2 rejects the bare expression; the PCRE2 walk then passes over it.
  pcre2_code* jit = nullptr;
};

// The "@rx" operands of the files, with \" unescaped as the rule language does.
std::vector<std::string> crs_expressions() {
  namespace fs = std::filesystem;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(CRS_RULES_DIR)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a prefix test. A name such as REQUEST-942-X.conf passes,
    // REQUEST-900-X.conf.example does not.
    if (name.rfind("REQUEST-9", 0) == 0 && name.size() > 5 &&
        name.compare(name.size() - 5, 5, ".conf") == 0) {
      files.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the order of the expressions the same from run
  // to run.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const std::string& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The inner loop leaves `at` on the closing quote or at the end of the text, so the next
    // search never rescans an operand it has already taken.
    for (size_t at = text.find("\"@rx "); at != std::string::npos; at = text.find("\"@rx ", at)) {
      at += 5;
      std::string e;
      while (at < text.size() && text[at] != '"') {
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') {
          e += '"';
          at += 2;
        } else if (text[at] == '\\' && at + 1 < text.size()) {
          e += text.substr(at, 2);
          at += 2;
        } else {
          e += text[at++];
        }
      }
      out.push_back(e);
    }
  }
  return out;
}

struct Set {
  std::vector<Expr> exprs;
  size_t skipped = 0;  // expressions PCRE 8 does not compile
  hs_database_t* combined = nullptr;
  hs_scratch_t* scratch = nullptr;
  size_t exact = 0, prefilter = 0, refused = 0;
};

// Built once, by the first benchmark that asks for it and outside its timed loop, then shared by
// the later ones and kept until the process ends. A first pass compiles and copies the
// expressions; a second fills the pointers and gathers what Hyperscan accepts.
Set& set() {
  static Set* s = [] {
    auto* out = new Set;
    for (const std::string& bare : crs_expressions()) {
      Expr e;
      e.bare = bare;
      // The lazy prefix lets a match anchored at offset 0 find the expression anywhere. The group
      // keeps alternatives together: with a|b and no group, b would lose the prefix.
      e.stored = "^[\\s\\S]*?(?:" + bare + ")";
      const char* error = nullptr;
      int offset = 0;
      pcre* re = pcre_compile(e.stored.c_str(), 0, &error, &offset, nullptr);
      // An expression dropped here is missing from all four walks, not only from those that use
      // PCRE 8.
      if (re == nullptr) {
        ++out->skipped;
        continue;
      }
      size_t size = 0;
      pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
      // A compiled pattern is one block of PCRE_INFO_SIZE bytes, so a byte copy outlives
      // pcre_free.
      e.code.assign(reinterpret_cast<unsigned char*>(re), reinterpret_cast<unsigned char*>(re) + size);
      pcre_extra* extra = pcre_study(re, 0, &error);
      // pcre_study may find nothing useful and return null; study then stays empty and is passed
      // on as a null pointer.
      if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0) {
        size_t study_size = 0;
        pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
        const auto* st = static_cast<const unsigned char*>(extra->study_data);
        e.study.assign(st, st + study_size);
      }
      pcre_free_study(extra);
      pcre_free(re);
      int rc = 0;
      PCRE2_SIZE where = 0;
      e.jit = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(bare.c_str()), PCRE2_ZERO_TERMINATED, 0,
                            &rc, &where, nullptr);
      if (e.jit != nullptr) pcre2_jit_compile(e.jit, PCRE2_JIT_COMPLETE);
      out->exprs.push_back(std::move(e));
    }
    std::vector<std::string> texts;
    std::vector<unsigned> flags, ids;
    // exprs no longer grows from here on, so the addresses stored in x stay valid.
    for (Expr& e : out->exprs) {
      e.x.code = e.code.data();
      e.x.code_size = e.code.size();
      e.x.study = e.study.empty() ? nullptr : e.study.data();
      e.x.study_size = e.study.size();
      e.x.pattern = e.stored.c_str();
      unsigned long options = 0;
      // Read back from the compiled code because PCRE can add bits to the 0 it was given, such as
      // PCRE_ANCHORED for the leading ^.
      pcre_fullinfo(reinterpret_cast<const pcre*>(e.code.data()), nullptr, PCRE_INFO_OPTIONS, &options);
      const ovra_internal::HsExpression t = ovra_internal::translate_for_hyperscan(
          e.stored.data(), e.stored.size(), options, true);
      if (t.form == ovra_internal::HsForm::kExact) ++out->exact;
      if (t.form == ovra_internal::HsForm::kPrefilter) ++out->prefilter;
      // A refused expression is left out of the combined database only; the other walks still run
      // it, so Combined can cover fewer than "expressions" reports.
      if (t.form == ovra_internal::HsForm::kRefused) {
        ++out->refused;
        continue;
      }
      texts.push_back(t.expression);
      flags.push_back(t.flags);
      ids.push_back(static_cast<unsigned>(ids.size()));
    }
    // Taken only after texts is complete, since growing the vector would move the strings under
    // these pointers.
    std::vector<const char*> ptrs;
    for (const std::string& t : texts) ptrs.push_back(t.c_str());
    hs_compile_error_t* error = nullptr;
    // Block mode scans a subject in one call. A single expression that Hyperscan cannot compile
    // fails the whole set and ends the run.
    if (hs_compile_multi(ptrs.data(), flags.data(), ids.data(), static_cast<unsigned>(ptrs.size()),
                         HS_MODE_BLOCK, nullptr, &out->combined, &error) != HS_SUCCESS) {
      hs_free_compile_error(error);
      std::abort();
    }
    hs_alloc_scratch(out->combined, &out->scratch);
    return out;
  }();
  return *s;
}

// Ordinary form text that none of these rules matches.
std::string benign(size_t size) {
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                "garden", "tomato", "summer", "river", "window", "blue"};
  std::string s;
  unsigned n = 0;
  while (s.size() < size) {
    // n / 3 shifts the step of 7, which alone would alternate between two words: n = 0 to 4 gives
    // indexes 0, 7, 0, 8, 1.
    s += words[(n * 7 + n / 3) % 14];
    s += ' ';
    ++n;
  }
  // The loop can overshoot by part of a word; this cuts the text to the exact size.
  s.resize(size);
  return s;
}

// The callers reset hits at each iteration, so the value shown is that of one walk, whatever the
// iteration count.
void counters(benchmark::State& state, size_t hits) {
  const Set& s = set();
  state.counters["expressions"] = static_cast<double>(s.exprs.size());
  state.counters["hits"] = static_cast<double>(hits);
  state.counters["exact"] = static_cast<double>(s.exact);
  state.counters["prefilter"] = static_cast<double>(s.prefilter);
  state.counters["refused"] = static_cast<double>(s.refused);
}

// PCRE_NO_START_OPTIMIZE turns off the early checks, such as a required character missing from the
// subject, that could report no match without walking it.
constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

void BM_CrsRunner(benchmark::State& state) {
  Set& s = set();
  const std::string subject = benign(static_cast<size_t>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Expr& e : s.exprs) {
      hits += ovra_internal::run_expression(e.x, subject.data(), subject.size(), 0, kAnchored) ==
              ovra_internal::ExprResult::kHit;
    }
  }
  counters(state, hits);
}

void BM_CrsEngine(benchmark::State& state) {
  Set& s = set();
  const std::string subject = benign(static_cast<size_t>(state.range(0)));
  // Databases are compiled at each expression's first run: not timed. The
  // share of the five slowest expressions says what limits the walk.
  std::vector<std::pair<double, const Expr*>> cost;
  double total = 0;
  for (const Expr& e : s.exprs) {
    ovra_internal::match_stored(e.x, subject.data(), subject.size(), kAnchored);
    const auto t0 = std::chrono::steady_clock::now();
    // Twenty runs are averaged because a single one may be too short to time well; the divisor
    // below must match this count.
    for (int i = 0; i < 20; ++i) {
      ovra_internal::match_stored(e.x, subject.data(), subject.size(), kAnchored);
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 20;
    cost.emplace_back(us, &e);
    total += us;
  }
  std::sort(cost.begin(), cost.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  double top5 = 0;
  for (size_t i = 0; i < 5 && i < cost.size(); ++i) top5 += cost[i].first;
  // With costs of 40, 20, 10, 10, 10, 5 and 5 us the share is 90 / 100 = 0.9.
  state.counters["top5_share"] = total > 0 ? top5 / total : 0;
  state.counters["slowest_us"] = cost.empty() ? 0 : cost[0].first;
  // Setting the variable, to any value, lists the slowest expressions on stderr, apart from the
  // report on stdout.
  if (std::getenv("CRS_BENCH_SLOWEST") != nullptr) {
    for (size_t i = 0; i < 5 && i < cost.size(); ++i) {
      std::fprintf(stderr, "%zu B: %.1f us (form %d): %.120s\n", subject.size(), cost[i].first,
                   static_cast<int>(ovra_internal::engine_form(cost[i].second->x, kAnchored)),
                   cost[i].second->bare.c_str());
    }
  }
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Expr& e : s.exprs) {
      hits += ovra_internal::verdict_hits(
          ovra_internal::match_stored(e.x, subject.data(), subject.size(), kAnchored));
    }
  }
  counters(state, hits);
}

void BM_CrsPcre2Jit(benchmark::State& state) {
  Set& s = set();
  const std::string subject = benign(static_cast<size_t>(state.range(0)));
  pcre2_match_data* md = pcre2_match_data_create(30, nullptr);
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const Expr& e : s.exprs) {
      if (e.jit == nullptr) continue;
      // No match and errors are both negative. A result of 0, a match with more groups than the 30
      // pairs hold, still counts as a hit.
      hits += pcre2_match(e.jit, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                          md, nullptr) >= 0;
    }
  }
  pcre2_match_data_free(md);
  counters(state, hits);
}

// Returning 0 lets the scan go on, so one expression can be counted at several end offsets; hits
// here are match reports, not expressions.
int count_match(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  ++*static_cast<size_t*>(ctx);
  return 0;
}

void BM_CrsCombined(benchmark::State& state) {
  Set& s = set();
  const std::string subject = benign(static_cast<size_t>(state.range(0)));
  size_t hits = 0;
  for (auto _ : state) {
    hits = 0;
    hs_scan(s.combined, subject.data(), static_cast<unsigned>(subject.size()), 0, s.scratch,
            count_match, &hits);
  }
  counters(state, hits);
}

// Starts with -> so that it continues the BENCHMARK expression before it and gives each walk the
// same four sizes.
#define CRS_SIZES ->Arg(200)->Arg(1024)->Arg(8192)->Arg(65536)->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_CrsRunner) CRS_SIZES;
BENCHMARK(BM_CrsEngine) CRS_SIZES;
BENCHMARK(BM_CrsPcre2Jit) CRS_SIZES;
BENCHMARK(BM_CrsCombined) CRS_SIZES;

}  // namespace
