// Value conversions shared by the source readers and their checks; see
// convert.h.
#include "make-storage/convert.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "layout/rule.h"

namespace {
// Shared by the signed and unsigned parsers; `convert` is strtol or strtoul, and `out` is written
// on success alone.
template <class T, class F>
bool parse_whole(const char* text, T* out, F convert) {
  // The C conversions do not reset errno on success, so an old ERANGE would look like an overflow.
  errno = 0;
  char* end = nullptr;
  const T value = convert(text, &end, 0);
  // Tested before the trailing text, so an overflowing number followed by letters reports ERANGE.
  if (errno == ERANGE) return false;
  // `end` equals `text` for "" or "-"; for "08" the octal conversion stops at the 8, which is then
  // left over.
  if (end == text || *end != '\0') {
    errno = EINVAL;  // the C conversions leave errno alone for text that is no number
    return false;
  }
  *out = value;
  return true;
}
}  // namespace

bool parse_unsigned_value(const char* text, unsigned long* out) {
  return parse_whole(text, out, [](const char* t, char** e, int b) { return std::strtoul(t, e, b); });
}

bool parse_signed_value(const char* text, long* out) {
  return parse_whole(text, out, [](const char* t, char** e, int b) { return std::strtol(t, e, b); });
}

int32_t leading_int(const char* text) {
  // glibc's atoi is (int) strtol(text, NULL, 10); the narrowing is modular.
  int saved = errno;
  long v = std::strtol(text, nullptr, 10);
  // Hides an ERANGE set by strtol from the caller.
  errno = saved;
  return static_cast<int32_t>(v);
}

std::vector<std::string> split_list_value(const char* value) {
  std::vector<std::string> tokens;
  const char* p = value;
  while (true) {
    const char* end = std::strchr(p, ',');
    // The last token has no comma and ends at the NUL.
    if (end == nullptr) end = p + std::strlen(p);
    const char* b = p;
    const char* e = end;
    while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
    if (e > b) tokens.emplace_back(b, static_cast<size_t>(e - b));
    // Must come before the step past `end`, which would otherwise go beyond the terminating NUL.
    if (*end == '\0') break;
    p = end + 1;
  }
  return tokens;
}

uint32_t target_bits(const char* value) {
  struct TargetName {
    const char* name;
    uint32_t bit;
  };
  static constexpr TargetName kTargets[] = {
      {"fpa_notblock_postitive_script_negative", kTargetFpaNotblockPositiveScriptNegative},
      {"fpa_negative", kTargetFpaNegative},
      {"fpa_negative_only", kTargetFpaNegativeOnly},
      {"before_execution_negative", kTargetBeforeExecutionNegative},
  };
  uint32_t bits = 0;
  for (const std::string& token : split_list_value(value)) {
    for (const TargetName& t : kTargets) {
      // Whole tokens are compared, so "fpa_negative_only" does not also set the bit of
      // "fpa_negative".
      if (token == t.name) bits |= t.bit;
    }
  }
  return bits;
}

int32_t action_code(const char* value) {
  // The order of the tests decides mixed values: "BLOCK,LOG" gives kActionLog. Matching is
  // case-sensitive.
  if (std::strstr(value, "LOG") != nullptr) return kActionLog;
  if (std::strstr(value, "BLOCK") != nullptr) return kActionBlock;
  if (std::strstr(value, "KILL") != nullptr) return kActionKill;
  return kActionNone;
}

bool is_yes(const char* value) {
  // Exact comparison: "Yes", "1" or "yes " with a trailing blank count as no.
  return std::strcmp(value, "yes") == 0 || std::strcmp(value, "true") == 0;
}
