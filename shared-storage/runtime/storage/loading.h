// The main image: which installed image this worker process uses, how it is
// restored (the mmap dump when it is current, else the ".rules" file under the
// shared lock), its publication (root record, slot references, the tenant's
// whitelist), and the process-wide references to it that every other runtime
// unit reads.
//
// There is one published image per process. Everything handed out here points
// into it (or is the image itself) and stays valid until it is released. When
// an image is loaded or released, and which mode serves, is decided by the
// rule state above this unit (runtime/rules/rule_state.h); this unit calls the
// whitelist reader and nothing above it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/file_probe.h"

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

// A number that changes whenever an image (or the empty root record of database
// mode) is published or released, also when the first use of a damaged dump
// replaces it: what other units derive from a copy (the checks' candidate
// lists) is never used with another copy, even one mapped at the same address.
uint64_t global_copy_generation();

// ---- restoring and publishing -----------------------------------------------------------

// A restored region not (yet) published; `release` gives it back.
struct RestoredImage {
  void* image = nullptr;
  OvraImageRelease release = std::free;
  bool mapped = false;  // an mmap dump (else a ".rules" restore on the heap)
};

// Restores the ".rules" file at `path` while the shared lock on the lock file
// is held. Returns an OVRA_RESTORE_ status; out->image is set (possibly null:
// the file could not be restored) only with OVRA_RESTORE_ATTEMPTED.
int32_t image_restore_locked(const char* path, RestoredImage* out);
// Restores the ".rules" file at `path` as image_restore_locked() does, once it
// is a non-empty regular file. Returns OVRA_COPY_OK with out->image set, or
// the OVRA_COPY_ status of the refusal with *why naming the file and reason.
int32_t image_restore_file(const char* path, RestoredImage* out, ovra_internal::LoadFailure* why);
// The restore of image_restore_locked() with its result as an OVRA_COPY_
// status and, on failure, the file and reason in *why (the lock file's
// refusals first, as ovra_restore_dump() reports them).
int32_t image_restore_reported(const char* path, RestoredImage* out, ovra_internal::LoadFailure* why);
// Chooses the newest installed pair (modification times at full resolution),
// records its ".rules" path as the current database path, and restores it:
// its dump when at least as new as the ".rules" file and (with `check_dump`
// its structures, else) its root record sound, else its ".rules" file under
// the lock. Returns false with nothing restored and, when `why` is not null,
// the file and reason in *why. A ".rules" image is not checked here.
bool image_restore_newest(RestoredImage* out, bool check_dump, ovra_internal::LoadFailure* why);
// Gives a region back that was never published.
void image_discard(RestoredImage* r);

// Makes the region the loaded image (released first: the image published
// before), without publishing its root record. Takes ownership; *r is emptied.
void image_adopt(RestoredImage* r);
// When the structures of a published image are checked.
enum class ImageCheckMode {
  kNow,         // at publication
  kAtFirstUse,  // a mapped dump: at the first use of the rules
  kDone,        // the caller checked the whole image (check_main_image)
};
// Publishes the loaded image: root record check, slot references, and the
// whitelist read from `wl_path` (null or "": none), its structures checked as
// `mode` says. Returns an OVRA_COPY_ status; on failure the image is released.
int32_t image_publish(ImageCheckMode mode, const char* wl_path);
// Database mode: an empty root record without image, holding only the
// whitelist read from `wl_path` (releases the image published before).
void image_publish_empty_root(const char* wl_path);
// Releases the published image, root record, whitelist and slot references.
void image_release();
// False (with *why) when the whitelist file at `wl_path` is installed but
// cannot be read: not a regular file, unreadable. No file, or an empty one,
// is a whitelist without entries.
bool image_whitelist_usable(const char* wl_path, ovra_internal::LoadFailure* why);
// True while an image or root record is loaded.
bool image_in_use();
// The "signs" value of the published root record, or 0.
int64_t image_signature();
