// The one call that judges a stored expression against a subject, for every
// expression the records store (detector rules, per-script rules, false-
// positive patterns, prechecks, RCE patterns, database confirmations).
//
// What it promises: the answer PCRE would give the block without any limit,
// at every subject size (up to INT_MAX bytes, where lengths are clamped as the
// runner clamps them), in time linear in the subject wherever Hyperscan takes
// the expression, on any caller stack of 64 KiB or more.
//
// How, per expression (decided once, at its first run, from its pattern text
// and the options of its block; see hs_translate.h):
//   exact      a Hyperscan block-mode scan is the answer; PCRE never runs.
//   prefilter  the scan's "no" is the answer; its "maybe" is settled by PCRE.
//   refused    PCRE alone (as for an expression without its pattern text, or
//              run with pcre_exec options other than ANCHORED and
//              NO_START_OPTIMIZE).
// PCRE runs, where it must decide, take one of two ways:
//   - the JIT twin: when the block's text recompiles to the very same bytes
//     (so it is the same program), it is JIT-compiled once and run with a JIT
//     stack of its own (heap, up to 16 MiB), which keeps its backtracking off
//     the machine stack; start optimisations stay on;
//   - otherwise the stored block under the interpreter, on the thread's deep
//     stack (deep_stack.h) with the recursion limit that stack holds.
// Both with a match limit that grows with the subject
// (pcre_match_limit_for()), so that a run behind the "^[\s\S]*?" wrapper,
// which spends a few match() calls per byte before the payload, reaches any
// payload instead of ending at a limit that shrinks as the padding grows. A
// run that still ends at a limit (match, recursion or JIT stack) has not
// shown that the subject is clean: it counts as a hit (kHitAtLimit, fail
// closed) and is counted by ovra_expr_limit_errors().
//
// Hyperscan databases are compiled in this process at an expression's first
// run (the image stores only pattern texts and PCRE blocks, so loading stays
// free of this work) and kept until the image is released (the runner's memo
// reset; they are freed at the first run after it). A provider may hand in
// databases compiled elsewhere instead. One scratch serves every database; a
// scan that finds it in use (a nested scan) works on a clone.
//
// Process-wide state, one thread at a time, as the runner's.
#pragma once

#include <cstddef>

#include "runtime/expr/hs_translate.h"
#include "runtime/expr/runner.h"

struct hs_database;

namespace ovra_internal {

enum class ExprVerdict {
  kNoHit = 0,
  kHit = 1,
  kHitAtLimit = 2,  // PCRE ended at a limit where it had to decide: taken as a hit
  kInvalid = 3,     // the block failed validation (or no block): never run, no hit
  kError = 4,       // pcre_exec refused the run (bad options, ...): no hit
};

// True for kHit and kHitAtLimit.
inline bool verdict_hits(ExprVerdict v) {
  return v == ExprVerdict::kHit || v == ExprVerdict::kHitAtLimit;
}

// match() calls a PCRE run of the engine may make on a subject of `length`
// bytes: kMatchLimit, plus kPcreCallsPerByte per byte (a benign subject
// behind the wrapper takes two or three), saturating.
inline constexpr uint64_t kPcreCallsPerByte = 32;
unsigned long pcre_match_limit_for(size_t length);

// Judges `expr` over subject[0, length) as pcre_exec with `exec_options` from
// offset 0 would without limits. A null subject is the empty subject.
ExprVerdict match_stored(const StoredExpression& expr, const char* subject, size_t length,
                         int exec_options);

// ---- databases compiled elsewhere -------------------------------------------------------

// A provider answers for an expression (identified by its block address and
// size, and whether the run is anchored) with a ready database and its form,
// or false to let the engine compile its own. The database stays owned by the
// provider and must stay valid until set_hs_provider() is called again or the
// image is released.
struct HsProvided {
  const hs_database* database = nullptr;
  HsForm form = HsForm::kRefused;
};
using HsProvider = bool (*)(const StoredExpression& expr, bool anchored, HsProvided* out, void* ctx);

// Installs (or with null removes) the provider; forgets every database the
// engine holds, so that the next run of each expression asks again.
void set_hs_provider(HsProvider provider, void* ctx);

// ---- what the engine made of the expressions so far ---------------------------------------

struct EngineCounts {
  uint64_t exact = 0;      // expressions judged by Hyperscan alone
  uint64_t prefilter = 0;  // expressions behind a prefilter
  uint64_t refused = 0;    // expressions left to PCRE
  uint64_t pcre_runs = 0;  // PCRE runs (confirmations and refused forms)
  uint64_t limit_hits = 0; // kHitAtLimit verdicts
};
EngineCounts engine_counts();

// The form the engine uses for `expr` run with `exec_options`, deciding it
// when not yet decided.
HsForm engine_form(const StoredExpression& expr, int exec_options);

}  // namespace ovra_internal
