// The tool's failure convention: one numbered message on standard error (or,
// for the child status reports, standard output), then the process ends with
// exit status -1 (255 to the shell).
#pragma once

#include <cstdio>

// Writes the formatted message to stderr, flushes both streams, ends with -1.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same on standard output.
[[noreturn]] void die_stdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Fuzzing hook: a function that die() and die_stdout() call after writing the
// message, instead of ending the process; it must not return (the YAML fuzz
// target throws, so that one input's failure does not end the fuzzer). Only a
// fuzz target sets it; null (the default) keeps the exit.
using DieHookForFuzzing = void (*)();
void set_die_hook_for_fuzzing(DieHookForFuzzing hook);
