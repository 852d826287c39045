// The rule state: mode choice, loading and release of the global copy, and
// the database's hook points in the check chain (see rule_state.h).
#include "runtime/rules/rule_state.h"

#include <cstdint>
#include <cstring>

#include "runtime/checks/hooks.h"
#include "runtime/database/database.h"
#include "runtime/include/ovra.h"
#include "dumper/image.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/script_rules.h"

static_assert(sizeof(GlobalCopyOptions) == 16);
// ovra_make_global_copy() returns the refusals of the restore as they are.
static_assert(OVRA_RESTORE_NO_LOCK_FILE == OVRA_COPY_NO_LOCK_FILE);
static_assert(OVRA_RESTORE_LOCK_FAILED == OVRA_COPY_LOCK_FAILED);

namespace {

int32_t g_db_version;

// The database answers the chain's hooks itself while nothing is mapped ("not
// handled"), so they are installed once, before any host call: the chain then
// reaches the database without either of them naming the other.
[[maybe_unused]] const bool g_hooks_installed = [] {
  checks::set_database_hooks({ovra_pd_database_check_rinit, ovra_pd_database_func_foreach,
                              db_exclude_hit, db_mapped});
  return true;
}();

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
  bool lazy = false;

  if (rules_path != nullptr) {
    const int32_t rc = ovra_restore_dump(rules_path, kImageKey);
    if (rc != OVRA_RESTORE_ATTEMPTED) return rc;
  } else {
    // Database mode: a mapped and checked ".rules.v2" stands in for the image.
    // A refused file leaves its status for the host and image mode in force.
    if (ovra_pd_database_init() == 1) {
      g_db_version = 1;
      image_publish_empty_root(tenant);
      ovra_load_script_rules();
      return OVRA_COPY_OK;
    }
    RestoredImage r;
    image_restore_newest(&r, false);
    lazy = r.mapped;
    image_adopt(&r);
  }

  const int32_t rc = image_publish(lazy, tenant);
  if (rc != OVRA_COPY_OK) {
    ovra_free_global_copy();
    return rc;
  }
  ovra_load_script_rules();
  return OVRA_COPY_OK;
}

extern "C" void ovra_free_global_copy(void) {
  image_release();
  ovra_free_script_rules();
  ovra_pd_database_deinit();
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
