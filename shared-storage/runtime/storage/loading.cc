// The main image of a worker: the choice of the newest installed image pair,
// the mapping of its dump or the restore of its ".rules" file under the shared
// lock, and the publication of the root record, its five slot references and
// the tenant's whitelist. Which mode serves and when a copy is loaded or
// released is decided above this unit (runtime/rules/).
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

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "runtime/expr/runner.h"
#include "runtime/storage/current_path.h"
#include "runtime/storage/file_probe.h"
#include "runtime/storage/image_check.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/rebind.h"
#include "runtime/storage/region_root.h"
#include "runtime/storage/script_rules.h"
#include "runtime/storage/whitelist.h"

using ovra_internal::LoadFailure;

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

// False while the loaded image's structures are not yet checked (a mapped
// dump before its first use); true otherwise, also when nothing is loaded.
bool g_checked = true;
// The whitelist file the published root record holds ("" for none): the
// fallback of a damaged dump at its first use reads the same file.
char g_wl_path[kDbPathCapacity];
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

// Modification time at full resolution; false when the status cannot be read
// (the file does not "exist"). Links are followed. An install within the same
// second as the file it replaces is still newer.
bool mtime_of(const char* path, struct timespec* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *out = st.st_mtim;
  return true;
}

bool not_older(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

// False when the mapped dump `image` (its root record checked) was made from
// another build than the ".rules" file at `file`, told without reading that
// file whole: the image length, the build counts of the region header (bytes
// 0-15 and 32-55: all but its two addresses) and the rule-set signature of
// the root record must agree. A ".rules" file that cannot be read as an image
// file says nothing against the dump: the dump then serves as before (its
// file is tried only when the dump fails), rather than no rules at all.
bool dump_matches_file(const char* file, void* image) {
  const auto* base = static_cast<const unsigned char*>(image);
  uint64_t length;
  std::memcpy(&length, base + offsetof(RegionHeader, region_size), sizeof length);
  const auto* root = static_cast<const unsigned char*>(image_root(image));
  if (root == nullptr) return true;  // refused by the root check that follows
  const ImageRange ranges[] = {
      {0, offsetof(RegionHeader, next_elem)},
      {offsetof(RegionHeader, requested_bytes), sizeof(RegionHeader) - offsetof(RegionHeader, requested_bytes)},
      {static_cast<uint64_t>(root - base) + offsetof(GlobalData, signs), sizeof(int64_t)},
  };
  return brp_image_file_agrees(file, kImageKey, image, length, ranges, sizeof ranges / sizeof ranges[0]) != 0;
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

int32_t image_restore_locked(const char* path, RestoredImage* out) {
  *out = RestoredImage{};
  const int fd = ::open(opts_path::lock_file(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return OVRA_RESTORE_NO_LOCK_FILE;
  struct stat st;
  // Only a regular file is a lock file: a FIFO or device in its place is none.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return OVRA_RESTORE_NO_LOCK_FILE;
  }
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
  out->image = brp_restore_dump(path, kImageKey);
  out->release = std::free;
  lk.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &lk);
  ::close(fd);
  return OVRA_RESTORE_ATTEMPTED;
}

void image_discard(RestoredImage* r) {
  if (r->image != nullptr) r->release(r->image);
  *r = RestoredImage{};
}

int32_t image_restore_file(const char* path, RestoredImage* out, LoadFailure* why) {
  *out = RestoredImage{};
  // Only what the file is, before the lock: its content may be rewritten in
  // place under the lock until then.
  int32_t found;
  uint64_t size;
  const int fd = ovra_internal::open_regular(path, &found, &size);
  if (fd < 0) {
    why->set(found, path);
    return OVRA_COPY_NO_IMAGE;
  }
  ::close(fd);
  return image_restore_reported(path, out, why);
}

int32_t image_restore_reported(const char* path, RestoredImage* out, LoadFailure* why) {
  const int32_t rc = image_restore_locked(path, out);
  if (rc == OVRA_RESTORE_NO_LOCK_FILE) {
    why->set(OVRA_LOAD_NO_LOCK_FILE, opts_path::lock_file());
    return OVRA_COPY_NO_LOCK_FILE;
  }
  if (rc == OVRA_RESTORE_LOCK_FAILED) {
    why->set(OVRA_LOAD_LOCK_FAILED, opts_path::lock_file());
    return OVRA_COPY_LOCK_FAILED;
  }
  if (out->image == nullptr) {
    const int32_t found = ovra_internal::probe_regular(path);
    why->set(found != OVRA_LOAD_OK ? found : OVRA_LOAD_DAMAGED, path);
    return OVRA_COPY_NO_IMAGE;
  }
  return OVRA_COPY_OK;
}

bool image_restore_newest(RestoredImage* out, bool check_dump, LoadFailure* why) {
  LoadFailure ignored;
  if (why == nullptr) why = &ignored;
  *out = RestoredImage{};
  const char* s_file = opts_path::sig_rules();
  const char* m_file = opts_path::main_rules();
  struct timespec s_time {};
  struct timespec m_time {};
  const bool s_exists = mtime_of(s_file, &s_time);
  const bool m_exists = mtime_of(m_file, &m_time);
  if (!s_exists && !m_exists) {
    const int32_t found = ovra_internal::probe_regular(m_file);
    why->set(found != OVRA_LOAD_OK ? found : OVRA_LOAD_NOT_FOUND, m_file);
    return false;
  }

  const bool use_s = s_exists && (!m_exists || not_older(s_time, m_time));
  const char* file = use_s ? s_file : m_file;
  const char* dump = use_s ? opts_path::sig_rules_dump() : opts_path::main_rules_dump();
  // The fixed paths are far shorter than the buffer.
  ovra_internal::set_current_db_path(file);

  // Statuses again: the files may have been replaced since the choice.
  struct timespec dump_time {};
  struct timespec file_time {};
  const bool dump_exists = mtime_of(dump, &dump_time);
  const bool file_exists = mtime_of(file, &file_time);
  if (dump_exists && file_exists && not_older(dump_time, file_time)) {
    OvraImageRelease release = std::free;
    // The dumper opens without blocking and maps regular files only.
    void* image = brp_restore_mmap_dump(dump, &release);
    // A damaged dump is only a cache of the file: the file is tried instead.
    if (image != nullptr &&
        (check_dump ? ovra_internal::check_main_image(image)
                    : ovra_internal::check_main_root(image)) == ovra_internal::ImageCheck::kDamaged) {
      release(image);
      image = nullptr;
    }
    // A dump is used only with the ".rules" file it was made from.
    if (image != nullptr && !dump_matches_file(file, image)) {
      release(image);
      image = nullptr;
    }
    if (image != nullptr) {
      out->image = image;
      out->release = release;
      out->mapped = true;
      return true;
    }
  }
  // A dump without its ".rules" file is never used.
  if (!file_exists) {
    why->set(OVRA_LOAD_NOT_FOUND, file);
    return false;
  }
  return image_restore_file(file, out, why) == OVRA_COPY_OK;
}

// The region returned is the caller's alone: it is not recorded as the loaded
// image, so a host that releases it and then calls ovra_free_global_copy()
// does not release it twice. ovra_make_global_copy() records it itself.
extern "C" void* ovra_restore_from_options(OvraImageRelease* release) {
  // The region goes to the caller, who may walk it at once: checked now.
  RestoredImage r;
  if (!image_restore_newest(&r, true, nullptr)) return nullptr;
  *release = r.release;
  return r.image;
}

// ---- the published image --------------------------------------------------------------------

namespace {

// Releases the main image with its root record, whitelist and slot
// references.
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

void read_whitelist(const char* wl_path) {
  if (wl_path != g_wl_path) {
    const size_t n = wl_path != nullptr ? strnlen(wl_path, sizeof g_wl_path - 1) : 0;
    if (n > 0) std::memcpy(g_wl_path, wl_path, n);
    g_wl_path[n] = '\0';
  }
  // The slot is all zero in a built image; it becomes an empty heap map.
  std::memset(&g_root->rules_whitelist, 0, sizeof g_root->rules_whitelist);
  if (g_wl_path[0] != '\0') ovra_read_whitelist_from_file(&g_root->rules_whitelist, g_wl_path);
  wl_publish_root_map(&g_root->rules_whitelist);
}

// Publishes g_image (null: nothing could be restored) as the loaded copy:
// root record, slot references and the tenant's whitelist. With `lazy` (a
// mapped dump) only the root record is checked now, the rest at first use;
// otherwise everything is checked now, unless `checked` says the caller did.
// `wl_path` is the whitelist file (null: none).
// Returns an OVRA_COPY_ status; on failure the caller releases what is left.
int32_t publish_image(bool lazy, bool checked, const char* wl_path) {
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
    const ovra_internal::ImageCheck found =
        checked ? ovra_internal::ImageCheck::kSound : ovra_internal::check_main_image(g_image);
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
  read_whitelist(wl_path);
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
  RestoredImage r;
  if (image_restore_locked(ovra_internal::current_db_path(), &r) == OVRA_RESTORE_ATTEMPTED &&
      r.image != nullptr) {
    g_image = r.image;
    g_release = r.release;
    if (publish_image(false, false, g_wl_path) == OVRA_COPY_OK) return;
  }
  release_main_image();
}

}  // namespace

void image_adopt(RestoredImage* r) {
  // One that was loaded before (with the root record pointing into it) would
  // otherwise be overwritten and leak.
  if (g_root != nullptr || g_image != nullptr) release_main_image();
  g_image = r->image;
  g_release = r->release;
  *r = RestoredImage{};
}

int32_t image_publish(ImageCheckMode mode, const char* wl_path) {
  if (mode == ImageCheckMode::kDone) {
    // Checked whole by the caller: only the root record is taken again.
    if (g_image == nullptr || ovra_internal::check_main_root(g_image) != ovra_internal::ImageCheck::kSound ||
        image_root(g_image) == nullptr) {
      release_main_image();
      return OVRA_COPY_NO_IMAGE;
    }
  }
  const int32_t rc = publish_image(mode == ImageCheckMode::kAtFirstUse, mode == ImageCheckMode::kDone, wl_path);
  if (rc != OVRA_COPY_OK) release_main_image();
  return rc;
}

void image_publish_empty_root(const char* wl_path) {
  if (g_root != nullptr || g_image != nullptr) release_main_image();
  std::memset(static_cast<void*>(&g_empty_root), 0, sizeof g_empty_root);
  g_root = &g_empty_root;
  ++g_generation;
  clear_slot_references();
  read_whitelist(wl_path);
}

void image_release() { release_main_image(); }

bool image_whitelist_usable(const char* path, LoadFailure* why) {
  if (path == nullptr || path[0] == '\0') return true;
  const int32_t found = ovra_internal::probe_regular(path);
  // No file, or an empty one, is a whitelist without entries.
  if (found == OVRA_LOAD_OK || found == OVRA_LOAD_NOT_FOUND || found == OVRA_LOAD_EMPTY) return true;
  why->set(found, path);
  return false;
}

bool image_in_use() { return g_root != nullptr || g_image != nullptr; }

int64_t image_signature() { return g_root != nullptr ? g_root->signs : 0; }

uint64_t global_copy_generation() { return g_generation; }

extern "C" GlobalData* ovra_get_global_data(void) {
  ensure_checked();
  return g_root;
}
