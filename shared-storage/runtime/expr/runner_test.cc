// Tests of the stored-expression runner: which blocks it refuses (and that it
// never runs them), that a verdict is memoised per block until reset, what
// counts as a hit, clamping of huge lengths, and a table of hostile
// expression/subject pairs that must end inside the limits and inside a small
// thread stack whose use is measured.
#include "runtime/expr/runner.h"

#include <pcre.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/include/ovra.h"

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

struct StackRun {
  std::vector<Hostile>* cases;
  std::vector<ExprResult> results;
};

void* run_cases(void* arg) {
  auto* r = static_cast<StackRun*>(arg);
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

// The whole table runs on a thread stack of twice the budget. The stack is
// pre-filled, so its high-water mark shows what the deepest run used.
TEST(ExprRunnerHostile, EndsInsideLimitsAndASmallStack) {
  std::vector<Hostile> cases = hostile_cases();
  const size_t stack_size = 2 * ovra_internal::kStackBudget + 256 * 1024;
  void* stack = nullptr;
  ASSERT_EQ(posix_memalign(&stack, 4096, stack_size), 0);
  std::memset(stack, 0xa5, stack_size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, stack_size), 0);
  StackRun r{&cases, {}};
  const uint64_t limit_errors = ovra_expr_limit_errors();
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run_cases, &r), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  size_t untouched = 0;
  while (untouched < stack_size && static_cast<unsigned char*>(stack)[untouched] == 0xa5) ++untouched;
  std::free(stack);
  const size_t used = stack_size - untouched;
  RecordProperty("stack_bytes_used", static_cast<int>(used));
  std::printf("frame %zu bytes, recursion limit %lu, stack used %zu bytes\n",
              ovra_internal::pcre_frame_size(), ovra_internal::match_limit_recursion(), used);
  ASSERT_EQ(r.results.size(), cases.size());
  uint64_t limited = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(r.results[i], cases[i].want);
    if (cases[i].want == ExprResult::kLimit) ++limited;
  }
  EXPECT_EQ(ovra_expr_limit_errors(), limit_errors + limited);
#if !defined(__SANITIZE_ADDRESS__)
  // Instrumented builds have larger frames of their own around the call.
  EXPECT_LE(used, ovra_internal::kStackBudget + 128 * 1024);
#endif
}

TEST(ExprRunnerLimits, RecursionLimitFitsTheBudget) {
  const size_t frame = ovra_internal::pcre_frame_size();
  const unsigned long limit = ovra_internal::match_limit_recursion();
  EXPECT_GE(limit, 100u);
  if (frame > 0) {
    EXPECT_LE(limit * frame, ovra_internal::kStackBudget);
  }
}

}  // namespace
