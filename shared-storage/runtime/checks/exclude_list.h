// The exclude list "pd-combined-compiled" as the checks use it (the host's
// calls are ovra_load_exclude_list() and its neighbours in ovra.h).
#pragma once

#include <cstddef>

namespace checks {

// The exclude-list expression (a compiled PCRE block in a heap copy), or null
// when none is loaded or the option is off. Valid until the next load or
// ovra_free_exclude_list().
const void* exclude_list_code();

// Returns -1 without content (or switched off), else 1 when the expression
// hits anywhere in path[0, length), else 0.
int exclude_list_hit(const char* path, size_t length);

}  // namespace checks
