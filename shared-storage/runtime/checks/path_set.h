// Path lookups in a reverse-ordered set by whole path components: the one
// way every path list of the checks is matched (the excusing sets of the
// target tests and the suspicious-files lists of the rules), so that an entry
// "mini.php" names that file and never "gallery-mini.php".
#pragma once

#include <cstddef>

#include "containers/rev_set.h"

namespace checks {

// True when an entry of `set` equals a whole trailing part of path[0, length)
// that starts at a component boundary (the start of the path, or just after
// or at a "/"). Unlike the plain suffix search, "wp-config.php" does not
// cover "evilwp-config.php".
bool set_holds_trailing_components(const RevOrderedSet* set, const char* path, size_t length);

}  // namespace checks
