// Storage loading and the global copy. A worker chooses the newest installed
// image pair, maps its dump or restores its ".rules" file under the shared
// lock, publishes the root record and five slot references, re-binds the
// stored expressions, and loads the whitelist and the per-script rule list.
//
// A mapped dump is published after a check of its root record only; the
// structures it holds are checked at their first use (see ensure_checked), so
// that a load costs the same whatever the image's size, and a worker that
// never judges a call never touches the image's pages. A ".rules" file is read
// whole anyway and is checked at once.
//
// All state is process-wide and used by one thread at a time. The restored
// image is writable memory of this process (a heap block, or a private
// copy-on-write mapping of the dump): the loader writes the whitelist map into
// the root record and PCRE writes into every stored expression it re-binds.
#include "runtime/storage/loading.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "runtime/database/bound.h"
#include "runtime/database/database.h"
#include "runtime/expr/runner.h"
#include "runtime/storage/current_path.h"
#include "runtime/storage/image_check.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/rebind.h"
#include "runtime/storage/region_root.h"
#include "runtime/storage/script_rules.h"
#include "runtime/storage/whitelist.h"

static_assert(sizeof(GlobalCopyOptions) == 16);
// ovra_make_global_copy() returns the refusals of the restore as they are.
static_assert(OVRA_RESTORE_NO_LOCK_FILE == OVRA_COPY_NO_LOCK_FILE);
static_assert(OVRA_RESTORE_LOCK_FAILED == OVRA_COPY_LOCK_FAILED);

namespace {

// ---- loader state -------------------------------------------------------------------

void* g_image;                          // the loaded image, or null
OvraImageRelease g_release = std::free;  // how g_image is given back
GlobalData* g_root;                     // pointer number 0 of g_image, or null

StrMap* g_hooked_funcs;
// Changes with every load and release, so that what other units derive from a
// copy (the checks' candidate lists) is never used with another copy, even
// one mapped at the same address.
uint64_t g_generation;
StrMap* g_black_urls;
StrMap* g_writeloggers;
FpIndex* g_fp_index;
RevOrderedSet* g_exclude_files;

int32_t g_db_version;

// False while the loaded image's structures are not yet checked (a mapped
// dump before its first use); true otherwise, also when nothing is loaded.
bool g_checked = true;
// The root record of database mode: no image behind it, only its whitelist
// map is ever filled.
GlobalData g_empty_root;

void clear_slot_references() {
  g_hooked_funcs = nullptr;
  g_black_urls = nullptr;
  g_writeloggers = nullptr;
  g_fp_index = nullptr;
  g_exclude_files = nullptr;
}

bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Modification time in whole seconds; false when the status cannot be read
// (the file does not "exist"). Links are followed.
bool mtime_of(const char* path, time_t* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *out = st.st_mtime;
  return true;
}

void ensure_checked();

}  // namespace

// ---- internal interface ------------------------------------------------------------------

// Every way to reach the loaded image goes through ensure_checked(): nothing
// of a mapped dump is followed before its structures passed the check.
StrMap* slot_hooked_funcs() {
  ensure_checked();
  return g_hooked_funcs;
}
StrMap* slot_black_urls() {
  ensure_checked();
  return g_black_urls;
}
StrMap* slot_writeloggers() {
  ensure_checked();
  return g_writeloggers;
}
FpIndex* slot_fp_index() {
  ensure_checked();
  return g_fp_index;
}
RevOrderedSet* slot_exclude_files() {
  ensure_checked();
  return g_exclude_files;
}
void* loaded_image() {
  ensure_checked();
  return g_image;
}

// ---- restore -------------------------------------------------------------------------------

namespace {

// Restores the ".rules" file at `path` into *out (null when it cannot be
// restored) while the shared lock on the lock file is held. Returns an
// OVRA_RESTORE_ status; *out is set only with OVRA_RESTORE_ATTEMPTED.
int32_t restore_under_lock(const char* path, void** out) {
  const int fd = ::open(opts_path::lock_file(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OVRA_RESTORE_NO_LOCK_FILE;
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // the whole file
  int rc;
  // A signal that interrupts the wait is not a refusal: keep waiting.
  do {
    rc = ::fcntl(fd, F_SETLKW, &lk);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    ::close(fd);
    return OVRA_RESTORE_LOCK_FAILED;
  }
  *out = brp_restore_dump(path, kImageKey);
  lk.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &lk);
  ::close(fd);
  return OVRA_RESTORE_ATTEMPTED;
}

}  // namespace

extern "C" int32_t ovra_restore_dump(const char* path, int /*key*/) {
  void* image = nullptr;
  const int32_t rc = restore_under_lock(path, &image);
  if (rc != OVRA_RESTORE_ATTEMPTED) return rc;
  // The region becomes the loaded image. One that was loaded before (with the
  // root record pointing into it) would otherwise be overwritten and leak.
  if (g_root != nullptr || g_image != nullptr) ovra_free_global_copy();
  g_image = image;
  g_release = std::free;
  return OVRA_RESTORE_ATTEMPTED;
}

// The region returned is the caller's alone: it is not recorded as the loaded
// image, so a host that releases it and then calls ovra_free_global_copy()
// does not release it twice. ovra_make_global_copy() records it itself.
namespace {

// Chooses the newest pair and restores it (see ovra_restore_from_options).
// A mapped dump is checked here only when `check_dump` is set; *mapped tells
// whether the result is the dump.
void* restore_newest(OvraImageRelease* release, bool check_dump, bool* mapped) {
  *mapped = false;
  const char* s_file = opts_path::sig_rules();
  const char* m_file = opts_path::main_rules();
  time_t s_time = 0;
  time_t m_time = 0;
  const bool s_exists = mtime_of(s_file, &s_time);
  const bool m_exists = mtime_of(m_file, &m_time);
  if (!s_exists && !m_exists) return nullptr;

  const bool use_s = s_exists && (!m_exists || s_time >= m_time);
  const char* file = use_s ? s_file : m_file;
  const char* dump = use_s ? opts_path::sig_rules_dump() : opts_path::main_rules_dump();
  // The fixed paths are far shorter than the buffer.
  ovra_internal::set_current_db_path(file);

  // Statuses again: the files may have been replaced since the choice.
  time_t dump_time = 0;
  time_t file_time = 0;
  const bool dump_exists = mtime_of(dump, &dump_time);
  const bool file_exists = mtime_of(file, &file_time);
  if (dump_exists && file_exists && dump_time >= file_time) {
    void* image = brp_restore_mmap_dump(dump, release);
    // A damaged dump is only a cache of the file: the file is tried instead.
    if (image != nullptr &&
        (check_dump ? ovra_internal::check_main_image(image)
                    : ovra_internal::check_main_root(image)) == ovra_internal::ImageCheck::kDamaged) {
      (*release)(image);
      image = nullptr;
    }
    if (image != nullptr) {
      *mapped = true;
      return image;
    }
  }
  // A dump without its ".rules" file is never used.
  if (!file_exists) return nullptr;
  void* image = nullptr;
  if (restore_under_lock(file, &image) != OVRA_RESTORE_ATTEMPTED) return nullptr;
  *release = std::free;
  return image;
}

}  // namespace

extern "C" void* ovra_restore_from_options(OvraImageRelease* release) {
  // The region goes to the caller, who may walk it at once: checked now.
  bool mapped = false;
  return restore_newest(release, true, &mapped);
}

// ---- the global copy ------------------------------------------------------------------------

namespace {

// Releases the main image with its root record, whitelist and slot
// references; the per-script rules stay.
void release_main_image() {
  ++g_generation;
  g_checked = true;
  if (g_root != nullptr) {
    wl_publish_root_map(nullptr);
    ovra_free_rules_whitelist(&g_root->rules_whitelist);
    if (!all_zero(&g_root->rules_whitelist, sizeof g_root->rules_whitelist)) {
      map_deinit_(&g_root->rules_whitelist);
    }
    std::memset(static_cast<void*>(g_root), 0, sizeof *g_root);
    g_root = nullptr;
    clear_slot_references();
  }
  if (g_image != nullptr) {
    g_release(g_image);
    g_image = nullptr;
  }
  // A later image may put other expressions at the same addresses.
  ovra_internal::expr_memo_reset();
}

// The structures of an image are checked (image_check.h): every list, map,
// set and record the runtime walks, and each stored expression's header.
// Returns false when they are unsound. The expression bodies stay trusted:
// PCRE cannot validate a compiled block short of compiling the pattern again,
// which the runtime never does; a changed body in a dump is caught by the
// dump's CRC in the tool's test commands, not here.
bool check_structures() {
  if (ovra_internal::check_main_image(g_image) != ovra_internal::ImageCheck::kSound) return false;
  // The rules' expressions are bound at their first run (checks/inputs.cc),
  // not here: only the remote-code patterns are bound with the image.
  rebind_rce_patterns(g_root);
  return true;
}

// Publishes g_image (null: nothing could be restored) as the loaded copy:
// root record, slot references and the tenant's whitelist. With `lazy` (a
// mapped dump) only the root record is checked now, the rest at first use;
// otherwise everything is checked now. `tenant` selects the whitelist file.
// Returns an OVRA_COPY_ status; on failure the caller releases what is left.
int32_t publish_image(bool lazy, const char* tenant) {
  if (g_image == nullptr) return OVRA_COPY_NO_IMAGE;
  switch (ovra_internal::check_main_root(g_image)) {
    case ovra_internal::ImageCheck::kSound:
      break;
    case ovra_internal::ImageCheck::kNoRoot:
      return OVRA_COPY_NO_ROOT;
    case ovra_internal::ImageCheck::kDamaged:
      return OVRA_COPY_NO_IMAGE;
  }
  g_root = static_cast<GlobalData*>(image_root(g_image));
  ++g_generation;
  if (g_root == nullptr) return OVRA_COPY_NO_ROOT;
  if (!lazy) {
    const ovra_internal::ImageCheck found = ovra_internal::check_main_image(g_image);
    if (found != ovra_internal::ImageCheck::kSound) {
      g_root = nullptr;
      return found == ovra_internal::ImageCheck::kNoRoot ? OVRA_COPY_NO_ROOT : OVRA_COPY_NO_IMAGE;
    }
    rebind_rce_patterns(g_root);
  }
  g_checked = !lazy;

  g_hooked_funcs = &g_root->hooked_funcs;
  g_black_urls = &g_root->black_urls;
  g_writeloggers = &g_root->writeloggers;
  g_fp_index = &g_root->fp_index;
  g_exclude_files = &g_root->exclude_files;

  // The slot is all zero in a built image; it becomes an empty heap map.
  std::memset(&g_root->rules_whitelist, 0, sizeof g_root->rules_whitelist);
  char wl_path[kDbPathCapacity];
  ovra_read_whitelist_from_file(&g_root->rules_whitelist,
                                ovra_whitelist_path(wl_path, sizeof wl_path, tenant));
  wl_publish_root_map(&g_root->rules_whitelist);
  return OVRA_COPY_OK;
}

// The first use of a mapped dump checks its structures. A damaged dump gives
// way to the ".rules" file of its pair, restored and checked as a load would;
// when that fails too, nothing stays loaded and every user finds no image.
void ensure_checked() {
  if (g_checked) return;
  g_checked = true;
  if (check_structures()) return;
  release_main_image();
  void* image = nullptr;
  if (restore_under_lock(ovra_internal::current_db_path(), &image) == OVRA_RESTORE_ATTEMPTED &&
      image != nullptr) {
    g_image = image;
    g_release = std::free;
    if (publish_image(false, ovra_get_cur_tenant()) == OVRA_COPY_OK) return;
  }
  release_main_image();
}

}  // namespace

extern "C" int32_t ovra_make_global_copy(const GlobalCopyOptions* options) {
  const char* rules_path = options != nullptr ? options->rules_path : nullptr;
  const char* tenant = options != nullptr ? options->tenant : nullptr;

  // One copy per process: a copy the host did not release would otherwise be
  // overwritten and leak, with its whitelist still referring to the buffer
  // that the new whitelist is read into.
  if (g_root != nullptr || g_image != nullptr) ovra_free_global_copy();

  ovra_set_tenant(tenant);
  g_db_version = 0;
  bool lazy = false;
  // A database bound to an image is opened once that image is loaded.
  const char* bound_db = nullptr;

  if (rules_path != nullptr) {
    const int32_t rc = ovra_restore_dump(rules_path, kImageKey);
    if (rc != OVRA_RESTORE_ATTEMPTED) return rc;
  } else {
    // A database bound to an image only accelerates that image: the image is
    // loaded as ever and the database is opened for it below.
    const char* chosen = ovra_internal::db_chosen_path();
    if (ovra_internal::is_bound_database(chosen)) {
      bound_db = chosen;
      ovra_internal::db_set_status(OVRA_DB_NO_IMAGE);
    } else if (ovra_pd_database_init() == 1) {
      // Database mode: a mapped and checked ".rules.v2" of its own rules
      // stands in for the image. A refused file leaves its status for the
      // host and image mode in force.
      g_db_version = 1;
      std::memset(static_cast<void*>(&g_empty_root), 0, sizeof g_empty_root);
      g_root = &g_empty_root;
      clear_slot_references();
      char wl_path[kDbPathCapacity];
      ovra_read_whitelist_from_file(&g_root->rules_whitelist,
                                    ovra_whitelist_path(wl_path, sizeof wl_path, tenant));
      wl_publish_root_map(&g_root->rules_whitelist);
      ovra_load_script_rules();
      return OVRA_COPY_OK;
    }
    bool mapped = false;
    g_image = restore_newest(&g_release, false, &mapped);
    lazy = mapped;
  }

  const int32_t rc = publish_image(lazy, tenant);
  if (rc != OVRA_COPY_OK) {
    ovra_free_global_copy();
    if (bound_db != nullptr) ovra_internal::db_set_status(OVRA_DB_NO_IMAGE);
    return rc;
  }
  ovra_load_script_rules();
  if (bound_db != nullptr) {
    ovra_internal::db_set_status(
        ovra_internal::bound_open_for_image(bound_db, ovra_internal::current_db_path(), g_root->signs));
  }
  return OVRA_COPY_OK;
}

uint64_t global_copy_generation() { return g_generation; }

extern "C" void ovra_free_global_copy(void) {
  ovra_internal::bound_close();
  release_main_image();
  ovra_free_script_rules();
  ovra_pd_database_deinit();
}


// ---- queries ----------------------------------------------------------------------------------


extern "C" int64_t ovra_get_current_db_sig(void) {
  if (const db_layout::DbHeader* h = db_header()) {
    int32_t sig;
    std::memcpy(&sig, &h->signature, sizeof sig);
    return sig;
  }
  return g_root != nullptr ? g_root->signs : 0;
}

extern "C" void ovra_set_database_version(int32_t version) { g_db_version = version; }
extern "C" int32_t ovra_get_database_version(void) { return g_db_version; }
extern "C" GlobalData* ovra_get_global_data(void) {
  ensure_checked();
  return g_root;
}
