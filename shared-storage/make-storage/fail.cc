// The tool's failure exits: one message on a stream, then exit status -1.
#include "make-storage/fail.h"

#include <cstdarg>
#include <cstdlib>

namespace {
DieHookForFuzzing g_die_hook = nullptr;

[[noreturn]] void vdie(FILE* stream, const char* fmt, va_list ap) {
  // Progress text still buffered on stdout goes out first, so that a log that
  // takes both streams shows the message after what led up to it.
  std::fflush(stdout);
  std::vfprintf(stream, fmt, ap);
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_die_hook != nullptr) g_die_hook();
  std::exit(-1);
}
}  // namespace

void set_die_hook_for_fuzzing(DieHookForFuzzing hook) { g_die_hook = hook; }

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
