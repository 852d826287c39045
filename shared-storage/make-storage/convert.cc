// Whole-text number conversions shared by the source readers and their
// checks; see convert.h.
#include "make-storage/convert.h"

#include <cerrno>
#include <cstdlib>

namespace {
template <class T, class F>
bool parse_whole(const char* text, T* out, F convert) {
  errno = 0;
  char* end = nullptr;
  const T value = convert(text, &end, 0);
  if (errno == ERANGE) return false;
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
