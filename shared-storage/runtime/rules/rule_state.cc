// The rule state: mode choice, loading, reloading and release of the global
// copy, what the last load could not use, and the database's hook points in
// the check chain (see rule_state.h).
#include "runtime/rules/rule_state.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dumper/image.h"
#include "runtime/checks/hooks.h"
#include "runtime/database/bound.h"
#include "runtime/database/database.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/current_path.h"
#include "runtime/storage/file_probe.h"
#include "runtime/storage/image_check.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/script_rules.h"

static_assert(sizeof(GlobalCopyOptions) == 16);
// ovra_make_global_copy() returns the refusals of the restore as they are.
static_assert(OVRA_RESTORE_NO_LOCK_FILE == OVRA_COPY_NO_LOCK_FILE);
static_assert(OVRA_RESTORE_LOCK_FAILED == OVRA_COPY_LOCK_FAILED);

using ovra_internal::LoadFailure;

namespace {

int32_t g_db_version;

// What the last load or reload could not use (reason OVRA_LOAD_OK after a
// whole load), when the copy in force was loaded and from which file, and
// since when a failed reload keeps it (0: no failure since).
LoadFailure g_failure;
time_t g_loaded_at;
char g_loaded_from[OVRA_DB_PATH_SIZE];
time_t g_failing_since;
char g_state[3 * OVRA_DB_PATH_SIZE];

// The database answers the chain's hooks itself while nothing is mapped ("not
// handled"), so they are installed once, before any host call: the chain then
// reaches the database without either of them naming the other.
[[maybe_unused]] const bool g_hooks_installed = [] {
  checks::set_database_hooks({ovra_pd_database_check_rinit, ovra_pd_database_func_foreach,
                              nullptr, db_mapped});
  return true;
}();

// The selection of the database bound to the image in force, as the check
// chain takes it.
bool select_through_bound(const char* function_name, const char* subject, uint64_t length,
                          checks::RuleSelection* out) {
  ovra_internal::BoundSelection s;
  if (!ovra_internal::bound_select(function_name, subject, length, &s)) return false;
  *out = checks::RuleSelection{s.run, s.exact, s.bits};
  return true;
}

void close_bound() {
  checks::set_selection_hook(nullptr);
  ovra_internal::bound_close();
}

// The installed database when it is one bound to an image (it then only
// narrows the image's walk and is opened once that image is in force), else
// null.
const char* bound_database_installed() {
  const char* chosen = ovra_internal::db_chosen_path();
  return ovra_internal::is_bound_database(chosen) ? chosen : nullptr;
}

// Opens the bound database at `db_path` for the image just put in force (null:
// none is installed); ovra_pd_database_status() then says whether it serves.
void open_bound(const char* db_path) {
  close_bound();
  if (db_path == nullptr) return;
  const int32_t status =
      ovra_internal::bound_open_for_image(db_path, ovra_internal::current_db_path(), image_signature());
  ovra_internal::db_set_status(status);
  if (status == OVRA_DB_BOUND) checks::set_selection_hook(select_through_bound);
}

void copy_path(char (&out)[OVRA_DB_PATH_SIZE], const char* path) {
  const size_t n = path != nullptr ? strnlen(path, sizeof out - 1) : 0;
  if (n > 0) std::memcpy(out, path, n);
  out[n] = '\0';
}

void note_loaded(const char* rules_path) {
  g_failure = LoadFailure{};
  g_failing_since = 0;
  g_loaded_at = ::time(nullptr);
  copy_path(g_loaded_from, rules_path != nullptr ? rules_path : ovra_internal::current_db_path());
}

void note_failed(const LoadFailure& why, bool kept) {
  g_failure = why;
  if (!kept) {
    g_loaded_at = 0;
    g_loaded_from[0] = '\0';
    g_failing_since = 0;
  } else if (g_failing_since == 0) {
    g_failing_since = ::time(nullptr);
  }
}

// The reason of a database refusal in the terms of a load failure: what the
// file itself is, when that is the fault, else a refused database.
int32_t database_reason(int32_t status) {
  if (status == OVRA_DB_NOT_FOUND) return OVRA_LOAD_NOT_FOUND;
  if (status == OVRA_DB_CANNOT_OPEN) {
    const int32_t found = ovra_internal::probe_regular(ovra_internal::current_db_path());
    if (found != OVRA_LOAD_OK) return found;
  }
  return OVRA_LOAD_BAD_DATABASE;
}

// The status and reason of an image that restored but is not sound.
int32_t unsound_image(const void* image, const char* path, LoadFailure* why) {
  const ovra_internal::ImageCheck found = ovra_internal::check_main_image(image);
  if (found == ovra_internal::ImageCheck::kSound) return OVRA_COPY_OK;
  const bool no_root = found == ovra_internal::ImageCheck::kNoRoot;
  why->set(no_root ? OVRA_LOAD_NO_ROOT : OVRA_LOAD_DAMAGED, path);
  return no_root ? OVRA_COPY_NO_ROOT : OVRA_COPY_NO_IMAGE;
}

// Restores exactly the ".rules" file at `path` (no choice, no dump). Returns
// an OVRA_COPY_ status; on failure *why says which file and why. The current
// database path stays: it names the installed pair chosen last.
int32_t restore_explicit(const char* path, RestoredImage* out, LoadFailure* why) {
  return image_restore_reported(path, out, why);
}

// The whitelist file of `tenant` in `out`.
const char* whitelist_of(const char* tenant, char (&out)[OVRA_DB_PATH_SIZE]) {
  return ovra_whitelist_path(out, sizeof out, tenant);
}

void format_time(char (&out)[32], time_t t) {
  struct tm tm;
  if (t == 0 || ::gmtime_r(&t, &tm) == nullptr || ::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    std::snprintf(out, sizeof out, "(unknown time)");
  }
}

}  // namespace

extern "C" int32_t ovra_restore_dump(const char* path, int /*key*/) {
  RestoredImage r;
  const int32_t rc = image_restore_locked(path, &r);
  if (rc != OVRA_RESTORE_ATTEMPTED) return rc;
  // The region becomes the loaded image; what was loaded before goes first.
  if (image_in_use()) ovra_free_global_copy();
  image_adopt(&r);
  return OVRA_RESTORE_ATTEMPTED;
}

extern "C" int32_t ovra_make_global_copy(const GlobalCopyOptions* options) {
  const char* rules_path = options != nullptr ? options->rules_path : nullptr;
  const char* tenant = options != nullptr ? options->tenant : nullptr;

  // One copy per process: a copy the host did not release would otherwise be
  // overwritten and leak, with its whitelist still referring to the buffer
  // that the new whitelist is read into.
  if (image_in_use()) ovra_free_global_copy();

  ovra_set_tenant(tenant);
  g_db_version = 0;
  ImageCheckMode mode = ImageCheckMode::kNow;
  LoadFailure why;
  char wl_path[OVRA_DB_PATH_SIZE];
  const char* bound_db = nullptr;

  if (rules_path != nullptr) {
    RestoredImage r;
    const int32_t rc = restore_explicit(rules_path, &r, &why);
    if (rc == OVRA_COPY_NO_LOCK_FILE || rc == OVRA_COPY_LOCK_FAILED) {
      note_failed(why, false);
      return rc;
    }
    image_adopt(&r);
  } else {
    // A database bound to an image only narrows that image's walk: the image
    // is loaded as ever and the database opened for it below. Else database
    // mode: a mapped and checked ".rules.v2" stands in for the image; a
    // refused file leaves its status for the host and image mode in force.
    bound_db = bound_database_installed();
    if (bound_db != nullptr) {
      ovra_internal::db_set_status(OVRA_DB_NO_IMAGE);
    } else if (ovra_pd_database_init() == 1) {
      g_db_version = 1;
      image_publish_empty_root(whitelist_of(tenant, wl_path));
      ovra_load_script_rules();
      ovra_load_exclude_list(nullptr);
      note_loaded(rules_path);
      return OVRA_COPY_OK;
    }
    RestoredImage r;
    image_restore_newest(&r, false, &why);
    if (r.mapped) mode = ImageCheckMode::kAtFirstUse;
    image_adopt(&r);
  }

  const int32_t rc = image_publish(mode, whitelist_of(tenant, wl_path));
  if (rc != OVRA_COPY_OK) {
    if (!why.failed()) {
      why.set(rc == OVRA_COPY_NO_ROOT ? OVRA_LOAD_NO_ROOT : OVRA_LOAD_DAMAGED,
              rules_path != nullptr ? rules_path : ovra_internal::current_db_path());
    }
    ovra_free_global_copy();
    if (bound_db != nullptr) ovra_internal::db_set_status(OVRA_DB_NO_IMAGE);
    note_failed(why, false);
    return rc;
  }
  ovra_load_script_rules();
  ovra_load_exclude_list(nullptr);
  open_bound(bound_db);
  note_loaded(rules_path);
  return OVRA_COPY_OK;
}

extern "C" int32_t ovra_reload_global_copy(const GlobalCopyOptions* options) {
  if (!image_in_use() && db_mapped() == 0) return ovra_make_global_copy(options);
  const char* rules_path = options != nullptr ? options->rules_path : nullptr;
  const char* tenant = options != nullptr ? options->tenant : nullptr;

  // Everything of the new copy is loaded and checked here, beside the copy in
  // force; nothing of that copy changes before the last piece loaded.
  char previous_path[OVRA_DB_PATH_SIZE];
  copy_path(previous_path, ovra_internal::current_db_path());
  LoadFailure why;
  DbCandidate db;
  int32_t db_status = OVRA_DB_NOT_FOUND;
  RestoredImage image;
  ScriptList list;
  char wl_path[OVRA_DB_PATH_SIZE];
  const char* bound_db = nullptr;
  bool ok = true;

  if (rules_path != nullptr) {
    ok = restore_explicit(rules_path, &image, &why) == OVRA_COPY_OK &&
         unsound_image(image.image, rules_path, &why) == OVRA_COPY_OK;
  } else {
    // A bound database is opened for the image once that is in force.
    bound_db = bound_database_installed();
    db_status = bound_db != nullptr ? OVRA_DB_NOT_FOUND : db_prepare(&db);
    if (db_status != OVRA_DB_OK && db_status != OVRA_DB_NOT_FOUND && g_db_version == 1) {
      // A bad database in place of the one in force: that one stays.
      why.set(database_reason(db_status), ovra_internal::current_db_path());
      ok = false;
    } else if (db_status != OVRA_DB_OK) {
      // The image serves, as on a first load: checked whole now, so that
      // the copy in force is never given up for a dump found damaged later.
      ok = image_restore_newest(&image, true, &why) &&
           (image.mapped ||
            unsound_image(image.image, ovra_internal::current_db_path(), &why) == OVRA_COPY_OK);
    }
  }
  ok = ok && image_whitelist_usable(whitelist_of(tenant, wl_path), &why);
  if (ok && !script_list_prepare(&list, &why)) {
    // No list at all is a copy without per-script rules, unless a list is in
    // force: a directory being rebuilt must not drop the rules it held.
    ok = why.reason == OVRA_LOAD_NOT_FOUND && !script_list_in_use();
    if (ok) why = LoadFailure{};
  }

  if (!ok) {
    db_discard(&db);
    image_discard(&image);
    script_list_discard(&list);
    ovra_internal::set_current_db_path(previous_path);
    note_failed(why, true);
    return OVRA_COPY_KEPT_PREVIOUS;
  }

  ovra_set_tenant(tenant);
  close_bound();
  if (db_status == OVRA_DB_OK) {
    g_db_version = 1;
    db_install(&db, OVRA_DB_OK);
    image_publish_empty_root(whitelist_of(tenant, wl_path));
  } else {
    g_db_version = 0;
    db_install(&db, db_status);
    image_adopt(&image);
    // The whole image was checked above; only a root record that vanished
    // meanwhile could fail here.
    const int32_t rc = image_publish(ImageCheckMode::kDone, whitelist_of(tenant, wl_path));
    if (rc != OVRA_COPY_OK) {
      script_list_discard(&list);
      ovra_free_global_copy();
      why.set(OVRA_LOAD_DAMAGED, ovra_internal::current_db_path());
      note_failed(why, false);
      return rc;
    }
  }
  if (list.map != nullptr) script_list_install(&list);
  ovra_load_exclude_list(nullptr);
  if (db_status != OVRA_DB_OK) open_bound(bound_db);
  note_loaded(rules_path);
  return OVRA_COPY_OK;
}

extern "C" void ovra_free_global_copy(void) {
  close_bound();
  image_release();
  ovra_free_script_rules();
  ovra_pd_database_deinit();
  g_loaded_at = 0;
  g_failing_since = 0;
}

extern "C" int32_t ovra_load_failure(void) { return g_failure.reason; }
extern "C" const char* ovra_load_failure_file(void) { return g_failure.file; }

extern "C" const char* ovra_load_reason_text(int32_t reason) {
  switch (reason) {
    case OVRA_LOAD_OK:
      return "loaded";
    case OVRA_LOAD_NOT_FOUND:
      return "not found";
    case OVRA_LOAD_NOT_REGULAR:
      return "not a regular file";
    case OVRA_LOAD_UNREADABLE:
      return "unreadable";
    case OVRA_LOAD_EMPTY:
      return "empty";
    case OVRA_LOAD_DAMAGED:
      return "damaged (truncated, bad checksum, header or structure)";
    case OVRA_LOAD_NO_ROOT:
      return "no root record";
    case OVRA_LOAD_NO_LOCK_FILE:
      return "lock file missing";
    case OVRA_LOAD_LOCK_FAILED:
      return "shared lock not granted";
    case OVRA_LOAD_BAD_DATABASE:
      return "database refused";
    default:
      return "unknown reason";
  }
}

extern "C" const char* ovra_load_state(void) {
  char loaded[32];
  char since[32];
  format_time(loaded, g_loaded_at);
  format_time(since, g_failing_since);
  const char* reason = ovra_load_reason_text(g_failure.reason);
  if (g_loaded_at == 0 && !g_failure.failed()) {
    std::snprintf(g_state, sizeof g_state, "no rules loaded");
  } else if (g_loaded_at == 0) {
    std::snprintf(g_state, sizeof g_state, "no rules loaded: %s: %s",
                  g_failure.file[0] != '\0' ? g_failure.file : "(no file)", reason);
  } else if (g_failure.failed()) {
    std::snprintf(g_state, sizeof g_state, "serving the previous rules since %s: %s: %s", since,
                  g_failure.file, reason);
  } else {
    std::snprintf(g_state, sizeof g_state, "serving the rules loaded at %s from %s", loaded,
                  g_loaded_from);
  }
  return g_state;
}

extern "C" int64_t ovra_get_current_db_sig(void) {
  if (const db_layout::DbHeader* h = db_header()) {
    int32_t sig;
    std::memcpy(&sig, &h->signature, sizeof sig);
    return sig;
  }
  return image_signature();
}

extern "C" void ovra_set_database_version(int32_t version) { g_db_version = version; }
extern "C" int32_t ovra_get_database_version(void) { return g_db_version; }
