#include "make-storage/fail.h"

#include <cstdarg>
#include <cstdlib>

namespace {
[[noreturn]] void vdie(FILE* stream, const char* fmt, va_list ap) {
  std::vfprintf(stream, fmt, ap);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(-1);
}
}  // namespace

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdie(stderr, fmt, ap);
}

void die_stdout(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdie(stdout, fmt, ap);
}
