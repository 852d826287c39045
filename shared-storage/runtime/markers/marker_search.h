// Internal side of the marker search. The public search calls
// (ovra_sql_find_marker, ovra_sql_has_marker, ovra_ci_find,
// ovra_db_markers_reference_find, ovra_sql_capture_window) are in ovra.h.
#pragma once

#include <cstddef>

#include "runtime/include/ovra_ext.h"

// Searches text with a finalized set (the kernel of ovra_sql_find_marker).
int markers_find_in_set(const MarkerSet* set, const char* text, size_t length, MarkerMatch* match);

// Caps the search kernel (for tests and comparisons): 0 scalar, 1 up to AVX2,
// 2 up to the AVX-512 block scan at every length, kMarkersScanBest (the
// default) the best the processor offers, which for texts of at most 256
// bytes is the short AVX-512 scan. All kernels give the same answers.
constexpr int kMarkersScanBest = 3;
void markers_cap_scan(int level);
