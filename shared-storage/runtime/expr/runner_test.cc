// Tests of the stored-expression runner: which blocks it refuses (and that it
// never runs them), that a verdict is memoised per block until reset, what
// counts as a hit, clamping of huge lengths, and a table of hostile
// expression/subject pairs that must end inside the limits and inside the
// stack of the thread that runs them (whose use is measured), a recursion
// limit that follows the stack left, and the fixed budget on a stack of its
// own.
#include "runtime/expr/runner.h"

#include <pcre.h>
#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ucontext.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/include/ovra_ext.h"

namespace {

using ovra_internal::ExprResult;
using ovra_internal::StoredExpression;

// A compiled block and its study data copied out of PCRE, as an image holds
// them: at an odd address inside a larger buffer, so nothing depends on
// alignment.
struct Block {
  std::vector<unsigned char> bytes;  // code at offset 3, study after it
  size_t code_size = 0;
  size_t study_size = 0;

  unsigned char* code() { return bytes.data() + 3; }
  unsigned char* study() { return study_size > 0 ? code() + code_size : nullptr; }
  StoredExpression expr() { return {code(), code_size, study(), study_size}; }
};

Block compile(const char* pattern, int options = 0, bool study = true) {
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(pattern, options, &error, &offset, nullptr);
  if (re == nullptr) std::abort();
  Block b;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &b.code_size);
  std::vector<unsigned char> study_bytes;
  if (study) {
    pcre_extra* extra = pcre_study(re, 0, &error);
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0) {
      pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &b.study_size);
      const unsigned char* s = static_cast<const unsigned char*>(extra->study_data);
      study_bytes.assign(s, s + b.study_size);
    }
    pcre_free_study(extra);
  }
  b.bytes.assign(3 + b.code_size + b.study_size + 8, 0);
  std::memcpy(b.code(), re, b.code_size);
  if (b.study_size > 0) std::memcpy(b.code() + b.code_size, study_bytes.data(), b.study_size);
  pcre_free(re);
  return b;
}

ExprResult run(Block& b, const std::string& subject, int options = 0) {
  return ovra_internal::run_expression(b.expr(), subject.data(), subject.size(), 0, options);
}

// ---- validation ---------------------------------------------------------------------------

// Each damage makes a sound block invalid; the block must then never reach
// pcre_exec (a damaged tables pointer would be followed by it).
TEST(ExprRunnerValidation, DamagedBlocksAreRefusedAndNeverRun) {
  struct Case {
    const char* name;
    void (*damage)(Block&);
  };
  const Case cases[] = {
      {"magic", [](Block& b) { b.code()[0] ^= 0xff; }},
      {"byte order",
       [](Block& b) {
         // The magic number written the other way round.
         std::reverse(b.code(), b.code() + 4);
       }},
      {"recorded size above the stored size", [](Block& b) { b.code_size -= 1; }},
      {"recorded size below the stored size", [](Block& b) { b.code_size += 1; }},
      {"stored size smaller than a header", [](Block& b) { b.code_size = 16; }},
      {"size field of the block", [](Block& b) { b.code()[4] ^= 0x10; }},
      {"tables pointer of another process",
       [](Block& b) {
         // Any non-null pointer: the tables are the last 16 bytes of the
         // header, the first of them the pointer.
         const void* wild = reinterpret_cast<const void*>(uintptr_t{0x1000});
         size_t at = 0;
         for (size_t i = 0; i + 16 <= 64; i += 8) at = i;  // 48 on 64-bit PCRE 8.x
         std::memcpy(b.code() + at, &wild, sizeof wild);
       }},
      {"study size", [](Block& b) { b.study_size -= 4; }},
      {"study size field", [](Block& b) { b.study()[0] ^= 0x01; }},
      {"no code", [](Block& b) { b.bytes.clear(); b.code_size = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = compile("^ab+c");
    ASSERT_GT(b.study_size, 0u);
    ASSERT_EQ(run(b, "abbc"), ExprResult::kHit);
    // The damage comes after the verdict was memoised: judge it afresh.
    ovra_internal::expr_memo_reset();
    c.damage(b);
    StoredExpression x = b.bytes.empty() ? StoredExpression{} : b.expr();
    EXPECT_FALSE(ovra_internal::validate_expression(x));
    const uint64_t invalid = ovra_expr_invalid_blocks();
    EXPECT_EQ(ovra_internal::run_expression(x, "abbc", 4, 0, 0), ExprResult::kInvalid);
    if (!b.bytes.empty()) {
      EXPECT_EQ(ovra_expr_invalid_blocks(), invalid + 1);
    }
    ovra_internal::expr_memo_reset();
  }
}

TEST(ExprRunnerValidation, SoundBlocksPass) {
  for (const char* p : {"a", "(?<year>\\d{4})-(?<m>\\d\\d)", "(?i)x[^y]*z$", "(?:\\.\\./){3,}"}) {
    SCOPED_TRACE(p);
    Block with = compile(p);
    Block without = compile(p, 0, false);
    EXPECT_TRUE(ovra_internal::validate_expression(with.expr()));
    EXPECT_TRUE(ovra_internal::validate_expression(without.expr()));
  }
}

// The verdict is taken once per block; after a reset (an unload) the same
// address is validated again, so a block put there later is judged afresh.
TEST(ExprRunnerValidation, VerdictMemoisedUntilReset) {
  ovra_internal::expr_memo_reset();
  Block b = compile("^ab");
  ASSERT_EQ(run(b, "ab"), ExprResult::kHit);
  // Damage after the first run: the memo still says sound, as designed for
  // blocks that do not change while loaded.
  const uint64_t invalid = ovra_expr_invalid_blocks();
  b.code()[0] ^= 0xff;
  EXPECT_TRUE(ovra_internal::expression_valid(b.expr()));
  ovra_internal::expr_memo_reset();
  EXPECT_EQ(run(b, "ab"), ExprResult::kInvalid);
  EXPECT_EQ(run(b, "ab"), ExprResult::kInvalid);
  EXPECT_EQ(ovra_expr_invalid_blocks(), invalid + 1);  // counted once
  ovra_internal::expr_memo_reset();
}

// ---- results ------------------------------------------------------------------------------

TEST(ExprRunner, Results) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    size_t start;
    int options;
    ExprResult want;
  };
  const Case cases[] = {
      {"plain hit", "b+", "abbb", 0, 0, ExprResult::kHit},
      {"no hit", "x", "abbb", 0, 0, ExprResult::kNoHit},
      {"anchored misses later text", "b", "ab", 0, PCRE_ANCHORED, ExprResult::kNoHit},
      {"anchored without start optimisation", "^a", "ab", 0, 0x4000010, ExprResult::kHit},
      // More groups than 30 ints hold: pcre_exec answers 0, still a hit.
      {"twelve capture groups", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "abcdefghijkl", 0, 0,
       ExprResult::kHit},
      {"empty subject, empty match", "^$", "", 0, 0, ExprResult::kHit},
      {"empty subject, no match", "a", "", 0, 0, ExprResult::kNoHit},
      {"start offset", "^b", "ab", 1, 0, ExprResult::kNoHit},
      {"start past the end", "", "ab", 3, 0, ExprResult::kNoHit},
      {"bad option is no hit", "a", "a", 0, 0x7fffffff, ExprResult::kError},
      {"invalid UTF-8 is no hit", "(*UTF8)a", "\xff" "a", 0, 0, ExprResult::kError},
      {"NUL inside the subject", "a\\x00b", std::string("a\0b", 3), 0, 0, ExprResult::kHit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block b = compile(c.pattern);
    EXPECT_EQ(ovra_internal::run_expression(b.expr(), c.subject.data(), c.subject.size(), c.start,
                                            c.options),
              c.want);
    EXPECT_EQ(ovra_internal::expression_hits(b.expr(), c.subject.data(), c.subject.size(),
                                             c.start, c.options),
              c.want == ExprResult::kHit);
  }
  Block a = compile("^$");
  EXPECT_EQ(ovra_internal::run_expression(a.expr(), nullptr, 99, 0, 0), ExprResult::kHit);
}

// A length beyond int is clamped to INT_MAX, never wrapped: 2^32 + 5 wrapped
// would be 5 and "^\0{6}" would miss.
TEST(ExprRunner, HugeLengthIsClamped) {
  const size_t size = (size_t{1} << 32) + 4096;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Block b = compile("^\\x00{6}");
  EXPECT_EQ(ovra_internal::run_expression(b.expr(), static_cast<const char*>(p), (size_t{1} << 32) + 5,
                                          0, PCRE_ANCHORED),
            ExprResult::kHit);
  // A start beyond int is past the clamped length.
  EXPECT_EQ(ovra_internal::run_expression(b.expr(), static_cast<const char*>(p), size,
                                          size_t{1} << 31, 0),
            ExprResult::kNoHit);
  ::munmap(p, size);
}

// ---- hostile pairs ------------------------------------------------------------------------

struct Hostile {
  const char* name;
  const char* pattern;
  std::string subject;
  ExprResult want;
};

std::string repeat(const std::string& unit, size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  return s;
}

std::vector<Hostile> hostile_cases() {
  const std::string mib_a = repeat("a", 1 << 20);
  return {
      // The example rule set's traversal rule: one recursion level per "../".
      {"rule 3003 on 60 KB of ../", "^[\\s\\S]*?(?:\\.\\./){3,}", repeat("../", 60 * 1024),
       ExprResult::kLimit},
      {"rule 3003 on 1 MiB of ../", "^[\\s\\S]*?(?:\\.\\./){3,}", repeat("../", 1 << 20),
       ExprResult::kLimit},
      {"rule 3003 on a short traversal", "^[\\s\\S]*?(?:\\.\\./){3,}", "x/../../../etc/passwd",
       ExprResult::kHit},
      // The example rule set's preg_replace rule: quadratic backtracking.
      {"rule 1006 on 3 KB", "(.).*\\1[a-zA-Z]*e[a-zA-Z]*$", repeat("ab", 3000) + "!",
       ExprResult::kLimit},
      {"nested quantifiers", "^(a+)+$", repeat("a", 40) + "!", ExprResult::kLimit},
      {"alternation blow-up", "^(a|aa)+$", repeat("a", 60) + "b", ExprResult::kLimit},
      {"deep group recursion", "^(a(?1)?b)$", repeat("a", 100000) + repeat("b", 100000),
       ExprResult::kLimit},
      {"back reference over 1 MiB", "(a+)\\1x", mib_a, ExprResult::kLimit},
      {"lazy dot over 1 MiB without a hit", "[\\s\\S]*?x", mib_a, ExprResult::kLimit},
      {"plain scan over 1 MiB", "b", mib_a, ExprResult::kNoHit},
      {"empty subject", "^(a+)+$", "", ExprResult::kNoHit},
  };
}

// Runs fn(arg) on a thread whose stack is `stack_size` bytes at `stack` (ours,
// so that its untouched part can be measured afterwards) or, when stack is
// null, allocated by the thread library.
bool run_on_thread(void* stack, size_t stack_size, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  const int set = stack != nullptr ? pthread_attr_setstack(&attr, stack, stack_size)
                                   : pthread_attr_setstacksize(&attr, stack_size);
  pthread_t t;
  const bool ok = set == 0 && pthread_create(&t, &attr, fn, arg) == 0;
  if (ok) pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return ok;
}

struct StackRun {
  std::vector<Hostile>* cases;
  std::vector<ExprResult> results;
  unsigned long limit = 0;  // the recursion limit seen on the thread
  bool bounds_known = false;  // the thread's stack as the runner learnt it
  uintptr_t low = 0, high = 0;
  size_t left = 0;  // stack below run_cases()
};

void* run_cases(void* arg) {
  auto* r = static_cast<StackRun*>(arg);
  r->limit = ovra_internal::match_limit_recursion();
  r->bounds_known = ovra_internal::thread_stack_bounds(&r->low, &r->high);
  r->left = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - r->low;
  for (Hostile& h : *r->cases) {
    Block b = compile(h.pattern);
    const auto t0 = std::chrono::steady_clock::now();
    r->results.push_back(run(b, h.subject));
    const auto t1 = std::chrono::steady_clock::now();
    // Shown, not asserted: times are measured by the benchmarks.
    std::printf("  %-36s %8zu bytes %9.3f ms\n", h.name, h.subject.size(),
                std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return nullptr;
}

// The whole table runs on thread stacks of a few sizes. Each stack is
// pre-filled, so its high-water mark shows what the deepest run used: never
// more than the stack less the margin kept for the caller, and no run
// overflows even a 512 KiB stack.
TEST(ExprRunnerHostile, EndsInsideLimitsAndTheThreadsStack) {
  const size_t frame = ovra_internal::pcre_frame_size();
  for (const size_t stack_size : {size_t{2304} * 1024, size_t{512} * 1024}) {
    SCOPED_TRACE(stack_size);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer keeps about 900 KiB of its own on a given stack.
    if (stack_size < (size_t{1} << 20)) continue;
#endif
    std::vector<Hostile> cases = hostile_cases();
    void* stack = nullptr;
    ASSERT_EQ(posix_memalign(&stack, 4096, stack_size), 0);
    std::memset(stack, 0xa5, stack_size);
    StackRun r{&cases, {}};
    const uint64_t limit_errors = ovra_expr_limit_errors();
    ASSERT_TRUE(run_on_thread(stack, stack_size, run_cases, &r));
    size_t untouched = 0;
    while (untouched < stack_size && static_cast<unsigned char*>(stack)[untouched] == 0xa5) {
      ++untouched;
    }
    std::free(stack);
    const size_t used = stack_size - untouched;
    RecordProperty("stack_bytes_used_" + std::to_string(stack_size / 1024) + "k",
                   static_cast<int>(used));
    std::printf("stack %zu bytes: frame %zu bytes, recursion limit %lu, stack used %zu bytes\n",
                stack_size, frame, r.limit, used);
    ASSERT_EQ(r.results.size(), cases.size());
    uint64_t limited = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(r.results[i], cases[i].want);
      if (cases[i].want == ExprResult::kLimit) ++limited;
    }
    EXPECT_EQ(ovra_expr_limit_errors(), limit_errors + limited);
    // The bounds learnt are those of this stack (the thread library keeps
    // its own data at the top), and the limit came from what was left of it
    // below the caller, not from the fixed budget.
    const uintptr_t base = reinterpret_cast<uintptr_t>(stack);
    ASSERT_TRUE(r.bounds_known);
    EXPECT_EQ(r.low, base);
    EXPECT_LE(r.high, base + stack_size);
    EXPECT_GT(r.high, base + stack_size / 2);
    EXPECT_LE(r.limit, ovra_internal::recursion_limit_for_stack(r.left));
    EXPECT_GE(r.limit, ovra_internal::recursion_limit_for_stack(r.left - 16 * 1024));
    if (frame > 0) {
      EXPECT_LE(r.limit * frame, stack_size - ovra_internal::kStackMargin);
    }
    EXPECT_LE(used, stack_size - ovra_internal::kStackMargin);
  }
}

// A traversal of 5000 "../" (15 KB) needs 5000 levels: more than fit the
// fixed one-MiB budget, well inside an 8 MiB stack. On a 512 KiB stack the
// same run stops at the limit instead of overflowing.
TEST(ExprRunnerHostile, DeepTraversalFoundOnALargeStack) {
  struct Case {
    size_t stack_size;
    ExprResult want;
  };
  const Case cases[] = {
      {size_t{8} << 20, ExprResult::kHit},
      {size_t{512} << 10, ExprResult::kLimit},
  };
  ASSERT_LT(ovra_internal::recursion_limit_for_budget(ovra_internal::kStackBudget), 5000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack_size);
    std::vector<Hostile> one = {{"rule 3003 on 5000 ../", "^[\\s\\S]*?(?:\\.\\./){3,}",
                                 repeat("../", 15000) + "etc/passwd", c.want}};
    StackRun r{&one, {}};
    ASSERT_TRUE(run_on_thread(nullptr, c.stack_size, run_cases, &r));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0], c.want);
  }
}

// ---- limits -------------------------------------------------------------------------------

TEST(ExprRunnerLimits, RecursionLimitFollowsTheStackLeft) {
  const size_t frame = ovra_internal::pcre_frame_size();
  ASSERT_GT(frame, 0u);
  using ovra_internal::kStackMargin;
  struct Case {
    size_t remaining;
    unsigned long want;
  };
  const Case cases[] = {
      {0, 100},
      {kStackMargin, 100},
      {kStackMargin + 1000, 100},
      {kStackMargin + (size_t{4} << 20), static_cast<unsigned long>((size_t{3} << 20) / frame)},
      {kStackMargin + (size_t{8} << 20), static_cast<unsigned long>((size_t{6} << 20) / frame)},
      {size_t{1} << 40, 100000},
      {SIZE_MAX, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remaining);
    EXPECT_EQ(ovra_internal::recursion_limit_for_stack(c.remaining), c.want);
  }
  const unsigned long fixed = ovra_internal::recursion_limit_for_budget(ovra_internal::kStackBudget);
  EXPECT_GE(fixed, 100u);
  EXPECT_LE(fixed * frame, ovra_internal::kStackBudget);
}

// On the main thread the bounds are known and the limit fits what is left
// below this frame; on a stack of several MiB it is well above the fixed
// budget's.
TEST(ExprRunnerLimits, MainThreadLimitFitsItsStack) {
  uintptr_t low = 0, high = 0;
  ASSERT_TRUE(ovra_internal::thread_stack_bounds(&low, &high));
  const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ASSERT_GT(here, low);
  ASSERT_LT(here, high);
  const unsigned long limit = ovra_internal::match_limit_recursion();
  const size_t frame = ovra_internal::pcre_frame_size();
  std::printf("main thread: stack %zu bytes, %zu left, recursion limit %lu (fixed budget %lu)\n",
              static_cast<size_t>(high - low), static_cast<size_t>(here - low), limit,
              ovra_internal::recursion_limit_for_budget(ovra_internal::kStackBudget));
  RecordProperty("main_thread_recursion_limit", static_cast<int>(limit));
  EXPECT_GE(limit, 100u);
  if (here - low > ovra_internal::kStackMargin) {
    EXPECT_LE(limit * frame, (here - low - ovra_internal::kStackMargin) / 4 * 3);
  }
  // 4 MiB left (the main thread's stack is the stack rlimit, 8 MiB unless
  // the test runs under a smaller one) is well above twice the fixed budget.
  if (here - low >= (size_t{4} << 20)) {
    EXPECT_GT(limit, 2 * ovra_internal::recursion_limit_for_budget(ovra_internal::kStackBudget));
  }
}

[[gnu::noinline]] unsigned long limit_below(size_t bytes) {
  // alloca stays on the machine stack, also in instrumented builds.
  volatile char* pad = static_cast<volatile char*>(alloca(bytes));
  pad[0] = 1;
  pad[bytes - 1] = 1;
  const unsigned long limit = ovra_internal::match_limit_recursion();
  pad[0] = 0;
  return limit;
}

struct Depths {
  unsigned long shallow, deep, again;
};

void* limits_at_depths(void* arg) {
  auto* d = static_cast<Depths*>(arg);
  d->shallow = limit_below(16);
  d->deep = limit_below(256 * 1024);
  d->again = limit_below(16);
  return nullptr;
}

// Deeper on the same (8 MiB) stack, the limit is lower by what the extra
// frames took, and back at the first depth it is what it was (the kept answer
// is not reused for another depth).
TEST(ExprRunnerLimits, LimitFollowsTheDepth) {
  const size_t frame = ovra_internal::pcre_frame_size();
  ASSERT_GT(frame, 0u);
  const size_t extra = 256 * 1024;
  Depths d{};
  ASSERT_TRUE(run_on_thread(nullptr, size_t{8} << 20, limits_at_depths, &d));
  const unsigned long shallow = d.shallow, deep = d.deep, again = d.again;
  std::printf("limit %lu, %zu bytes deeper %lu\n", shallow, extra, deep);
  ASSERT_LT(shallow, 100000u);  // not clamped, else the difference cannot show
  EXPECT_LT(deep, shallow);
  EXPECT_GE(shallow - deep, extra / 4 * 3 / frame - 1);
  EXPECT_EQ(again, shallow);
}

// A stack of its own (as a PHP fiber has) lies outside the thread's bounds:
// the run falls back to the fixed budget, and the hostile traversal still
// ends at the limit on a 2 MiB stack of that kind.
ucontext_t g_main_context;
ucontext_t g_fiber_context;
unsigned long g_fiber_limit;
ExprResult g_fiber_result;
Block* g_fiber_block;
const std::string* g_fiber_subject;

void fiber_body() {
  g_fiber_limit = ovra_internal::match_limit_recursion();
  g_fiber_result = run(*g_fiber_block, *g_fiber_subject);
  swapcontext(&g_fiber_context, &g_main_context);
}

TEST(ExprRunnerLimits, ForeignStackUsesTheFixedBudget) {
  // The thread's bounds are learnt before the fiber's stack is mapped, as in
  // a worker that ran expressions before it started a fiber.
  uintptr_t low = 0, high = 0;
  ovra_internal::thread_stack_bounds(&low, &high);
  const size_t stack_size = size_t{2} << 20;
  // Asked for 256 MiB below the top of the thread's stack: room that is free
  // below a main stack without an rlimit (the kernel may place it elsewhere).
  void* hint = reinterpret_cast<void*>(high > (size_t{256} << 20) ? high - (size_t{256} << 20) : 0);
  void* mapped = ::mmap(hint, stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  unsigned char* stack = static_cast<unsigned char*>(mapped);
  Block b = compile("^[\\s\\S]*?(?:\\.\\./){3,}");
  const std::string subject = repeat("../", 60 * 1024);
  g_fiber_block = &b;
  g_fiber_subject = &subject;
  g_fiber_limit = 0;
  g_fiber_result = ExprResult::kError;
  ASSERT_EQ(getcontext(&g_fiber_context), 0);
  g_fiber_context.uc_stack.ss_sp = stack;
  g_fiber_context.uc_stack.ss_size = stack_size;
  g_fiber_context.uc_link = &g_main_context;
  makecontext(&g_fiber_context, fiber_body, 0);
  ASSERT_EQ(swapcontext(&g_main_context, &g_fiber_context), 0);
  EXPECT_EQ(g_fiber_limit, ovra_internal::recursion_limit_for_budget(ovra_internal::kStackBudget));
  EXPECT_EQ(g_fiber_result, ExprResult::kLimit);
  ::munmap(mapped, stack_size);
}

// Without a stack rlimit the main thread's stack is reported as all the room
// down to the next mapping, and a fiber's stack mapped later may lie inside
// it: the case above, run in a fresh process started that way.
TEST(ExprRunnerLimits, ForeignStackWithoutAStackRlimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "the hard stack limit is set";
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rl.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_STACK, &rl);
    execl("/proc/self/exe", "runtime_tests",
          "--gtest_filter=ExprRunnerLimits.ForeignStackUsesTheFixedBudget", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
