// Diagnostics that never influence a verdict: the per-process debug log and
// the parameter printers, the logger log mode, the dictionary printers, the
// timing counters with request and connection statistics. Public functions are
// declared in ovra.h; this header adds the internal pieces tests and
// benchmarks need.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

// The message buffer of the debug log: longer messages are cut.
inline constexpr size_t kDebugMessageSize = 16000;

// Result of the system stat() call on path.
int stat_wrap(const char* path, struct stat* st);

namespace ovra_internal {

// Number of clock reads the counters have made in this process (each
// ovra_rdtsc() call and every timing the counters take). Lets tests prove that inactive counting reads none.
uint64_t counter_clock_reads();

// The name of the debug log of base for this process ("%s.%d"), into out.
// Returns false when it does not fit in size bytes.
bool debug_log_name(const char* base, char* out, size_t size);

}  // namespace ovra_internal
