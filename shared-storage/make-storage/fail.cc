// The tool's failure exits: one message on a stream, then exit status -1.
#include "make-storage/fail.h"

#include <cstdarg>
#include <cstdlib>

namespace {
[[noreturn]] void vdie(FILE* stream, const char* fmt, va_list ap) {
  // Progress text still buffered on stdout goes out first, so that a log that
  // takes both streams shows the message after what led up to it.
  std::fflush(stdout);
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
