// Building blocks of mksbins (mksbins.cc): the file names of the per-script
// rule files and the fill steps of the two kinds of image it writes. Each fill
// step runs identically in the sizing arena and in both builds, so that the
// sizing pass measures exactly what the builds need and the two builds differ
// only in their stored addresses.
#pragma once

#include <cstddef>
#include <string>

#include "allocator/region.h"
#include "containers/strmap.h"
#include "layout/rule.h"

// "autorules." followed by 64 hexadecimal digits.
inline constexpr size_t kScriptBaseNameLength = 74;

// Returns the base name of a script's rule file: "autorules." and the
// lowercase hexadecimal SHA-256 of the script name's bytes including its NUL.
// Depends only on the script name.
std::string script_base_name(const char* script);

// Fills the script list map `header` (a zero-filled region StrMap header that
// is the first chunk of `region`): for every entry of the heap map
// `base_names` (script name -> heap char* base name), in its iteration order,
// a region copy of the base name is stored under the script name as an 8-byte
// address; then pointer number 0 of `region` is set to `header`.
// Returns false when a copy, a map entry or the pointers table does not fit;
// the region then holds an incomplete list and must not be written.
bool fill_script_list(Region* region, StrMap* header, StrMap* base_names);

// Copies the heap rule list starting at `head` (most recent rule first, as
// make_detectors hands it out) into `region` with copy_rule mode 0, links the
// copies through `next` in the reverse order, i.e. rules-file order, and sets
// pointer number 0 of `region` to the first copy.
// Returns false when a copy or the pointers table does not fit.
bool fill_rule_file(Region* region, const Rule* head);
