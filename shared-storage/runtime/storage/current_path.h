// The current database path: the path of the file the loader chose last (the
// ".rules" file of an image pair, or a ".rules.v2" database), returned by
// ovra_get_current_db_path(). Both the image loader and the database loader
// write it, so it belongs to neither.
#pragma once

#include <cstddef>

#include "runtime/include/ovra_ext.h"

namespace ovra_internal {

// Copies `path` (at most OVRA_DB_PATH_SIZE - 1 bytes) into the current
// database path.
void set_current_db_path(const char* path);

// The buffer: OVRA_DB_PATH_SIZE bytes, NUL-terminated, "" before the first
// choice. Static; valid for the life of the process.
const char* current_db_path();

}  // namespace ovra_internal
