// Reading the markers file: its identity (what a change of the file changes),
// the guarded read and the parser. The ovra_db_markers_ file calls (file_id,
// read, same_file, parse) are declared in ovra.h.
#pragma once

#include "runtime/include/ovra_ext.h"

// Fills *id from a no-follow stat of path. Returns 0, or the errno value.
int markers_lstat(const char* path, MarkersFileId* id);
