// The stored-expression runner: validation with a per-block memo, bounded
// pcre_exec runs, and the counters an operator reads through ovra.h.
//
// Why these limits. PCRE 8.x (built with recursion on the machine stack, as
// Debian builds it) spends one match() frame per level of backtracking depth;
// this build reports that frame as a few hundred bytes (pcre_exec's -999
// query). An expression such as ^[\s\S]*?(?:\.\./){3,} goes one level deeper
// per "../" of the subject, so 60 KB of "../" without a limit overflows an
// 8 MiB stack, while a fixed limit small enough for the smallest stack we
// know of (about 2100 levels for one MiB) lets a traversal of a few thousand
// "../" pass unseen on an 8 MiB worker. So the limit is taken from the stack
// the calling thread has left: below the runner's frame, less a margin for
// whatever runs below us besides PCRE (signal handlers, the host's own
// frames), a share of the rest, divided by the frame. A thread's stack
// bounds are looked up once per thread and kept in a thread_local; the run
// itself reads them and the address of its own frame. The frame address is
// only trusted when it lies inside those bounds: on a fiber or coroutine
// stack (PHP fibers run on stacks of their own), an alternate signal stack,
// or a sanitizer's fake stack it does not, and the fixed one-MiB budget
// applies. The match limit bounds the total work (a few milliseconds) of
// catastrophic backtracking. Reaching either is "no hit" and counted.
#include "runtime/expr/runner.h"

#include <pcre.h>
#include <pthread.h>

#include <climits>
#include <cstring>

#include "runtime/include/ovra_ext.h"

namespace ovra_internal {
namespace {

uint64_t g_limit_errors;
uint64_t g_invalid_blocks;

// ---- what a sound block looks like in this PCRE --------------------------------

constexpr size_t kUnknown = SIZE_MAX;

struct BlockShape {
  size_t header_size = kUnknown;  // bytes of the fixed header before the code
  size_t tables_offset = kUnknown;
  size_t study_size = kUnknown;   // PCRE_INFO_STUDYSIZE of a study of ours
};

// Learnt once from blocks this library compiles itself: the smallest block
// size (one opcode past the header), where the tables pointer sits (the one
// place where a block compiled with our tables holds them and one without
// holds null), and the size of study data.
const BlockShape& block_shape() {
  static const BlockShape shape = [] {
    BlockShape s;
    const unsigned char* tables = pcre_maketables();
    const char* error = nullptr;
    int error_offset = 0;
    pcre* with = pcre_compile("a", 0, &error, &error_offset, tables);
    pcre* without = pcre_compile("a", 0, &error, &error_offset, nullptr);
    size_t size_with = 0, size_without = 0;
    if (with != nullptr && without != nullptr &&
        pcre_fullinfo(with, nullptr, PCRE_INFO_SIZE, &size_with) == 0 &&
        pcre_fullinfo(without, nullptr, PCRE_INFO_SIZE, &size_without) == 0 &&
        size_with == size_without) {
      int found = 0;
      for (size_t at = 0; at + sizeof(void*) <= size_with; ++at) {
        const void* a = nullptr;
        const void* b = nullptr;
        std::memcpy(&a, reinterpret_cast<const unsigned char*>(with) + at, sizeof a);
        std::memcpy(&b, reinterpret_cast<const unsigned char*>(without) + at, sizeof b);
        if (a == tables && b == nullptr) {
          s.tables_offset = at;
          ++found;
        }
      }
      if (found != 1) s.tables_offset = kUnknown;
      if (s.tables_offset != kUnknown) s.header_size = s.tables_offset + 2 * sizeof(void*);
      pcre_extra* extra = pcre_study(without, 0, &error);
      size_t study_size = 0;
      if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0 &&
          pcre_fullinfo(without, extra, PCRE_INFO_STUDYSIZE, &study_size) == 0) {
        s.study_size = study_size;
      }
      pcre_free_study(extra);
    }
    pcre_free(with);
    pcre_free(without);
    pcre_free(const_cast<unsigned char*>(tables));
    return s;
  }();
  return shape;
}

// ---- memo -------------------------------------------------------------------------

// Open addressing over the block address; a full table stops memoising (every
// later block is validated on every run, which is still correct).
constexpr size_t kMemoSlots = 8192;

struct MemoEntry {
  const void* code;
  uint64_t code_size;
  const void* study;
  uint64_t study_size;
  uint64_t generation;  // an entry of an older generation is a free slot
  bool valid;
};

MemoEntry g_memo[kMemoSlots];
size_t g_memo_used;
// A reset starts a new generation instead of clearing the table: the table is
// written only where expressions are memoised, so a worker that resets after
// every request does not make all its pages private again.
uint64_t g_memo_generation = 1;

bool memo_live(const MemoEntry& e) { return e.generation == g_memo_generation && e.code != nullptr; }

size_t memo_home(const void* code) {
  uint64_t x = reinterpret_cast<uintptr_t>(code);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x & (kMemoSlots - 1));
}

bool same_expression(const MemoEntry& e, const StoredExpression& x) {
  return e.code == x.code && e.code_size == x.code_size && e.study == x.study &&
         e.study_size == x.study_size;
}

}  // namespace

// ---- limits -------------------------------------------------------------------------

size_t pcre_frame_size() {
  static const size_t frame = [] {
    // PCRE answers this exact call with minus its frame size.
    const int rc = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    return rc < 0 && rc > -100000 ? static_cast<size_t>(-rc) : size_t{0};
  }();
  return frame;
}

unsigned long recursion_limit_for_budget(size_t bytes) {
  size_t frame = pcre_frame_size();
  if (frame < 64) frame = kFallbackFrameSize;
  const size_t n = bytes / frame;
  if (n < kMinRecursion) return kMinRecursion;
  if (n > kMaxRecursion) return kMaxRecursion;
  return static_cast<unsigned long>(n);
}

unsigned long recursion_limit_for_stack(size_t remaining) {
  if (remaining <= kStackMargin) return kMinRecursion;
  // Divided first so that no stack size overflows.
  return recursion_limit_for_budget((remaining - kStackMargin) / kStackShareDen * kStackShareNum);
}

namespace {

// The calling thread's stack; low == 0 until looked up, low == high when the
// lookup failed. The limit depends only on the frame address and the bounds,
// so the last answer is kept with the address it was computed for: runs from
// the same depth (the usual case) cost a compare instead of a division.
struct ThreadStack {
  uintptr_t low;
  uintptr_t high;
  uintptr_t last_frame;  // 0: none yet
  unsigned long last_limit;
};
thread_local ThreadStack t_stack;

[[gnu::noinline, gnu::cold]] void learn_thread_stack(ThreadStack* s) {
  uintptr_t low = 1, high = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size > 0 &&
        reinterpret_cast<uintptr_t>(addr) <= UINTPTR_MAX - size) {
      low = reinterpret_cast<uintptr_t>(addr);
      high = low + size;
      // Without a stack rlimit the main thread's stack is reported as all
      // the room down to the next mapping, where later mappings (a fiber's
      // stack among them) may land. Only the top kMaxStack is trusted: the
      // kernel keeps at least 128 MiB below the top of the main stack free
      // of other mappings.
      if (size > kMaxStack) low = high - kMaxStack;
    }
    pthread_attr_destroy(&attr);
  }
  s->low = low;
  s->high = high;
}

ThreadStack* thread_stack() {
  ThreadStack* s = &t_stack;
  // Taken once: without this the compiler asks the TLS resolver again for
  // every later use of the address.
  asm("" : "+r"(s));
  if (s->low == 0) [[unlikely]] learn_thread_stack(s);
  return s;
}

[[gnu::noinline]] unsigned long limit_at(ThreadStack* s, uintptr_t frame) {
  static const unsigned long fixed = recursion_limit_for_budget(kStackBudget);
  s->last_frame = frame;
  s->last_limit =
      frame > s->low && frame < s->high ? recursion_limit_for_stack(frame - s->low) : fixed;
  return s->last_limit;
}

}  // namespace

bool thread_stack_bounds(uintptr_t* low, uintptr_t* high) {
  const ThreadStack* s = thread_stack();
  *low = s->low;
  *high = s->high;
  return s->low < s->high;
}

unsigned long match_limit_recursion() {
  ThreadStack* s = thread_stack();
  // The real frame, not a local's address: locals may live on a sanitizer's
  // fake stack. limit_at() checks it against the bounds all the same.
  const uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (frame == s->last_frame) return s->last_limit;
  return limit_at(s, frame);
}

unsigned long match_limit_for(size_t length) {
  const uint64_t scaled = length > 0 ? kWorkBudget / length : kMatchLimit;
  if (scaled > kMatchLimit) return kMatchLimit;
  if (scaled < kMinMatchLimit) return kMinMatchLimit;
  return static_cast<unsigned long>(scaled);
}

size_t pcre_tables_offset() {
  const size_t offset = block_shape().tables_offset;
  return offset == kUnknown ? SIZE_MAX : offset;
}

// ---- validation ---------------------------------------------------------------------

bool validate_expression(const StoredExpression& x) {
  const BlockShape& shape = block_shape();
  if (x.code == nullptr || shape.header_size == kUnknown) return false;
  // The header must be there before PCRE reads it.
  if (x.code_size <= shape.header_size || x.code_size > static_cast<uint64_t>(INT_MAX)) {
    return false;
  }
  const pcre* re = static_cast<const pcre*>(x.code);
  // Magic and byte order: a swapped block answers PCRE_ERROR_BADENDIANNESS.
  size_t size = 0;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0 || size != x.code_size) return false;
  // Only PCRE's built-in tables: any other pointer came from another process.
  const void* tables = nullptr;
  std::memcpy(&tables, static_cast<const unsigned char*>(x.code) + shape.tables_offset,
              sizeof tables);
  if (tables != nullptr) return false;
  // The name table lies inside the block.
  int name_count = 0, entry_size = 0;
  unsigned char* name_table = nullptr;
  if (pcre_fullinfo(re, nullptr, PCRE_INFO_NAMECOUNT, &name_count) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_NAMEENTRYSIZE, &entry_size) != 0 ||
      pcre_fullinfo(re, nullptr, PCRE_INFO_NAMETABLE, &name_table) != 0 || name_count < 0 ||
      entry_size < 0) {
    return false;
  }
  const size_t names_at = static_cast<size_t>(name_table - static_cast<const unsigned char*>(x.code));
  if (names_at < shape.header_size || names_at > x.code_size ||
      static_cast<uint64_t>(name_count) * static_cast<uint64_t>(entry_size) > x.code_size - names_at) {
    return false;
  }
  if (x.study != nullptr) {
    if (shape.study_size == kUnknown || x.study_size != shape.study_size) return false;
    pcre_extra extra;
    std::memset(&extra, 0, sizeof extra);
    extra.flags = PCRE_EXTRA_STUDY_DATA;
    extra.study_data = const_cast<void*>(x.study);
    size_t study_size = 0;
    if (pcre_fullinfo(re, &extra, PCRE_INFO_STUDYSIZE, &study_size) != 0 ||
        study_size != x.study_size) {
      return false;
    }
  }
  return true;
}

bool expression_valid(const StoredExpression& x) {
  if (x.code == nullptr) return false;
  size_t at = memo_home(x.code);
  for (size_t probes = 0; probes < kMemoSlots; ++probes, at = (at + 1) & (kMemoSlots - 1)) {
    MemoEntry& e = g_memo[at];
    if (!memo_live(e)) break;
    if (same_expression(e, x)) return e.valid;
  }
  const bool valid = validate_expression(x);
  if (!valid) ++g_invalid_blocks;
  // Keep a quarter of the table free so that probes stay short.
  if (g_memo_used < kMemoSlots - kMemoSlots / 4) {
    at = memo_home(x.code);
    while (memo_live(g_memo[at])) at = (at + 1) & (kMemoSlots - 1);
    g_memo[at] = MemoEntry{x.code, x.code_size, x.study, x.study_size, g_memo_generation, valid};
    ++g_memo_used;
  }
  return valid;
}

void expr_memo_reset() {
  if (g_memo_used == 0) return;
  ++g_memo_generation;
  g_memo_used = 0;
}

uint64_t expr_memo_generation() { return g_memo_generation; }

// ---- running ------------------------------------------------------------------------

ExprResult run_expression(const StoredExpression& x, const char* subject, size_t length,
                          size_t start, int options, int* ovector, int ovecsize) {
  const size_t clamped = length > static_cast<size_t>(INT_MAX) ? INT_MAX : length;
  return run_expression_limited(x, subject, length, start, options, ovector, ovecsize,
                                match_limit_for(subject == nullptr ? 0 : clamped),
                                match_limit_recursion());
}

ExprResult run_expression_limited(const StoredExpression& x, const char* subject, size_t length,
                                  size_t start, int options, int* ovector, int ovecsize,
                                  unsigned long match_limit, unsigned long recursion_limit) {
  if (!expression_valid(x)) return ExprResult::kInvalid;
  if (subject == nullptr) {
    subject = "";
    length = 0;
  }
  const int len = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  if (start > static_cast<size_t>(len)) return ExprResult::kNoHit;
  int local[30];
  if (ovector == nullptr || ovecsize < 0) {
    ovector = local;
    ovecsize = 30;
  }
  pcre_extra extra;
  std::memset(&extra, 0, sizeof extra);
  extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = match_limit;
  extra.match_limit_recursion = recursion_limit;
  if (x.study != nullptr) {
    extra.flags |= PCRE_EXTRA_STUDY_DATA;
    extra.study_data = const_cast<void*>(x.study);
  }
  const int rc = pcre_exec(static_cast<const pcre*>(x.code), &extra, subject, len,
                           static_cast<int>(start), options, ovector, ovecsize);
  if (rc >= 0) return ExprResult::kHit;
  if (rc == PCRE_ERROR_NOMATCH) return ExprResult::kNoHit;
  if (rc == PCRE_ERROR_MATCHLIMIT || rc == PCRE_ERROR_RECURSIONLIMIT) {
    ++g_limit_errors;
    return ExprResult::kLimit;
  }
  return ExprResult::kError;
}

bool expression_hits(const StoredExpression& x, const char* subject, size_t length, size_t start,
                     int options) {
  return run_expression(x, subject, length, start, options) == ExprResult::kHit;
}

void expr_count_limit_error() { ++g_limit_errors; }
uint64_t expr_limit_errors() { return g_limit_errors; }
uint64_t expr_invalid_blocks() { return g_invalid_blocks; }

}  // namespace ovra_internal

extern "C" uint64_t ovra_expr_limit_errors(void) { return ovra_internal::expr_limit_errors(); }
extern "C" uint64_t ovra_expr_invalid_blocks(void) { return ovra_internal::expr_invalid_blocks(); }
