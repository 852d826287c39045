// Request context for the host's reports: the server-variable list captured
// from the environment (or "/proc/self/environ"), the prepared buffer of
// request and call data, and the open-read verdict test. The public functions
// are declared in ovra.h; the helpers below have no ovra_ prefix (or a leading
// underscore) and are not exported.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

// Callback of the environment walkers: (entry, its length without the
// terminator, the walker's argument, entry).
using EnvEntryCallback = void (*)(const char* entry, size_t length, void* arg, const char* same);

// The largest file slurp_file() reads; a longer one is a failure. The kernel
// caps a process environment far below this.
inline constexpr size_t kSlurpMaxBytes = 16u << 20;

// The hash of a server-variable name that selects its only candidate; outside
// 0..36 for most names that are not members.
uint32_t _ovra_env_filter_hash(const char* name, size_t length);

// Reads the whole file at `path` into a malloc()ed buffer (*out, released by
// the caller) with one spare byte that holds a NUL. Returns the number of
// bytes read, or -1 (and *out null) when the file cannot be opened or read,
// memory runs out, or it is larger than kSlurpMaxBytes. EINTR is retried.
ssize_t slurp_file(const char* path, char** out);

// Calls `cb` for every NUL-separated entry of the file at `path` in order; a
// final entry without a terminator ends at the end of the data; empty pieces
// are skipped. Returns 0, or -1 when the file cannot be read.
int iter_proc_self_environ(EnvEntryCallback cb, const char* path, void* arg);

// Calls `cb` for every entry of the process environment block.
void iter_environ(EnvEntryCallback cb);
