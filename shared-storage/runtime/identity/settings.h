// Runtime settings and request identity: the tenant of the worker, the script
// being executed (plain, normalised and tenant-prefixed), the malware directory, the test-environment switch and the internal
// key=value configuration.
//
// Everything is process-wide state in fixed buffers (tenant 256 bytes, script
// names 4096 bytes), used by one thread at a time. The host-facing ovra_
// functions are declared in ovra.h; this header adds what the other runtime
// units read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

// Size of the tenant buffer; a valid tenant is shorter than this.
inline constexpr size_t kTenantCapacity = 256;
// Size of each script name buffer, NUL included.
inline constexpr size_t kScriptNameCapacity = 4096;
// Size of the line buffer of the internal configuration reader; a longer line
// is handled as several lines.
inline constexpr size_t kConfigLineCapacity = 30000;

// Length of the current script name; 0 when no script is set.
size_t cur_php_fname_len();

// The name reference exactly as the host passed it to ovra_set_cur_php_fname(),
// or null. It identifies the current script (the per-script rules memo uses it
// as its token) and is never dereferenced here.
const char* cur_php_fname_token();

// The path given to ovra_set_malware_directory_config() (not a copy; null when
// unset) and the directory descriptor opened from it (-1 when unset or when
// the open failed).
const char* malware_dir_path();
int malware_dir_fd();
