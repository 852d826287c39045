// Storage loading and the global copy: which compiled artefact this worker
// process uses, how it is restored (the mmap dump when it is current, else the
// ".rules" file under the shared lock), and the process-wide references to it
// that every other runtime unit reads.
//
// There is one current copy per process. Everything handed out here points
// into the loaded image (or is the image itself) and stays valid until
// ovra_free_global_copy(); a reload is a release followed by a new load. The
// host-facing ovra_ functions are declared in ovra.h; this header adds the
// slot references. Loading calls the whitelist reader and the per-script
// rules; neither of them calls back into loading.
#pragma once

#include <cstdint>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"
#include "runtime/include/ovra_ext.h"

// Size of the current database path buffer, NUL included.
inline constexpr size_t kDbPathCapacity = OVRA_DB_PATH_SIZE;

// ---- slot references ------------------------------------------------------------
// Direct references to five slots of the current root record; all null while
// nothing is loaded (and in database mode). They follow the root record: set
// by a successful load, cleared by ovra_free_global_copy().

StrMap* slot_hooked_funcs();
StrMap* slot_black_urls();
StrMap* slot_writeloggers();
FpIndex* slot_fp_index();
RevOrderedSet* slot_exclude_files();

// The loaded image (a restored region), or null.
void* loaded_image();

// A number that changes whenever a copy is loaded or released.
uint64_t global_copy_generation();
