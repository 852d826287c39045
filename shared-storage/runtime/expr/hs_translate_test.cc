// Tests of the Hyperscan translation: for each rewriting, option and refused
// construct, the form and expression it gives, and then that the translated
// expression answers like PCRE on the pattern itself (exact form: the same
// answer; prefilter form: a yes wherever PCRE says yes) over subjects chosen
// to tell the rewritings apart (anchors, newlines, case, every byte).
#include "runtime/expr/hs_translate.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ovra_internal::HsExpression;
using ovra_internal::HsForm;
using ovra_internal::translate_for_hyperscan;

// Reads the options back from a compiled block because PCRE adds bits of its own: "^abc" compiled
// with options 0 reports PCRE_ANCHORED, and that bit is what makes the translator choose the
// "\A(?:" form. A pattern PCRE rejects fails the test but returns 0, so the caller still goes on.
unsigned long info_options(const std::string& pattern, int options) {
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(pattern.c_str(), options, &error, &offset, nullptr);
  EXPECT_NE(re, nullptr) << pattern;
  if (re == nullptr) return 0;
  unsigned long info = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_OPTIONS, &info);
  pcre_free(re);
  return info;
}

// `options` are compile options and reach the translator only as PCRE reports them; `anchored`
// stands for PCRE_ANCHORED given at run time and is passed on separately.
HsExpression translate(const std::string& pattern, int options, bool anchored = false) {
  return translate_for_hyperscan(pattern.data(), pattern.size(), info_options(pattern, options),
                                 anchored);
}

// `ctx` is the address of the bool in HsMatcher::hits(). The non-zero return tells Hyperscan to
// end the scan, since one match settles a yes/no question.
int on_match(unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
  *static_cast<bool*>(ctx) = true;
  return 1;
}

// A translated expression compiled once, scanned many times.
class HsMatcher {
 public:
  // Compiles from the returned expression and flags, not from a database the translator kept, so
  // the two fields are shown to be enough by themselves. A failure is recorded with ADD_FAILURE,
  // and the object stays usable with a null database.
  explicit HsMatcher(const HsExpression& x) {
    hs_compile_error_t* error = nullptr;
    if (hs_compile(x.expression.c_str(), x.flags, HS_MODE_BLOCK, nullptr, &db_, &error) !=
        HS_SUCCESS) {
      ADD_FAILURE() << x.expression << ": " << (error ? error->message : "?");
      hs_free_compile_error(error);
      db_ = nullptr;
      return;
    }
    // The scratch pointer must be null on the first call, which makes Hyperscan allocate a new one
    // sized for this database.
    hs_alloc_scratch(db_, &scratch_);
  }
  // Both pointers are still null after a failed compile; the two free functions accept null.
  ~HsMatcher() {
    hs_free_scratch(scratch_);
    hs_free_database(db_);
  }
  // The object owns the database and scratch, so a copy would free both twice.
  HsMatcher(const HsMatcher&) = delete;
  HsMatcher& operator=(const HsMatcher&) = delete;

  // Passes the size explicitly, so subjects with NUL bytes are scanned whole. Although const, it
  // writes to the shared scratch, so one matcher must not scan from two threads at once. Without a
  // database the answer is false.
  bool hits(const std::string& subject) const {
    bool hit = false;
    if (db_ != nullptr) {
      hs_scan(db_, subject.data(), static_cast<unsigned>(subject.size()), 0, scratch_, on_match,
              &hit);
    }
    return hit;
  }

 private:
  hs_database_t* db_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

// Compiles for a single scan; loops over many subjects should hold an HsMatcher instead.
bool hs_hits(const HsExpression& x, const std::string& subject) { return HsMatcher(x).hits(subject); }

// The reference answer: PCRE runs the untranslated pattern with its original options.
bool pcre_hits(const std::string& pattern, int options, bool anchored, const std::string& subject) {
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(pattern.c_str(), options, &error, &offset, nullptr);
  if (re == nullptr) return false;
  int ovector[30];
  const int rc = pcre_exec(re, nullptr, subject.data(), static_cast<int>(subject.size()), 0,
                           anchored ? PCRE_ANCHORED : 0, ovector, 30);
  pcre_free(re);
  // Zero also means a match, one with more captures than `ovector` can hold; negative values are
  // no match or an error, and both count as no.
  return rc >= 0;
}

// ---- forms and expressions --------------------------------------------------------

struct Row {
  const char* pattern;
  int options;
  bool anchored_run;
  // For kRefused the test does not look at `expression` or `flags_set`.
  HsForm form;
  const char* expression;  // null: not checked
  unsigned flags_set;      // flags that must be set besides SINGLEMATCH|ALLOWEMPTY
};

// Used as a mask together with a row's `flags_set`, so the check finds missing flags; of the extra
// ones only HS_FLAG_PREFILTER is checked separately.
constexpr unsigned kBase = HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;

// Expressions are compared as exact text, so changing a rewriting means changing rows here.
// "\Qa)b" is refused for its open quotation and not for the ')': the scan stops at \Q before it
// reaches the parenthesis.
const Row kRows[] = {
    // The detection wrapper is dropped for an unanchored search of the rest.
    {"^[\\s\\S]*?(?:eval\\()", 0, false, HsForm::kExact, "(?:eval\\()", 0},
    {"^[\\s\\S]*(?:eval\\()", 0, false, HsForm::kExact, "(?:eval\\()", 0},
    {"^[\\S\\s]*?abc", 0, false, HsForm::kExact, "abc", 0},
    {"^[\\w\\W]*?abc", 0, false, HsForm::kExact, "abc", 0},
    {"^[\\d\\D]*?abc", 0, true, HsForm::kExact, "abc", 0},
    {"^.*?abc", PCRE_DOTALL, false, HsForm::kExact, "abc", HS_FLAG_DOTALL},
    // Without DOTALL '.' stops at a newline: not a wrapper.
    {"^.*?abc", 0, false, HsForm::kExact, "\\A(?:^.*?abc)", 0},
    // An anchor right after the wrapper becomes a start anchor Hyperscan takes.
    {"^[\\s\\S]*?(?:^abc)", 0, false, HsForm::kExact, "(?:^abc)", 0},
    {"^[\\s\\S]*?(?:\\Aabc|def)", 0, false, HsForm::kExact, "(?:\\Aabc|def)", 0},
    {"^[\\s\\S]*?(?:^abc)", PCRE_MULTILINE, false, HsForm::kExact, "(?:^abc)", HS_FLAG_MULTILINE},
    // A top-level alternative after the wrapper is not behind it.
    {"^[\\s\\S]*?abc|def", 0, false, HsForm::kExact, "^[\\s\\S]*?abc|def", 0},
    // A possessive or repeated wrapper is not the wrapper.
    {"^[\\s\\S]*+abc", 0, false, HsForm::kPrefilter, "\\A(?:^[\\s\\S]*+abc)", HS_FLAG_PREFILTER},
    // Anchored runs of a pattern without the wrapper.
    {"abc", 0, true, HsForm::kExact, "\\A(?:abc)", 0},
    {"abc|def", 0, true, HsForm::kExact, "\\A(?:abc|def)", 0},
    {"^abc", 0, false, HsForm::kExact, "\\A(?:^abc)", 0},  // PCRE marks it anchored itself
    {"abc|def", 0, false, HsForm::kExact, "abc|def", 0},
    {"\\Qa)b", 0, true, HsForm::kRefused, nullptr, 0},
    // Options.
    {"abc", PCRE_CASELESS, false, HsForm::kExact, "abc", HS_FLAG_CASELESS},
    {"(?i)abc", 0, false, HsForm::kExact, "(?i)abc", 0},
    {"a b c", PCRE_EXTENDED, true, HsForm::kExact, "(?x)\\A(?:a b c\n)", 0},
    {"a(?-x) b", PCRE_EXTENDED, true, HsForm::kRefused, nullptr, 0},
    {"a.c", PCRE_DOTALL, false, HsForm::kExact, "a.c", HS_FLAG_DOTALL},
    {"a b c", PCRE_EXTENDED, false, HsForm::kExact, "(?x)a b c\n", 0},
    {"a+?b", PCRE_UNGREEDY, false, HsForm::kExact, "a+?b", 0},
    {"a$", PCRE_DOLLAR_ENDONLY, false, HsForm::kPrefilter, "a$", HS_FLAG_PREFILTER},
    {"abc", PCRE_FIRSTLINE, false, HsForm::kPrefilter, "abc", HS_FLAG_PREFILTER},
    {"abc", PCRE_UTF8, false, HsForm::kRefused, nullptr, 0},
    {"abc", PCRE_UCP, false, HsForm::kRefused, nullptr, 0},
    {"a.c", PCRE_NEWLINE_CR, false, HsForm::kRefused, nullptr, 0},
    {"a.c", PCRE_NEWLINE_LF, false, HsForm::kExact, "a.c", 0},
    {"(*UTF8)abc", 0, false, HsForm::kRefused, nullptr, 0},
    {"(*CR)a.c", 0, false, HsForm::kRefused, nullptr, 0},
    // What Hyperscan takes only as a prefilter.
    {"(a)\\1", 0, false, HsForm::kPrefilter, nullptr, HS_FLAG_PREFILTER},
    {"^[\\s\\S]*?(?:a(?=b))", 0, false, HsForm::kPrefilter, "(?:a(?=b))", HS_FLAG_PREFILTER},
    {"(?>a+)b", 0, false, HsForm::kPrefilter, nullptr, HS_FLAG_PREFILTER},
    // What it does not take at all.
    {"^[\\s\\S]*?(?:a$|b)c", 0, false, HsForm::kRefused, nullptr, 0},
    {"\\Gabc", 0, false, HsForm::kRefused, nullptr, 0},
};

TEST(HsTranslate, FormsAndExpressions) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pattern);
    const HsExpression x = translate(row.pattern, row.options, row.anchored_run);
    EXPECT_EQ(x.form, row.form) << x.why;
    if (row.form == HsForm::kRefused) {
      EXPECT_TRUE(x.expression.empty());
      EXPECT_FALSE(x.why.empty());
      continue;
    }
    if (row.expression != nullptr) {
      EXPECT_EQ(x.expression, row.expression);
    }
    EXPECT_EQ(x.flags & (kBase | row.flags_set), kBase | row.flags_set);
    // Checked in both directions: a prefilter form without the flag, or the flag on an exact form,
    // would mislead a caller about whether PCRE must confirm a match.
    EXPECT_EQ(x.form == HsForm::kPrefilter, (x.flags & HS_FLAG_PREFILTER) != 0);
    EXPECT_EQ(x.form == HsForm::kPrefilter, !x.why.empty());
  }
}

// Calls the translator directly, since info_options() could not stand in here: PCRE reads a
// pattern only up to its NUL and does not compile unbalanced parentheses.
TEST(HsTranslate, RefusesWhatTheTextCannotVouchFor) {
  // The explicit length keeps the bytes after the NUL; without it the string would be just "ab".
  const std::string with_nul("ab\0c", 4);
  EXPECT_EQ(translate_for_hyperscan(with_nul.data(), with_nul.size(), 0).form, HsForm::kRefused);
  EXPECT_EQ(translate_for_hyperscan(nullptr, 0, 0).form, HsForm::kRefused);
  EXPECT_EQ(translate_for_hyperscan("abc", 3, 0x80000000ul).form, HsForm::kRefused);
  // The scan ends at depth 1 here, and in the next line the ')' takes the depth to -1; both count
  // as unbalanced.
  EXPECT_EQ(translate_for_hyperscan("a(b", 3, 0).form, HsForm::kRefused);
  EXPECT_EQ(translate_for_hyperscan("a)b", 3, 0).form, HsForm::kRefused);
}

// ---- the translated expression answers like PCRE ---------------------------------------

struct Semantic {
  const char* pattern;
  int options;
  std::vector<std::string> subjects;
};

TEST(HsTranslate, AnswersLikePcre) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  // Near-identical subjects separate the anchors: `abc$` without MULTILINE matches "abc\n" but not
  // "abc\n\n", and `^abc` finds "x\nabc" only with MULTILINE. "abc\n" also shows why
  // DOLLAR_ENDONLY is a prefilter: PCRE says no where the translated "abc$" says yes.
  const std::vector<std::string> lines = {"",        "abc",       "xabc",      "x\nabc",
                                          "abc\n",   "abc\n\n",   "ABC",       "aBc def",
                                          "def",     "xdef\n",    "a\nc",      "ab",
                                          "zzabzzc", "abcabc",    "\nabc\n",   "ab\nc"};
  // In the last case `every_byte` matches through its consecutive bytes "/01", while "_a1" must
  // not match, because '_' is a word character and cannot satisfy \W.
  const Semantic cases[] = {
      {"^[\\s\\S]*?(?:abc)", 0, lines},
      {"^[\\s\\S]*?(?:^abc)", 0, lines},
      {"^[\\s\\S]*?(?:^abc)", PCRE_MULTILINE, lines},
      {"^[\\s\\S]*?(?:abc$)", 0, lines},
      {"^[\\s\\S]*?(?:abc$)", PCRE_MULTILINE, lines},
      {"^[\\s\\S]*?(?:\\Aabc|def)", 0, lines},
      {"^[\\s\\S]*?abc|def", 0, lines},
      {"^[\\s\\S]*?(?:abc\\z)", 0, lines},
      {"^[\\s\\S]*?(?:abc\\Z)", 0, lines},
      {"^[\\s\\S]*?(?:a.c)", 0, lines},
      {"^[\\s\\S]*?(?:a.c)", PCRE_DOTALL, lines},
      {"^.*?(?:a.c)", PCRE_DOTALL, lines},
      {"^.*?abc", 0, lines},
      {"abc", PCRE_CASELESS, lines},
      {"abc|def", 0, lines},
      {"^abc", 0, lines},
      {"abc$", PCRE_DOLLAR_ENDONLY, lines},
      {"abc", PCRE_FIRSTLINE, lines},
      {"a b  c", PCRE_EXTENDED, lines},
      {"a b  c # comment", PCRE_EXTENDED, lines},
      {"^[\\s\\S]*?(?:\\bab\\w*\\b)", 0, lines},
      {"(a)\\1", 0, {"aa", "a", "ba a"}},
      {"[\\s]", 0, {every_byte.substr(0, 64), "abc"}},
      {"\\W\\w\\d", PCRE_CASELESS, {every_byte, "_a1", "a_1"}},
  };
  for (const Semantic& c : cases) {
    // Each pattern runs both ways, as the translation can differ: "abc" finds "xabc" unanchored,
    // but an anchored run becomes "\A(?:abc)" and must not.
    for (bool anchored : {false, true}) {
      SCOPED_TRACE(std::string(c.pattern) + (anchored ? " anchored" : ""));
      const HsExpression x = translate(c.pattern, c.options, anchored);
      // A refused form has an empty expression, so nothing could be compared; the assertion ends
      // the whole test.
      ASSERT_NE(x.form, HsForm::kRefused) << x.why;
      const HsMatcher hs(x);
      for (const std::string& s : c.subjects) {
        const bool want = pcre_hits(c.pattern, c.options, anchored, s);
        const bool got = hs.hits(s);
        if (x.form == HsForm::kExact) {
          EXPECT_EQ(got, want) << "subject \"" << s << "\"";
        } else if (want) {
          EXPECT_TRUE(got) << "prefilter misses \"" << s << "\"";
        }
      }
    }
  }
}

// Every single byte against the classes and folding the header vouches for.
TEST(HsTranslate, CharacterTablesAgreeOnEveryByte) {
  // The last two patterns test whether a byte counts as a word character through its neighbour:
  // "x\b" matches 'x' followed by the byte only if that byte is not one.
  const char* classes[] = {"\\s", "\\S", "\\w", "\\W", "\\d", "\\h", "\\v", ".",
                           "[[:alpha:]]", "[[:punct:]]", "[[:space:]]", "[[:print:]]",
                           "x\\b", "\\bx"};
  for (const char* cls : classes) {
    for (int options : {0, PCRE_CASELESS, PCRE_DOTALL}) {
      const HsExpression x = translate(cls, options);
      // Must be exact, because the comparison below demands equal answers both ways, which a
      // prefilter does not promise.
      ASSERT_EQ(x.form, HsForm::kExact) << cls;
      const HsMatcher hs(x);
      for (int c = 0; c < 256; ++c) {
        // The byte alone decides for a class such as \S, where an added 'x' would match anyway;
        // the pairs serve the \b patterns.
        for (const std::string& s : {std::string(1, static_cast<char>(c)),
                                     std::string("x") + static_cast<char>(c),
                                     static_cast<char>(c) + std::string("x")}) {
          EXPECT_EQ(hs.hits(s), pcre_hits(cls, options, false, s)) << cls << " byte " << c;
        }
      }
    }
  }
  // Case folding of every byte under CASELESS: a byte against its other case.
  for (int c = 0; c < 256; ++c) {
    char hex[8];
    // The hex escape keeps bytes such as '(' from acting as syntax, and for byte 0 the pattern
    // text holds the four characters "\x00" rather than a NUL, which would be refused.
    snprintf(hex, sizeof hex, "\\x%02x", c);
    const HsExpression x = translate(hex, PCRE_CASELESS);
    ASSERT_EQ(x.form, HsForm::kExact);
    // Flipping bit 0x20 turns 'A' (0x41) into 'a' (0x61), but also '@' (0x40) into '`' (0x60), so
    // pairs that must not fold are covered along with those that must.
    for (int other : {c, c ^ 0x20}) {
      const std::string s(1, static_cast<char>(other));
      EXPECT_EQ(hs_hits(x, s), pcre_hits(hex, PCRE_CASELESS, false, s)) << c << " " << other;
    }
  }
}

}  // namespace
