// The matching engine: a cache of per-expression Hyperscan databases in front
// of the bounded PCRE runner. The header says what each form means; here:
// the cache (keyed by block address and anchoring, dropped when the runner's
// memo generation moves), the one scratch, and PCRE runs on the deep stack.
#include "runtime/expr/engine.h"

#include <hs/hs.h>
#include <pcre.h>

#include <climits>
#include <cstring>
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
};

struct Engine {
  std::unordered_map<Key, Entry, KeyHash> entries;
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

void forget_databases(Engine& e) {
  for (auto& [key, entry] : e.entries) {
    if (entry.owned) hs_free_database(const_cast<hs_database_t*>(entry.database));
  }
  e.entries.clear();
  // The scratch stays: it only grows, and a later database reuses it.
}

size_t pattern_text_length(const StoredExpression& x) {
  if (x.pattern == nullptr) return 0;
  if (x.pattern_length != 0) return x.pattern_length <= kMaxPatternText ? x.pattern_length : 0;
  const size_t n = strnlen(x.pattern, kMaxPatternText + 1);
  return n <= kMaxPatternText ? n : 0;
}

Entry decide(Engine& e, const StoredExpression& x, bool anchored) {
  Entry entry;
  entry.code_size = x.code_size;
  HsProvided provided;
  if (e.provider != nullptr && e.provider(x, anchored, &provided, e.provider_ctx) &&
      provided.database != nullptr && provided.form != HsForm::kRefused) {
    entry.database = provided.database;
    entry.form = provided.form;
  } else if (const size_t n = pattern_text_length(x); n > 0) {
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
const Entry& entry_for(const StoredExpression& x, bool anchored) {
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
    if (it->second.owned) hs_free_database(const_cast<hs_database_t*>(it->second.database));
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
    const Entry& entry = entry_for(x, (exec_options & PCRE_ANCHORED) != 0);
    if (entry.database != nullptr) {
      const int answer = hs_answer(entry.database, subject, length);
      if (answer == 0) return ExprVerdict::kNoHit;
      if (answer == 1 && entry.form == HsForm::kExact) return ExprVerdict::kHit;
    }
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
