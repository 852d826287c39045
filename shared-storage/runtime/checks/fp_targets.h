// Internal side of the false-positive and target tests: the component-wise
// suffix lookup of the excusing sets and the bounded read of a
// false-positive index. The host-facing functions are declared in ovra.h.
#pragma once

#include <cstddef>

#include "containers/rev_set.h"
#include "layout/rule.h"

namespace checks {

// True when an entry of `set` equals a whole trailing part of path[0, length)
// that starts at a component boundary (the start of the path, or just after
// or at a "/"). Unlike the plain suffix search, "wp-config.php" does not
// cover "evilwp-config.php".
bool set_holds_trailing_components(const RevOrderedSet* set, const char* path, size_t length);

// The list of index slot `i`, or null when i is negative or not below both
// the index's count and the number of its keys, or the index has no lists.
const Rule* fp_list_at(const FpIndex* index, int i);

}  // namespace checks
