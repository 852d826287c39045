// Translation of stored expressions for Hyperscan. The header lists every
// rewriting and why it keeps the yes/no answer; this file only parses as much
// of the pattern syntax as those rewritings need (escapes, classes, quoting,
// comment groups, group depth) and asks hs_compile what it takes.
#include "runtime/expr/hs_translate.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstring>
#include <string_view>

namespace ovra_internal {
namespace {

// ---- options ----------------------------------------------------------------------

constexpr unsigned long kNewlineMask = 0x00700000;  // the PCRE_NEWLINE_* field
constexpr unsigned long kNeutral = PCRE_ANCHORED | PCRE_UNGREEDY | PCRE_NO_AUTO_CAPTURE |
                                   PCRE_DUPNAMES | PCRE_EXTRA | PCRE_NO_START_OPTIMIZE |
                                   PCRE_NO_AUTO_POSSESS | PCRE_AUTO_CALLOUT | PCRE_NEVER_UTF |
                                   PCRE_BSR_ANYCRLF | PCRE_BSR_UNICODE;
constexpr unsigned long kNarrowing = PCRE_DOLLAR_ENDONLY | PCRE_FIRSTLINE;
constexpr unsigned long kMapped = PCRE_CASELESS | PCRE_MULTILINE | PCRE_DOTALL | PCRE_EXTENDED;

struct Named {
  unsigned long bit;
  const char* name;
};
constexpr Named kRefusedOptions[] = {
    {PCRE_UTF8, "UTF-8 mode"},
    {PCRE_UCP, "Unicode properties mode"},
    {PCRE_NO_UTF8_CHECK, "UTF-8 mode without check"},
    {PCRE_JAVASCRIPT_COMPAT, "JavaScript compatibility"},
};

// ---- pattern scan -------------------------------------------------------------------

struct Scan {
  bool top_level_alternation = false;
  bool open_quote = false;      // a \Q runs to the end of the pattern
  bool unbalanced = false;      // a ')' without '(' or a class without ']'
  bool extended_inline = false; // an option group may switch extended mode on
};

// Skips a character class that starts at p[i] == '['; returns the index past
// its ']', or npos when it does not end.
size_t skip_class(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      const char kind = p[j + 1];
      size_t k = j + 2;
      while (k + 1 < p.size() && !(p[k] == kind && p[k + 1] == ']')) ++k;
      if (k + 1 >= p.size()) return std::string_view::npos;  // PCRE refuses it too
      j = k + 2;
    } else if (c == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::string_view::npos;
}

Scan scan_pattern(std::string_view p) {
  Scan s;
  int depth = 0;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const size_t end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) {
          s.open_quote = true;
          return s;
        }
        i = end + 2;
      } else {
        i += 2;
      }
    } else if (c == '[') {
      const size_t end = skip_class(p, i);
      if (end == std::string_view::npos) {
        s.unbalanced = true;
        return s;
      }
      i = end;
    } else if (c == '(') {
      if (p.substr(i, 3) == "(?#") {
        const size_t end = p.find(')', i + 3);
        if (end == std::string_view::npos) {
          s.unbalanced = true;
          return s;
        }
        i = end + 1;
        continue;
      }
      if (i + 1 < p.size() && p[i + 1] == '?') {
        // An option setting "(?ix-s)" or "(?x:...)": any 'x' before the ')'
        // or ':' may switch extended mode on.
        for (size_t k = i + 2; k < p.size() && (p[k] == '-' || (p[k] >= 'a' && p[k] <= 'z') ||
                                                 (p[k] >= 'A' && p[k] <= 'Z'));
             ++k) {
          if (p[k] == 'x') s.extended_inline = true;
        }
      }
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) {
        s.unbalanced = true;
        return s;
      }
      ++i;
    } else {
      if (c == '|' && depth == 0) s.top_level_alternation = true;
      ++i;
    }
  }
  if (depth != 0) s.unbalanced = true;
  return s;
}

// Length of a match-everything wrapper "^W*" or "^W*?" at the start of p, or 0.
size_t wrapper_length(std::string_view p, bool dotall) {
  static constexpr std::string_view kClasses[] = {"[\\s\\S]", "[\\S\\s]", "[\\w\\W]",
                                                  "[\\W\\w]", "[\\d\\D]", "[\\D\\d]"};
  if (p.empty() || p[0] != '^') return 0;
  size_t n = 0;
  for (std::string_view w : kClasses) {
    if (p.substr(1, w.size()) == w) n = 1 + w.size();
  }
  if (n == 0 && dotall && p.size() > 1 && p[1] == '.') n = 2;
  if (n == 0 || n >= p.size() || p[n] != '*') return 0;
  ++n;
  if (n < p.size() && p[n] == '?') ++n;
  // A quantifier after it would make the repeat possessive or repeat it again.
  if (n < p.size() && (p[n] == '?' || p[n] == '+' || p[n] == '*' || p[n] == '{')) return 0;
  return n;
}

HsExpression refused(std::string why) {
  HsExpression out;
  out.form = HsForm::kRefused;
  out.why = std::move(why);
  return out;
}

// True when hs_compile takes `expression` with `flags`; the database goes to
// *keep when given (else it is freed), the error text to *error otherwise.
bool compiles(const std::string& expression, unsigned flags, std::string* error,
              hs_database_t** keep) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* compile_error = nullptr;
  if (hs_compile(expression.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &compile_error) ==
      HS_SUCCESS) {
    if (keep != nullptr) {
      *keep = db;
    } else {
      hs_free_database(db);
    }
    return true;
  }
  if (error != nullptr) {
    *error = compile_error != nullptr && compile_error->message != nullptr
                 ? compile_error->message
                 : "hs_compile failed";
  }
  if (compile_error != nullptr) hs_free_compile_error(compile_error);
  return false;
}

}  // namespace

HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options) {
  return translate_for_hyperscan(pattern, length, pcre_options, false, nullptr);
}

HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options, bool anchored_run) {
  return translate_for_hyperscan(pattern, length, pcre_options, anchored_run, nullptr);
}

HsExpression translate_for_hyperscan(const char* pattern, size_t length,
                                     unsigned long pcre_options, bool anchored_run,
                                     hs_database_t** database) {
  if (database != nullptr) *database = nullptr;
  if (pattern == nullptr) return refused("no pattern text");
  const std::string_view text(pattern, length);
  if (text.find('\0') != std::string_view::npos) return refused("the pattern text holds a NUL byte");

  for (const Named& o : kRefusedOptions) {
    if ((pcre_options & o.bit) != 0) return refused(std::string("option: ") + o.name);
  }
  const unsigned long newline = pcre_options & kNewlineMask;
  if (newline != 0 && newline != PCRE_NEWLINE_LF) return refused("option: a newline other than LF");
  const unsigned long unknown =
      pcre_options & ~(kNeutral | kNarrowing | kMapped | kNewlineMask | PCRE_UTF8 | PCRE_UCP |
                       PCRE_NO_UTF8_CHECK | PCRE_JAVASCRIPT_COMPAT);
  if (unknown != 0) return refused("an option bit this translation does not know");
  if (text.substr(0, 2) == "(*") return refused("a leading (* setting");

  unsigned flags = HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
  if (pcre_options & PCRE_CASELESS) flags |= HS_FLAG_CASELESS;
  if (pcre_options & PCRE_DOTALL) flags |= HS_FLAG_DOTALL;
  if (pcre_options & PCRE_MULTILINE) flags |= HS_FLAG_MULTILINE;
  const bool extended = (pcre_options & PCRE_EXTENDED) != 0;
  const bool anchored = anchored_run || (pcre_options & PCRE_ANCHORED) != 0;

  const Scan whole = scan_pattern(text);
  if (whole.unbalanced) return refused("the pattern text does not parse");
  const bool extended_somewhere = extended || whole.extended_inline;

  std::string body;
  // Extended mode would let blanks and comments sit between the wrapper's
  // tokens and change how they read: the wrapper is only taken outside it.
  const size_t wrap = extended_somewhere ? 0 : wrapper_length(text, (pcre_options & PCRE_DOTALL) != 0);
  const std::string_view rest = text.substr(wrap);
  if (wrap != 0 && !rest.empty() && !scan_pattern(rest).top_level_alternation) {
    body.assign(rest);
  } else if (anchored) {
    if (whole.open_quote) return refused("an anchored run of a pattern ending inside \\Q");
    // Under PCRE_EXTENDED a trailing '#' comment would swallow the ')'; a
    // newline ends it and is itself ignored, as long as no option group can
    // have switched extended mode off again before the end.
    if (whole.extended_inline) return refused("an anchored run of a pattern with (?x) settings");
    body = "\\A(?:";
    body.append(text);
    if (extended) body += '\n';
    body += ')';
  } else {
    body.assign(text);
    if (extended && !whole.extended_inline) body += '\n';  // ends a trailing comment
  }
  if (extended) body.insert(0, "(?x)");

  HsExpression out;
  out.expression = body;
  std::string exact_error;
  if ((pcre_options & kNarrowing) == 0 && compiles(body, flags, &exact_error, database)) {
    out.flags = flags;
    out.form = HsForm::kExact;
    return out;
  }
  if ((pcre_options & kNarrowing) != 0) exact_error = "option: DOLLAR_ENDONLY or FIRSTLINE";
  std::string prefilter_error;
  if (compiles(body, flags | HS_FLAG_PREFILTER, &prefilter_error, database)) {
    out.flags = flags | HS_FLAG_PREFILTER;
    out.form = HsForm::kPrefilter;
    out.why = exact_error;
    return out;
  }
  return refused(exact_error + "; prefilter: " + prefilter_error);
}

}  // namespace ovra_internal
