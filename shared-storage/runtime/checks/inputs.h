// What the checks read from the rest of the runtime, in one place: the
// arguments of the current call, the timing counters, the logger log mode and
// the one runner of stored expressions. Every check goes through these
// wrappers, so that the checks never touch another unit's storage directly and
// a change of one of those interfaces touches this file only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout/rule.h"

namespace checks {

// Number of arguments of the current call (0 to 10).
int param_count();
// Argument `index` of the current call and its recorded length (never
// negative), or null when there is none. The text is NUL-terminated. Inside
// ovra_judge_call() an argument is whole, however long; otherwise it is the
// call store's value (cut at 1023 bytes).
const char* param_at(int index, size_t* length);

// Start time of a rule evaluation (0 while the counters are inactive), and
// booking of the time since `start` under `id`.
uint64_t timer_start();
void timer_book(uint32_t id, uint64_t start);

// True while the logger log mode is on.
bool logger_mode();

// A stored expression as the image holds it, with the text it was compiled
// from (null: the expression runs under PCRE alone).
struct StoredExpr {
  const void* code;
  uint64_t code_size;
  const void* study;  // null: run without study data
  uint64_t study_size;
  const char* pattern;      // NUL-terminated unless pattern_length says otherwise
  uint64_t pattern_length;  // 0: up to the NUL
};

// Judges a stored expression over subject[0, length) (expr/engine.h).
// `anchored` pins the match to the first byte. A block that fails validation
// or any PCRE error is no hit; a PCRE run that ends at a limit is a hit. A
// null subject is the empty text.
bool expr_hit(const StoredExpr& expr, const char* subject, size_t length, bool anchored);

// Makes `expr` ready to judge (bound to this process, its Hyperscan form
// decided and compiled) without judging anything, as its first run would.
void expr_prepare(const StoredExpr& expr, bool anchored);

// The same for an expression whose hit excuses (a false-positive pattern, the
// exclude list): a PCRE run that ends at a limit has not shown the subject to
// be harmless, so it does not excuse. Only a real hit does.
bool expr_excuses(const StoredExpr& expr, const char* subject, size_t length, bool anchored);

}  // namespace checks
