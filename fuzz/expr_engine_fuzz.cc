// Fuzz target for the matching engine: a fixed set of expressions (the
// example detections as the tool stores them, and forms that exercise each
// rewriting: anchors behind the wrapper, alternatives, options, prefilter and
// refused constructs) judged on the input, anchored and not, by the engine
// and by PCRE itself with generous limits. Any verdict that differs aborts,
// except where PCRE ran out of its limits (no reference then) or the engine
// took a limit as a hit (its documented fail-closed answer).
#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/expr/engine.h"

namespace {

using ovra_internal::ExprVerdict;
using ovra_internal::StoredExpression;

struct Compiled {
  std::string pattern;
  std::vector<unsigned char> code;
  StoredExpression x;
};

const char* const kPatterns[] = {
    "^[\\s\\S]*?/dev/(?:tcp|udp)/",
    "^[\\s\\S]*?\\b(?:wget|curl)\\s[^|;]*\\|\\s*(?:ba|da|z)?sh\\b",
    "^[\\s\\S]*?\\b(?:nc|ncat|netcat)(?:\\s+-\\w+)*\\s+-[ce]\\s",
    "^[\\s\\S]*?\\b(?:eval|assert)\\s*\\(\\s*(?:base64_decode|gzinflate|str_rot13)\\s*\\(",
    "^[\\s\\S]*?\\$_(?:GET|POST|REQUEST|COOKIE|FILES)\\s*\\[",
    "^(.).*\\1[a-zA-Z]*e[a-zA-Z]*$",
    "^[\\s\\S]*?(?:\\.\\./){3,}",
    "^[\\s\\S]*?/wp-content/uploads/.*\\.(?:php[0-9]?|phtml|phar|pht)$",
    "^(?i)https?://(?:www\\.)?(?:pastebin\\.com|paste\\.ee)/",
    "^(?!localhost$|127\\.)",
    "^[\\s\\S]*?(?:^abc|def$)",
    "^[\\s\\S]*?(?:\\Aab|c\\z|d\\Z)",
    "^[\\s\\S]*?a|b",
    "^.*?a.c",
    "(?m)^[\\s\\S]*?(?:^x.y$)",
    "(?s)^.*?(?:a.b)",
    "(?i)[^\\r\\n]*[\\r\\n]+\\s*(?:bcc|cc|to)\\s*:",
    "(?:[^,]*@[^,]*,\\s*){3}[^,]*@",
    "^[\\s\\S]*?(?:(a+)x\\1)",
    "^[\\s\\S]*?(?:a(?=b)|c(?<!d)e)",
    "^[\\s\\S]*?(?:(?>a+)b)",
    "^[\\s\\S]*?(?:a$|b)c",
    "\\bword\\b|\\d{2,4}|[[:punct:]]{3}",
};

const std::vector<Compiled>& expressions() {
  static std::vector<Compiled>* all = [] {
    auto* out = new std::vector<Compiled>;
    out->reserve(sizeof kPatterns / sizeof kPatterns[0]);
    for (const char* p : kPatterns) {
      const char* error = nullptr;
      int offset = 0;
      pcre* re = pcre_compile(p, 0, &error, &offset, nullptr);
      if (re == nullptr) std::abort();
      size_t size = 0;
      pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
      Compiled c;
      c.pattern = p;
      c.code.assign(reinterpret_cast<unsigned char*>(re), reinterpret_cast<unsigned char*>(re) + size);
      pcre_free(re);
      out->push_back(std::move(c));
    }
    for (Compiled& c : *out) {
      c.x.code = c.code.data();
      c.x.code_size = c.code.size();
      c.x.pattern = c.pattern.c_str();
    }
    return out;
  }();
  return *all;
}

// 1 hit, 0 none, -1 PCRE reached a limit (no reference).
int reference(const Compiled& c, const char* subject, size_t size, int options) {
  pcre_extra extra;
  std::memset(&extra, 0, sizeof extra);
  extra.flags = PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = 50000000;
  extra.match_limit_recursion = 4000;  // fits the fuzzer's own stack
  int ovector[30];
  const int rc = pcre_exec(reinterpret_cast<const pcre*>(c.code.data()), &extra, subject,
                           static_cast<int>(size), 0, options, ovector, 30);
  if (rc >= 0) return 1;
  if (rc == PCRE_ERROR_NOMATCH) return 0;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  // An exact heap copy: a read past the subject is a sanitizer report.
  char* subject = static_cast<char*>(std::malloc(size + 1));
  if (subject == nullptr) return 0;
  if (size > 0) std::memcpy(subject, data, size);
  for (const Compiled& c : expressions()) {
    for (int options : {0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE}) {
      const int want = reference(c, subject, size, options);
      const ExprVerdict v = ovra_internal::match_stored(c.x, subject, size, options);
      if (v == ExprVerdict::kInvalid || v == ExprVerdict::kError) std::abort();
      if (want < 0 || v == ExprVerdict::kHitAtLimit) continue;
      if ((v == ExprVerdict::kHit ? 1 : 0) != want) std::abort();
    }
  }
  std::free(subject);
  return 0;
}
