// The root record of an image and the pipeline that fills it from the rule
// sources in the current directory.
#pragma once

#include "allocator/region.h"
#include "layout/global_data.h"

// Runs every source reader in its fixed order and fills the slots of `root`,
// which is already allocated zero-filled in `region`. Later readers depend on
// earlier ones (the "danger" and parameter readers change hook codes that
// "preffix" created; rules look up false-positive rules read before them).
// Every reader that meets an error ends the process with its numbered message;
// a missing line list leaves its slot empty. `suspicious_files` is not read
// here: rules read their own suspicious-file lists.
void fill_params_list_full(const char* rce_patterns, const char* suspicious_files,
                           const char* black_urls, const char* params_patterns,
                           const char* rules_yaml, const char* exclude_files, Region* region,
                           GlobalData* root);

// One build of the storage from the sources in the current directory, as
// mkbin makes it: the root record as the first chunk of `region`, registered as
// pointer number 0, then fill_params_list_full with the fixed source names.
// Returns the root record, or null when it does not fit (nothing else is done
// then).
GlobalData* build_storage(Region* region);
