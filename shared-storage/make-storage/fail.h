// The tool's failure convention: one numbered message on standard error (or,
// for the child status reports, standard output), then the process ends with
// exit status -1 (255 to the shell).
#pragma once

#include <cstdio>

// Writes the formatted message to stderr, flushes both streams, ends with -1.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same on standard output.
[[noreturn]] void die_stdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
