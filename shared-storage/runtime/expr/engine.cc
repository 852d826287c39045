// The matching engine: a cache of per-expression Hyperscan databases in front
// of the bounded PCRE runner. The header says what each form means; here:
// the cache (keyed by block address and anchoring, dropped when the runner's
// memo generation moves), the one scratch, and PCRE runs on the deep stack.
#include "runtime/expr/engine.h"

#include <hs/hs.h>
#include <pcre.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/expr/deep_stack.h"

namespace ovra_internal {
namespace {

// The pcre_exec options under which a Hyperscan answer stands for PCRE's:
// anchoring is part of the translation, and switching the start-of-match
// optimisation off only matters to backtracking verbs, which no translated
// expression holds.
constexpr int kHsRunOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

// Pattern texts longer than this are left to PCRE (and not read further).
constexpr size_t kMaxPatternText = size_t{1} << 20;

struct Key {
  const void* code;
  bool anchored;
  bool operator==(const Key& o) const { return code == o.code && anchored == o.anchored; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t x = reinterpret_cast<uintptr_t>(k.code) * 2 + (k.anchored ? 1 : 0);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<size_t>(x);
  }
};

struct Entry {
  uint64_t code_size = 0;
  const hs_database_t* database = nullptr;  // null: PCRE alone
  bool owned = false;                       // compiled here, freed here
  HsForm form = HsForm::kRefused;
  // The JIT twin of the block, made at the first PCRE run: null when it
  // could not be made (then the interpreter runs the stored block).
  bool jit_tried = false;
  pcre* jit = nullptr;
  pcre_extra* jit_extra = nullptr;
};

struct Engine {
  std::unordered_map<Key, Entry, KeyHash> entries;
  pcre_jit_stack* jit_stack = nullptr;
  uint64_t generation = 0;
  hs_scratch_t* scratch = nullptr;
  bool scratch_busy = false;
  HsProvider provider = nullptr;
  void* provider_ctx = nullptr;
  EngineCounts counts;
};

Engine& engine() {
  static Engine* e = new Engine;  // never destroyed: runs may come from atexit handlers
  return *e;
}

void free_entry(Entry& entry) {
  if (entry.owned) hs_free_database(const_cast<hs_database_t*>(entry.database));
  if (entry.jit_extra != nullptr) pcre_free_study(entry.jit_extra);
  if (entry.jit != nullptr) pcre_free(entry.jit);
  entry = Entry();
}

void forget_databases(Engine& e) {
  for (auto& [key, entry] : e.entries) free_entry(entry);
  e.entries.clear();
  // The scratch stays: it only grows, and a later database reuses it.
}

size_t pattern_text_length(const StoredExpression& x) {
  if (x.pattern == nullptr) return 0;
  if (x.pattern_length != 0) return x.pattern_length <= kMaxPatternText ? x.pattern_length : 0;
  const size_t n = strnlen(x.pattern, kMaxPatternText + 1);
  return n <= kMaxPatternText ? n : 0;
}

// The block compiled again from its text with `options`, or null when that
// does not give the stored block byte for byte.
pcre* recompile_identical(const StoredExpression& x, size_t n, int options) {
  const std::string text(x.pattern, n);
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(text.c_str(), options, &error, &offset, nullptr);
  size_t size = 0;
  if (re == nullptr || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 ||
      size != x.code_size || std::memcmp(re, x.code, size) != 0) {
    pcre_free(re);
    return nullptr;
  }
  return re;
}

// The text is only trusted where it is what the block was compiled from: a
// damaged record whose text says one thing and whose block another is judged
// by its block alone. The tool compiles without options; other blocks are
// tried with the options they report.
pcre* recompile_from_text(const StoredExpression& x) {
  const size_t n = pattern_text_length(x);
  if (n == 0 || std::memchr(x.pattern, '\0', n) != nullptr) return nullptr;
  if (pcre* re = recompile_identical(x, n, 0)) return re;
  unsigned long options = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(x.code), nullptr, PCRE_INFO_OPTIONS, &options) != 0 ||
      options == 0) {
    return nullptr;
  }
  if (pcre* re = recompile_identical(x, n, static_cast<int>(options & ~PCRE_ANCHORED))) return re;
  return recompile_identical(x, n, static_cast<int>(options));
}

Entry decide(Engine& e, const StoredExpression& x, bool anchored) {
  Entry entry;
  entry.code_size = x.code_size;
  HsProvided provided;
  if (e.provider != nullptr && e.provider(x, anchored, &provided, e.provider_ctx) &&
      provided.database != nullptr && provided.form != HsForm::kRefused) {
    entry.database = provided.database;
    entry.form = provided.form;
  } else if (pcre* same = recompile_from_text(x); same != nullptr) {
    pcre_free(same);
    const size_t n = pattern_text_length(x);
    unsigned long options = 0;
    if (pcre_fullinfo(static_cast<const pcre*>(x.code), nullptr, PCRE_INFO_OPTIONS, &options) ==
        0) {
      hs_database_t* db = nullptr;
      const HsExpression t = translate_for_hyperscan(x.pattern, n, options, anchored, &db);
      if (db != nullptr && t.form != HsForm::kRefused) {
        entry.database = db;
        entry.owned = true;
        entry.form = t.form;
      } else if (db != nullptr) {
        hs_free_database(db);
      }
    }
  }
  if (entry.database != nullptr &&
      hs_alloc_scratch(entry.database, &e.scratch) != HS_SUCCESS) {
    // Without a scratch that fits this database it cannot be scanned.
    if (entry.owned) hs_free_database(const_cast<hs_database_t*>(entry.database));
    entry.database = nullptr;
    entry.owned = false;
    entry.form = HsForm::kRefused;
  }
  switch (entry.form) {
    case HsForm::kExact: ++e.counts.exact; break;
    case HsForm::kPrefilter: ++e.counts.prefilter; break;
    case HsForm::kRefused: ++e.counts.refused; break;
  }
  return entry;
}

// The entry of a validated block, decided at its first run.
Entry& entry_for(const StoredExpression& x, bool anchored) {
  Engine& e = engine();
  const uint64_t generation = expr_memo_generation();
  if (generation != e.generation) {
    forget_databases(e);
    e.generation = generation;
  }
  const Key key{x.code, anchored};
  auto it = e.entries.find(key);
  if (it != e.entries.end() && it->second.code_size == x.code_size) return it->second;
  if (it != e.entries.end()) {
    free_entry(it->second);
    e.entries.erase(it);
  }
  return e.entries.emplace(key, decide(e, x, anchored)).first->second;
}

int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  *static_cast<bool*>(ctx) = true;
  return 1;  // one match is the answer
}

// 1 match, 0 none, -1 the scan could not be made.
int hs_answer(const hs_database_t* db, const char* subject, size_t length) {
  Engine& e = engine();
  hs_scratch_t* scratch = e.scratch;
  bool cloned = false;
  if (scratch == nullptr) return -1;
  if (e.scratch_busy) {
    if (hs_clone_scratch(e.scratch, &scratch) != HS_SUCCESS) return -1;
    cloned = true;
  } else {
    e.scratch_busy = true;
  }
  bool hit = false;
  const hs_error_t rc =
      hs_scan(db, subject, static_cast<unsigned>(length), 0, scratch, on_match, &hit);
  if (cloned) {
    hs_free_scratch(scratch);
  } else {
    e.scratch_busy = false;
  }
  if (rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED) return hit ? 1 : 0;
  return -1;
}

// ---- the JIT twin -------------------------------------------------------------------

// JIT stack of every JIT run (one thread at a time): its backtracking lives
// here instead of on the machine stack, so a JIT run is safe on any caller
// stack; running out of it is a limit.
constexpr int kJitStackMin = 32 * 1024;
constexpr int kJitStackMax = 16 * 1024 * 1024;

// The block recompiled from its text and JIT-compiled, used only when the
// recompiled block is byte for byte the stored one (then it is the same
// program, and the JIT's answer is the interpreter's). Not made for texts
// with a "(*" verb, since a JIT run drops NO_START_OPTIMIZE, which verbs can
// notice; nor for an anchored run of a block that is not anchored by itself,
// since the JIT does not take PCRE_ANCHORED at run time.
void make_jit(Engine& e, Entry& entry, const StoredExpression& x, bool anchored) {
  entry.jit_tried = true;
  const size_t n = pattern_text_length(x);
  if (n == 0 || std::string_view(x.pattern, n).find("(*") != std::string_view::npos) return;
  unsigned long options = 0;
  if (pcre_fullinfo(static_cast<const pcre*>(x.code), nullptr, PCRE_INFO_OPTIONS, &options) != 0) {
    return;
  }
  if (anchored && (options & PCRE_ANCHORED) == 0) return;
  pcre* re = recompile_from_text(x);
  if (re == nullptr) return;
  const char* error = nullptr;
  pcre_extra* extra = pcre_study(re, PCRE_STUDY_JIT_COMPILE, &error);
  int jitted = 0;
  if (extra == nullptr || pcre_fullinfo(re, extra, PCRE_INFO_JIT, &jitted) != 0 || jitted != 1) {
    pcre_free_study(extra);
    pcre_free(re);
    return;
  }
  if (e.jit_stack == nullptr) e.jit_stack = pcre_jit_stack_alloc(kJitStackMin, kJitStackMax);
  if (e.jit_stack == nullptr) {
    pcre_free_study(extra);
    pcre_free(re);
    return;
  }
  pcre_assign_jit_stack(extra, nullptr, e.jit_stack);
  entry.jit = re;
  entry.jit_extra = extra;
}

ExprVerdict jit_verdict(Entry& entry, const char* subject, size_t length) {
  ++engine().counts.pcre_runs;
  entry.jit_extra->flags |= PCRE_EXTRA_MATCH_LIMIT;
  entry.jit_extra->match_limit = pcre_match_limit_for(length);
  int ovector[30];
  const int rc = pcre_exec(entry.jit, entry.jit_extra, subject, static_cast<int>(length), 0, 0,
                           ovector, 30);
  if (rc >= 0) return ExprVerdict::kHit;
  if (rc == PCRE_ERROR_NOMATCH) return ExprVerdict::kNoHit;
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT ||
      rc == PCRE_ERROR_JIT_STACKLIMIT) {
    expr_count_limit_error();
    ++engine().counts.limit_hits;
    return ExprVerdict::kHitAtLimit;
  }
  return ExprVerdict::kError;
}

struct PcreJob {
  const StoredExpression* x;
  const char* subject;
  size_t length;
  int options;
  ExprResult result;
};

void run_job(void* arg) {
  PcreJob* job = static_cast<PcreJob*>(arg);
  job->result = run_expression_limited(*job->x, job->subject, job->length, 0, job->options,
                                       nullptr, 0, pcre_match_limit_for(job->length),
                                       deep_stack_recursion_limit());
}

ExprVerdict pcre_verdict(const StoredExpression& x, const char* subject, size_t length,
                         int options) {
  ++engine().counts.pcre_runs;
  PcreJob job{&x, subject, length, options, ExprResult::kError};
  if (!run_on_deep_stack(run_job, &job)) {
    // No deep stack on this thread: the runner's own limit, taken from the
    // stack the caller has left.
    job.result = run_expression(x, subject, length, 0, options);
  }
  switch (job.result) {
    case ExprResult::kNoHit: return ExprVerdict::kNoHit;
    case ExprResult::kHit: return ExprVerdict::kHit;
    case ExprResult::kLimit:
      ++engine().counts.limit_hits;
      return ExprVerdict::kHitAtLimit;
    case ExprResult::kInvalid: return ExprVerdict::kInvalid;
    case ExprResult::kError: break;
  }
  return ExprVerdict::kError;
}

}  // namespace

unsigned long pcre_match_limit_for(size_t length) {
  const uint64_t per_byte = static_cast<uint64_t>(length) * kPcreCallsPerByte;
  const uint64_t total = per_byte / kPcreCallsPerByte == length ? kMatchLimit + per_byte : UINT64_MAX;
  return total > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(total);
}

ExprVerdict match_stored(const StoredExpression& x, const char* subject, size_t length,
                         int exec_options) {
  if (!expression_valid(x)) return ExprVerdict::kInvalid;
  if (subject == nullptr) {
    subject = "";
    length = 0;
  }
  // The runner's clamp: both engines see the same bytes.
  if (length > static_cast<size_t>(INT_MAX)) length = INT_MAX;
  if ((exec_options & ~kHsRunOptions) == 0) {
    const bool anchored = (exec_options & PCRE_ANCHORED) != 0;
    Entry& entry = entry_for(x, anchored);
    if (entry.database != nullptr) {
      const int answer = hs_answer(entry.database, subject, length);
      if (answer == 0) return ExprVerdict::kNoHit;
      if (answer == 1 && entry.form == HsForm::kExact) return ExprVerdict::kHit;
    }
    if (!entry.jit_tried) make_jit(engine(), entry, x, anchored);
    if (entry.jit != nullptr) return jit_verdict(entry, subject, length);
  }
  return pcre_verdict(x, subject, length, exec_options);
}

HsForm engine_form(const StoredExpression& x, int exec_options) {
  if (!expression_valid(x) || (exec_options & ~kHsRunOptions) != 0) return HsForm::kRefused;
  const Entry& entry = entry_for(x, (exec_options & PCRE_ANCHORED) != 0);
  return entry.database != nullptr ? entry.form : HsForm::kRefused;
}

void set_hs_provider(HsProvider provider, void* ctx) {
  Engine& e = engine();
  forget_databases(e);
  e.provider = provider;
  e.provider_ctx = ctx;
}

EngineCounts engine_counts() { return engine().counts; }

}  // namespace ovra_internal
