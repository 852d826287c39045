// The one way a stored expression is run. A stored expression is a PCRE
// compiled block (and its optional study data) that came out of an image file,
// and it runs on bytes an attacker chose, so every run here:
//   - validates the block once before its first run (magic and byte order,
//     recorded size against the stored size, study size, tables pointer) and
//     never runs a block that fails; the verdict is memoised per block address
//     until the image is released (expr_memo_reset());
//   - uses the stored block in place (never copied per call), with a
//     pcre_extra on the stack that points at the stored study data and carries
//     kMatchLimit and a recursion limit taken from the stack left to the
//     calling thread, so that the worst expression on the worst subject ends
//     in bounded time and inside that thread's stack;
//   - clamps subject lengths and offsets beyond int instead of wrapping them;
//   - reports a limit reached as kLimit and counts it (ovra_expr_limit_errors()).
// The checks do not call it directly: the matching engine (engine.h) decides
// what a run is needed for and takes kLimit as a hit.
//
// Process-wide state (the memo, the counters), one thread at a time; the
// stack bounds behind the recursion limit are kept per thread.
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

// The system PCRE recurses on the machine stack, one match() frame per level
// of backtracking depth, so the recursion limit of a run follows the stack
// left to the calling thread: PHP-FPM and prefork workers run requests on the
// main thread (8 MiB by default), threaded servers on thread stacks of 2 to
// 8 MiB (Apache's ThreadStackSize), PHP fibers on stacks of their own.
//
// Per thread, once, the stack's bounds are looked up (pthread_getattr_np; for
// the main thread glibc derives them from the stack rlimit). At each run the
// stack below the runner's frame, less kStackMargin (the caller's own frames
// below this point, signal handlers, the host), times kStackShare, divided by
// the frame size, is the limit, clamped to [kMinRecursion, kMaxRecursion]
// (of a stack reported larger than kMaxStack only the top kMaxStack counts).
// When the bounds are unknown, or the runner's frame lies outside them (a
// fiber or coroutine stack, an alternate signal stack), kStackBudget is the
// stack a run may use instead.
inline constexpr size_t kStackMargin = 256 * 1024;
inline constexpr size_t kStackShareNum = 3;  // kStackShare = 3/4
inline constexpr size_t kStackShareDen = 4;
// Stack a run may use when the thread's stack is not known: one MiB leaves at
// least half of a 2 MiB stack to everything else.
inline constexpr size_t kStackBudget = 1024 * 1024;
// Stack a thread is taken to have at most (more holds kMaxRecursion frames).
inline constexpr size_t kMaxStack = size_t{64} << 20;
inline constexpr unsigned long kMinRecursion = 100;
inline constexpr unsigned long kMaxRecursion = 100000;

// Frame size assumed when the library does not report its own.
inline constexpr size_t kFallbackFrameSize = 1024;

// Bytes of machine stack per match() recursion of this PCRE (its own
// report), or 0 when it does not report it.
size_t pcre_frame_size();

// Recursion levels that fit `bytes` of stack with this PCRE's frame, clamped
// to [kMinRecursion, kMaxRecursion].
unsigned long recursion_limit_for_budget(size_t bytes);

// The limit for a run with `remaining` bytes of stack below its frame: the
// margin taken off, kStackShare of the rest (kMinRecursion when nothing is
// left).
unsigned long recursion_limit_for_stack(size_t remaining);

// The calling thread's stack as looked up once for this thread: its low end
// and its high end (exclusive). False when it could not be learnt.
bool thread_stack_bounds(uintptr_t* low, uintptr_t* high);

// Recursion-depth limit for a run started from the caller's frame: from the
// stack left below it when that frame lies on the thread's known stack, else
// recursion_limit_for_budget(kStackBudget). After the first call on a
// thread: a thread-local read and a compare (the last answer is kept with the
// frame address it was taken at), a subtraction and a division from a new
// depth.
unsigned long match_limit_recursion();

enum class ExprResult {
  kNoHit = 0,
  kHit = 1,
  kLimit = 2,    // a match or recursion limit was reached: no hit
  kInvalid = 3,  // the block failed validation (or no block): never run
  kError = 4,    // another pcre_exec error (bad option, bad offset, ...)
};

// A stored expression as the records keep it. The pattern text is what the
// block was compiled from (the record's own text field); without it an
// expression can only run under PCRE.
struct StoredExpression {
  const void* code = nullptr;
  uint64_t code_size = 0;
  const void* study = nullptr;  // may be null
  uint64_t study_size = 0;
  const char* pattern = nullptr;  // may be null; points into the image like code
  uint64_t pattern_length = 0;
};

// Runs `expr` over subject[0, length) from `start` with pcre_exec options
// `options`. ovector (ovecsize ints, may be null with 0) receives the
// captures. A pcre_exec result of 0 (more groups than the vector holds) is a
// hit. A length or start beyond INT_MAX is clamped to INT_MAX; a start past
// the length is no hit. A null subject is the empty subject.
ExprResult run_expression(const StoredExpression& expr, const char* subject, size_t length,
                          size_t start, int options, int* ovector = nullptr, int ovecsize = 0);

// run_expression() with the match and recursion limits given instead of
// those taken from the subject's length and the caller's stack.
ExprResult run_expression_limited(const StoredExpression& expr, const char* subject, size_t length,
                                  size_t start, int options, int* ovector, int ovecsize,
                                  unsigned long match_limit, unsigned long recursion_limit);

// True exactly when run_expression() answers kHit.
bool expression_hits(const StoredExpression& expr, const char* subject, size_t length,
                     size_t start, int options);

// Where a compiled block of this PCRE keeps its character-tables pointer
// (learnt once by compiling one pattern with tables of our own and one
// without), or SIZE_MAX when that place cannot be told apart.
size_t pcre_tables_offset();

// Validates `expr` (memoised). True when it may run. This is the first-run
// step of every block: re-binding a block to this process (tables, byte
// order) belongs here too once the loader stops doing it for the whole image.
bool expression_valid(const StoredExpression& expr);

// The checks of expression_valid(), without the memo.
bool validate_expression(const StoredExpression& expr);

// Forgets every memoised verdict. The loader calls it whenever an image is
// released, since a later image may reuse the addresses.
void expr_memo_reset();

// Changes at every expr_memo_reset() that forgot something: whatever else is
// kept per block address is stale once it moves.
uint64_t expr_memo_generation();

// Counts a limit reached by a run made elsewhere (the engine's JIT runs).
void expr_count_limit_error();

// Counters behind ovra_expr_limit_errors() and ovra_expr_invalid_blocks().
uint64_t expr_limit_errors();
uint64_t expr_invalid_blocks();

}  // namespace ovra_internal
