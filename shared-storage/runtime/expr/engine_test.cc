// Tests of the matching engine: which form each expression gets, the verdict
// of each form (and of a PCRE run that ends at a limit), that padding of any
// length no longer hides a payload, that PCRE runs survive Fiber-sized caller
// stacks, that databases are dropped with the image, and the provider hook.
#include "runtime/expr/engine.h"

#include <hs/hs.h>
#include <pcre.h>
#include <pthread.h>
#include <ucontext.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/include/ovra_ext.h"

namespace {

using ovra_internal::ExprVerdict;
using ovra_internal::HsForm;
using ovra_internal::match_stored;
using ovra_internal::StoredExpression;

constexpr int kAnchored = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;

// A pattern compiled and stored as an image keeps it: block, study data and
// the text, each in a buffer of its own.
struct Stored {
  std::vector<unsigned char> code;
  std::vector<unsigned char> study;
  std::string pattern;
  bool with_text = true;

  explicit Stored(std::string p, int options = 0, bool text = true)
      : pattern(std::move(p)), with_text(text) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(pattern.c_str(), options, &error, &offset, nullptr);
    if (re == nullptr) std::abort();
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    code.assign(reinterpret_cast<unsigned char*>(re), reinterpret_cast<unsigned char*>(re) + size);
    pcre_extra* extra = pcre_study(re, 0, &error);
    if (extra != nullptr && (extra->flags & PCRE_EXTRA_STUDY_DATA) != 0) {
      size_t study_size = 0;
      pcre_fullinfo(re, extra, PCRE_INFO_STUDYSIZE, &study_size);
      const auto* s = static_cast<const unsigned char*>(extra->study_data);
      study.assign(s, s + study_size);
    }
    pcre_free_study(extra);
    pcre_free(re);
  }

  StoredExpression expr() const {
    StoredExpression x;
    x.code = code.data();
    x.code_size = code.size();
    x.study = study.empty() ? nullptr : study.data();
    x.study_size = study.size();
    x.pattern = with_text ? pattern.c_str() : nullptr;
    return x;
  }
};

ExprVerdict judge(const Stored& s, const std::string& subject, int options = kAnchored) {
  return match_stored(s.expr(), subject.data(), subject.size(), options);
}

// ---- forms and verdicts ----------------------------------------------------------------

TEST(ExprEngine, EachFormGivesPcresAnswer) {
  struct Case {
    const char* pattern;
    bool text;
    int options;
    HsForm form;
    const char* subject;
    ExprVerdict verdict;
  };
  const Case cases[] = {
      {"^[\\s\\S]*?(?:eval\\()", true, kAnchored, HsForm::kExact, "x = eval(1)", ExprVerdict::kHit},
      {"^[\\s\\S]*?(?:eval\\()", true, kAnchored, HsForm::kExact, "x = evil(1)", ExprVerdict::kNoHit},
      // A start anchor behind the wrapper: only at offset 0.
      {"^[\\s\\S]*?(?:^abc)", true, kAnchored, HsForm::kExact, "abcdef", ExprVerdict::kHit},
      {"^[\\s\\S]*?(?:^abc)", true, kAnchored, HsForm::kExact, "xabc", ExprVerdict::kNoHit},
      // Anchored run of an unwrapped pattern, and the same unanchored.
      {"abc", true, kAnchored, HsForm::kExact, "xabc", ExprVerdict::kNoHit},
      {"abc", true, 0, HsForm::kExact, "xabc", ExprVerdict::kHit},
      // Prefilter: Hyperscan's no is final, its maybe goes to PCRE.
      {"^[\\s\\S]*?(?:(a+)x\\1)", true, kAnchored, HsForm::kPrefilter, "zaaxaa", ExprVerdict::kHit},
      {"^[\\s\\S]*?(?:(a+)x\\1)", true, kAnchored, HsForm::kPrefilter, "zaaxb", ExprVerdict::kNoHit},
      {"^[\\s\\S]*?(?:(a+)x\\1)", true, kAnchored, HsForm::kPrefilter, "zzzz", ExprVerdict::kNoHit},
      // Refused (an embedded end anchor), and no text at all: PCRE alone.
      {"^[\\s\\S]*?(?:a$|b)c", true, kAnchored, HsForm::kRefused, "xbc", ExprVerdict::kHit},
      {"^[\\s\\S]*?(?:a$|b)c", true, kAnchored, HsForm::kRefused, "xac", ExprVerdict::kNoHit},
      {"^[\\s\\S]*?(?:eval\\()", false, kAnchored, HsForm::kRefused, "eval(", ExprVerdict::kHit},
      // Run options Hyperscan does not model: PCRE alone.
      {"^[\\s\\S]*?(?:eval\\()", true, PCRE_NOTEMPTY, HsForm::kRefused, "eval(", ExprVerdict::kHit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.subject);
    const Stored s(c.pattern, 0, c.text);
    EXPECT_EQ(ovra_internal::engine_form(s.expr(), c.options), c.form);
    EXPECT_EQ(judge(s, c.subject, c.options), c.verdict);
  }
}

// A text that is not what the block was compiled from is not believed: the
// block decides.
TEST(ExprEngine, ATextThatDisagreesWithItsBlockIsIgnored) {
  Stored s("^[\\s\\S]*?(?:block-says)");
  s.pattern = "^[\\s\\S]*?(?:text-says)";
  EXPECT_EQ(ovra_internal::engine_form(s.expr(), kAnchored), HsForm::kRefused);
  EXPECT_EQ(judge(s, "x block-says"), ExprVerdict::kHit);
  EXPECT_EQ(judge(s, "x text-says"), ExprVerdict::kNoHit);
}

TEST(ExprEngine, DamagedBlocksAndEmptySubjects) {
  Stored s("^[\\s\\S]*?(?:eval\\()");
  s.code[0] ^= 0xff;  // the magic
  ovra_internal::expr_memo_reset();  // the memo is by address, and addresses get reused
  EXPECT_EQ(judge(s, "eval("), ExprVerdict::kInvalid);
  const Stored empty_match("^[\\s\\S]*?(?:x*)");
  EXPECT_EQ(match_stored(empty_match.expr(), nullptr, 5, kAnchored), ExprVerdict::kHit);
  const Stored needs_byte("^[\\s\\S]*?(?:x)");
  EXPECT_EQ(match_stored(needs_byte.expr(), nullptr, 5, kAnchored), ExprVerdict::kNoHit);
}

// A PCRE run that ends at its limit has not cleared the subject: a hit, and
// counted. Catastrophic backtracking a prefilter cannot rule out.
// With its text (the JIT twin runs) and without (the interpreter runs).
TEST(ExprEngine, PcreLimitIsAHitAndCounted) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text);
    // An embedded end anchor keeps Hyperscan out altogether.
    const Stored s("^(?:(a+)+\\1)+(?:z$|b)c", 0, text);
    ASSERT_EQ(ovra_internal::engine_form(s.expr(), kAnchored), HsForm::kRefused);
    const uint64_t before = ovra_expr_limit_errors();
    const uint64_t limit_hits = ovra_internal::engine_counts().limit_hits;
    EXPECT_EQ(judge(s, std::string(40, 'a') + "bdc"), ExprVerdict::kHitAtLimit);
    EXPECT_EQ(ovra_expr_limit_errors(), before + 1);
    EXPECT_EQ(ovra_internal::engine_counts().limit_hits, limit_hits + 1);
    EXPECT_EQ(judge(s, "aabc"), ExprVerdict::kHit);
  }
  EXPECT_TRUE(ovra_internal::verdict_hits(ExprVerdict::kHitAtLimit));
}

// ---- size evasion ------------------------------------------------------------------------

// Padding of any size before the payload: the runner alone ends at its limit
// after about 16 KiB; the engine finds the payload, through Hyperscan and
// through a PCRE confirmation (whose limit grows with the subject).
TEST(ExprEngine, PaddingDoesNotHideThePayload) {
  const Stored exact("^[\\s\\S]*?(?:\\b(?:eval|assert)\\s*\\(\\s*base64_decode\\s*\\()");
  const Stored confirmed("^[\\s\\S]*?(?:(e)val\\(\\1?)");
  ASSERT_EQ(ovra_internal::engine_form(exact.expr(), kAnchored), HsForm::kExact);
  ASSERT_EQ(ovra_internal::engine_form(confirmed.expr(), kAnchored), HsForm::kPrefilter);
  const std::string payload = "eval(base64_decode(";
  for (size_t pad : {size_t{0}, size_t{16350}, size_t{64} << 10, size_t{1} << 20, size_t{16} << 20}) {
    SCOPED_TRACE(pad);
    std::string subject(pad, ' ');
    subject += payload;
    EXPECT_EQ(judge(exact, subject), ExprVerdict::kHit);
    EXPECT_EQ(judge(confirmed, subject), ExprVerdict::kHit);
    subject.resize(pad);
    subject += "evil(";
    EXPECT_EQ(judge(exact, subject), ExprVerdict::kNoHit);
    EXPECT_EQ(judge(confirmed, subject), ExprVerdict::kNoHit);
  }
  // The fault itself: the bounded runner on its own loses the verdict.
  std::string subject(size_t{1} << 20, ' ');
  subject += payload;
  EXPECT_EQ(ovra_internal::run_expression(exact.expr(), subject.data(), subject.size(), 0, kAnchored),
            ovra_internal::ExprResult::kLimit);
}

// ---- caller stacks ----------------------------------------------------------------------

// A traversal rule run by PCRE (no text: a database confirmation) recurses
// once per "../"; from a 256 KiB caller stack it must neither overflow nor
// lose the verdict where the deep stack holds the recursion.
struct DeepRun {
  const Stored* stored;
  const std::string* subject;
  ExprVerdict verdict = ExprVerdict::kError;
};

void* deep_run(void* arg) {
  auto* run = static_cast<DeepRun*>(arg);
  run->verdict = judge(*run->stored, *run->subject);
  return nullptr;
}

ucontext_t g_main_context;
DeepRun* g_context_run;
void context_entry() { deep_run(g_context_run); }

// Runs `run` on a coroutine stack of `size` bytes.
[[gnu::noinline]] bool run_on_context(DeepRun* run, size_t size) {
  std::vector<unsigned char> stack(size);
  ucontext_t fiber;
  if (getcontext(&fiber) != 0) return false;
  fiber.uc_stack.ss_sp = stack.data();
  fiber.uc_stack.ss_size = stack.size();
  fiber.uc_link = &g_main_context;
  makecontext(&fiber, context_entry, 0);
  g_context_run = run;
  return swapcontext(&g_main_context, &fiber) == 0;
}

TEST(ExprEngine, PcreRunsSurviveFiberSizedStacks) {
  const Stored traversal("^[\\s\\S]*?(?:\\.\\./){3,}", 0, false);
  // The same traversal for the JIT twin: a back reference keeps Hyperscan
  // from answering alone.
  const Stored jit_traversal("^[\\s\\S]*?(?:(\\.\\./){3,}\\1?)");
  std::string chain;
  for (int i = 0; i < 5000; ++i) chain += "../";
  std::string huge_chain;
  for (int i = 0; i < 400000; ++i) huge_chain += "../";
  const std::string clean(1 << 20, '/');
  struct Row {
    const std::string* subject;
    ExprVerdict verdict;
  };
  const Row rows[] = {{&chain, ExprVerdict::kHit},
                      {&huge_chain, ExprVerdict::kHitAtLimit},  // deeper than any limit: fail closed
                      {&clean, ExprVerdict::kNoHit}};
  constexpr size_t kFiberStack = 256 * 1024;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject->size());
    // A thread with a 256 KiB stack.
    DeepRun jit_on_thread{&jit_traversal, row.subject};
    pthread_attr_t jit_attr;
    pthread_attr_init(&jit_attr);
    pthread_attr_setstacksize(&jit_attr, kFiberStack);
    pthread_t jit_thread;
    ASSERT_EQ(pthread_create(&jit_thread, &jit_attr, deep_run, &jit_on_thread), 0);
    pthread_join(jit_thread, nullptr);
    pthread_attr_destroy(&jit_attr);
    EXPECT_TRUE(ovra_internal::verdict_hits(jit_on_thread.verdict) ||
                row.verdict == ExprVerdict::kNoHit);
    EXPECT_EQ(jit_on_thread.verdict == ExprVerdict::kNoHit, row.verdict == ExprVerdict::kNoHit);

    DeepRun on_thread{&traversal, row.subject};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kFiberStack);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, deep_run, &on_thread), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(on_thread.verdict, row.verdict);

    // A coroutine stack of 256 KiB, as a PHP Fiber's.
    DeepRun on_context{&traversal, row.subject};
    ASSERT_TRUE(run_on_context(&on_context, kFiberStack));
    EXPECT_EQ(on_context.verdict, row.verdict);
  }
}

// ---- databases and the image -------------------------------------------------------------

TEST(ExprEngine, DatabasesAreDroppedWithTheImage) {
  const Stored s("^[\\s\\S]*?(?:dropped-with-image)");
  ASSERT_EQ(judge(s, "x dropped-with-image"), ExprVerdict::kHit);
  const uint64_t exact = ovra_internal::engine_counts().exact;
  ASSERT_EQ(judge(s, "x dropped-with-image"), ExprVerdict::kHit);
  EXPECT_EQ(ovra_internal::engine_counts().exact, exact);  // compiled once
  ovra_internal::expr_memo_reset();
  EXPECT_EQ(judge(s, "x dropped-with-image"), ExprVerdict::kHit);
  EXPECT_EQ(ovra_internal::engine_counts().exact, exact + 1);  // compiled again
}

struct ProviderState {
  hs_database_t* db = nullptr;
  const void* code = nullptr;
  int asked = 0;
};

bool provide(const StoredExpression& x, bool, ovra_internal::HsProvided* out, void* ctx) {
  auto* st = static_cast<ProviderState*>(ctx);
  ++st->asked;
  if (x.code != st->code) return false;
  out->database = st->db;
  out->form = HsForm::kExact;
  return true;
}

TEST(ExprEngine, AProviderSuppliesTheDatabase) {
  // The provider's database answers for "other": the verdict follows it.
  const Stored s("^[\\s\\S]*?(?:mine)");
  ProviderState st;
  hs_compile_error_t* error = nullptr;
  ASSERT_EQ(hs_compile("other", HS_FLAG_SINGLEMATCH, HS_MODE_BLOCK, nullptr, &st.db, &error),
            HS_SUCCESS);
  st.code = s.code.data();
  ovra_internal::set_hs_provider(provide, &st);
  EXPECT_EQ(judge(s, "other"), ExprVerdict::kHit);
  EXPECT_EQ(judge(s, "mine"), ExprVerdict::kNoHit);
  EXPECT_EQ(st.asked, 1);
  ovra_internal::set_hs_provider(nullptr, nullptr);
  EXPECT_EQ(judge(s, "mine"), ExprVerdict::kHit);
  EXPECT_EQ(judge(s, "other"), ExprVerdict::kNoHit);
  hs_free_database(st.db);
}

}  // namespace
