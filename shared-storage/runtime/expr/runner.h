// The one way a stored expression is run. A stored expression is a PCRE
// compiled block (and its optional study data) that came out of an image file,
// and it runs on bytes an attacker chose, so every run here:
//   - validates the block once before its first run (magic and byte order,
//     recorded size against the stored size, study size, tables pointer) and
//     never runs a block that fails; the verdict is memoised per block address
//     until the image is released (expr_memo_reset());
//   - uses the stored block in place (never copied per call), with a
//     pcre_extra on the stack that points at the stored study data and carries
//     kMatchLimit and the recursion limit, so that the worst expression on the
//     worst subject ends in bounded time and inside a worker's stack;
//   - clamps subject lengths and offsets beyond int instead of wrapping them;
//   - counts a limit error as "no hit" (ovra_expr_limit_errors()).
//
// Process-wide state (the memo, the counters), one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra_internal {

// match() calls allowed per start position (PCRE restarts its count at every
// start position of an unanchored search): bounds exponential backtracking.
// PCRE's own default is ten million (seconds on a catastrophic expression).
// Long subjects get less, kWorkBudget / length, but never below
// kMinMatchLimit: one call can cost a scan of the subject (a back reference,
// a repeated class), so calls times length is the work a start may do.
inline constexpr unsigned long kMatchLimit = 1000000;
inline constexpr unsigned long kMinMatchLimit = 1000;
inline constexpr uint64_t kWorkBudget = uint64_t{1} << 28;

// The match limit used for a subject of `length` bytes.
unsigned long match_limit_for(size_t length);

// Machine stack one run may use at most, in bytes. The system PCRE recurses on
// the machine stack; PHP-FPM and prefork workers run requests on the main
// thread (8 MiB by default), threaded servers on thread stacks of 2 to 8 MiB
// (glibc takes the stack rlimit, 8 MiB; Apache's ThreadStackSize is often set
// to 2 to 8 MiB), and PHP itself needs room around the call: one MiB leaves
// at least half of a 2 MiB thread stack to everything else.
inline constexpr size_t kStackBudget = 1024 * 1024;

// Frame size assumed when the library does not report its own.
inline constexpr size_t kFallbackFrameSize = 1024;

// Recursion-depth limit used for every run: kStackBudget divided by the frame
// size this PCRE reports, but never below 100 or above 100000.
unsigned long match_limit_recursion();
// Bytes of machine stack per match() recursion of this PCRE (its own
// report), or 0 when it does not report it.
size_t pcre_frame_size();

enum class ExprResult {
  kNoHit = 0,
  kHit = 1,
  kLimit = 2,    // a match or recursion limit was reached: no hit
  kInvalid = 3,  // the block failed validation (or no block): never run
  kError = 4,    // another pcre_exec error (bad option, bad offset, ...)
};

// A stored expression as the records keep it.
struct StoredExpression {
  const void* code = nullptr;
  uint64_t code_size = 0;
  const void* study = nullptr;  // may be null
  uint64_t study_size = 0;
};

// Runs `expr` over subject[0, length) from `start` with pcre_exec options
// `options`. ovector (ovecsize ints, may be null with 0) receives the
// captures. A pcre_exec result of 0 (more groups than the vector holds) is a
// hit. A length or start beyond INT_MAX is clamped to INT_MAX; a start past
// the length is no hit. A null subject is the empty subject.
ExprResult run_expression(const StoredExpression& expr, const char* subject, size_t length,
                          size_t start, int options, int* ovector = nullptr, int ovecsize = 0);

// True exactly when run_expression() answers kHit.
bool expression_hits(const StoredExpression& expr, const char* subject, size_t length,
                     size_t start, int options);

// Validates `expr` (memoised). True when it may run. This is the first-run
// step of every block: re-binding a block to this process (tables, byte
// order) belongs here too once the loader stops doing it for the whole image.
bool expression_valid(const StoredExpression& expr);

// The checks of expression_valid(), without the memo.
bool validate_expression(const StoredExpression& expr);

// Forgets every memoised verdict. The loader calls it whenever an image is
// released, since a later image may reuse the addresses.
void expr_memo_reset();

// Counters behind ovra_expr_limit_errors() and ovra_expr_invalid_blocks().
uint64_t expr_limit_errors();
uint64_t expr_invalid_blocks();

}  // namespace ovra_internal
