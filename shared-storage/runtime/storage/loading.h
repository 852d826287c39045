// Storage loading and the global copy: which compiled artefact this worker
// process uses, how it is restored (the mmap dump when it is current, else the
// ".rules" file under the shared lock), and the process-wide references to it
// that every other runtime unit reads.
//
// There is one current copy per process. Everything handed out here points
// into the loaded image (or is the image itself) and stays valid until
// ovra_free_global_copy(); a reload is a release followed by a new load. The
// host-facing ovra_ functions are declared in ovra.h; this header adds the
// slot references and the helpers that the per-script rules share.
#pragma once

#include <cstdint>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"
#include "layout/rule.h"
#include "runtime/include/ovra.h"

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

// ---- helpers shared with the per-script rules -----------------------------------------

// Returns pointer number 0 of a restored region, or null when there is none or
// the buffer is not an initialised region (without the allocator's message).
void* image_root(void* region);

// Binds every stored expression of the rule list starting at `first` to
// PCRE's built-in character tables and to host byte order: each rule's own
// expression, its regular-expression matchers (check_buf, file_op_name,
// file_op_content, script_ext) and the records of its own false-positive
// lists. REQUIRES: the list lives in writable memory of this process.
void rebind_rule_list(Rule* first);

// True when a stored compiled expression is in host byte order and bound to
// PCRE's built-in tables already, so that re-binding it would write nothing
// new (and is skipped, keeping the pages of a mapped dump shared).
bool expression_is_bound(const void* code);

namespace ovra_internal {

// Copies `path` (at most kDbPathCapacity - 1 bytes) into the current database
// path that ovra_get_current_db_path() returns.
void set_current_db_path(const char* path);

}  // namespace ovra_internal
