// Internal side of the false-positive and target tests: the bounded read of a
// false-positive index. The host-facing functions are declared in ovra.h.
#pragma once

#include <cstddef>

#include "layout/rule.h"

namespace checks {

// The list of index slot `i`, or null when i is negative or not below both
// the index's count and the number of its keys, or the index has no lists.
const Rule* fp_list_at(const FpIndex* index, int i);

}  // namespace checks
