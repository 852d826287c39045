// Internal side of the database write markers, for the runtime and its tests:
// the headers of the markers units, and observers of the reload. The public
// ovra_db_markers_ and ovra_sql_ marker functions are in ovra.h.
#pragma once

#include <cstddef>

#include "runtime/include/ovra_ext.h"
#include "runtime/markers/marker_publish.h"
#include "runtime/markers/marker_search.h"
#include "runtime/markers/marker_set.h"
#include "runtime/markers/markers_file.h"

// Markers files opened by reloads since the process started (for tests).
size_t markers_file_reads();
