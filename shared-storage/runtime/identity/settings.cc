// Runtime settings and request identity. All state is process-wide, in fixed
// buffers that the getters hand out; the host rewrites it whenever the
// executing script changes. Nothing here reports an error: invalid input
// empties or defaults the setting concerned.
#include "runtime/identity/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/strmap.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/script_rules.h"
#include "runtime/storage/whitelist.h"
#include "runtime/util/util.h"

static_assert(kTenantCapacity == OVRA_TENANT_SIZE);
static_assert(kScriptNameCapacity == OVRA_SCRIPT_NAME_SIZE);

namespace {

char g_tenant[kTenantCapacity];
char g_cur_fname[kScriptNameCapacity];
size_t g_cur_fname_len;
const char* g_cur_token;
// Changes with every change of the current script (see settings.h).
char g_cur_fname_prefixed[kScriptNameCapacity];
const char* g_malware_dir;
int g_malware_dir_fd = -1;
int32_t g_test_env_enabled;
StrMap g_internal_config;

bool env_value_ok(const char* value) {
  if (*value == '\0') return false;
  for (const char* p = value; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

char* heap_copy(const char* text) {
  const size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

void forget_cur_php_fname() {
  g_cur_fname[0] = '\0';
  g_cur_fname_prefixed[0] = '\0';
  g_cur_fname_len = 0;
  g_cur_token = nullptr;
  script_rules_new_script();
}

}  // namespace

// ---- internal accessors ------------------------------------------------------

size_t cur_php_fname_len() { return g_cur_fname_len; }
const char* cur_php_fname_token() { return g_cur_token; }
const char* malware_dir_path() { return g_malware_dir; }
int malware_dir_fd() { return g_malware_dir_fd; }

// ---- environment and tenant ------------------------------------------------------

extern "C" char* ovra_getenv(const char* name, const char* def) {
  if (name == nullptr || *name == '\0') return nullptr;
  const char* value = getenv(name);
  if (value != nullptr && env_value_ok(value)) return heap_copy(value);
  if (def != nullptr && *def != '\0') return heap_copy(def);
  return nullptr;
}

extern "C" char* ovra_read_application_id(void) {
  char* id = ovra_getenv("APPLICATION_ID", "-1");
  if (id != nullptr && strlen(id) >= kTenantCapacity) {
    free(id);
    id = heap_copy("-1");
  }
  return id;
}

extern "C" const char* ovra_tenant_of(const char* text) {
  if (text == nullptr || *text == '\0' || strcmp(text, "-1") == 0) return nullptr;
  if (strnlen(text, kTenantCapacity) >= kTenantCapacity) return nullptr;
  return text;
}

extern "C" void ovra_set_tenant(const char* tenant) {
  if (ovra_tenant_of(tenant) != nullptr) {
    // Length checked above; the copy includes the NUL.
    memcpy(g_tenant, tenant, strlen(tenant) + 1);
  } else {
    g_tenant[0] = '\0';
  }
}

extern "C" const char* ovra_get_cur_tenant(void) { return g_tenant; }

// The tenant's whitelist file: built here, where a tenant is judged, so that
// the whitelist reader needs nothing from the settings.
extern "C" const char* ovra_whitelist_path(char* out, size_t size, const char* app_id) {
  const char* global = opts_path::global_whitelist();
  // An identifier with "/" would name a file outside the applications
  // directory; it gets the global file like any other unusable identifier.
  if (out == nullptr || size == 0 || ovra_tenant_of(app_id) == nullptr ||
      strchr(app_id, '/') != nullptr) {
    return global;
  }
  const int n = snprintf(out, size, "%s%s_rules_whitelist", opts_path::applications_dir(), app_id);
  if (n < 0 || static_cast<size_t>(n) >= size) return global;
  return out;
}

// ---- current script ----------------------------------------------------------------

extern "C" void ovra_extract_correct_php_script_name(char* name) {
  if (name == nullptr) return;
  char* colon = strchr(name, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  // Walk back over the "(12) " decoration that precedes the colon; cut it off
  // only when it really starts with "(" right after the path.
  for (char* p = colon; p-- > name;) {
    const char c = *p;
    if (c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9')) continue;
    if (p[1] == '(') p[1] = '\0';
    break;
  }
}

extern "C" void ovra_build_cur_php_fname_prefixed(void) {
  const char* out = ovra_to_prefixed(g_cur_fname_prefixed, sizeof g_cur_fname_prefixed, g_tenant,
                                     g_cur_fname);
  if (out != g_cur_fname_prefixed) g_cur_fname_prefixed[0] = '\0';
}

extern "C" void ovra_set_cur_php_fname(const char* name, StrMap* map, int force) {
  const bool is_set = g_cur_fname[0] != '\0';
  if (name != nullptr && name[0] == '[') {
    // "[no active file]" and the like name no file.
    if (force && is_set) {
      forget_cur_php_fname();
      wl_select_script_entry(nullptr, nullptr);
    }
    return;
  }
  if (!force && is_set && name != nullptr && strcmp(name, g_cur_fname) == 0) return;
  if (name == nullptr) {
    forget_cur_php_fname();
    wl_select_script_entry(nullptr, nullptr);
    return;
  }
  g_cur_token = name;
  script_rules_new_script();
  const size_t n = strnlen(name, kScriptNameCapacity - 1);
  // name may be ovra_get_cur_php_fname() itself (a host looking the entry up
  // again after a reload).
  memmove(g_cur_fname, name, n);
  g_cur_fname[n] = '\0';
  ovra_extract_correct_php_script_name(g_cur_fname);
  g_cur_fname_len = strlen(g_cur_fname);
  ovra_build_cur_php_fname_prefixed();

  wl_select_script_entry(map, g_cur_fname);
}

extern "C" int ovra_isset_cur_php_fname(void) { return static_cast<signed char>(g_cur_fname[0]); }

extern "C" void ovra_reset_cur_php_fname(void) { forget_cur_php_fname(); }

extern "C" void ovra_free_cur_php_fname(void) { forget_cur_php_fname(); }

extern "C" const char* ovra_get_cur_php_fname(void) { return g_cur_fname; }

extern "C" const char* ovra_get_cur_php_fname_prefixed(void) { return g_cur_fname_prefixed; }

// ---- switches ------------------------------------------------------------------------

extern "C" void ovra_set_malware_directory_config(const char* path) {
  g_malware_dir = path;
  if (g_malware_dir_fd >= 0) close(g_malware_dir_fd);
  g_malware_dir_fd = -1;
  if (path != nullptr && *path != '\0') {
    g_malware_dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
}

extern "C" void ovra_check_test_enabled(void) { g_test_env_enabled = 0; }

extern "C" int ovra_is_test_env_enabled(void) { return g_test_env_enabled; }

// ---- internal configuration ------------------------------------------------------

extern "C" void ovra_read_internal_config(const char* path) {
  // An earlier map is released rather than dropped, so reading the file again
  // does not leak the previous entries.
  ovra_free_internal_config();
  if (path == nullptr) return;
  FILE* f = fopen(path, "re");
  if (f == nullptr) return;
  static char line[kConfigLineCapacity];
  while (fgets(line, sizeof line, f) != nullptr) {
    char* eq = strchr(line, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    char* key = ovra_my_strtrim(line);
    char* value = ovra_my_strtrim(eq + 1);
    if (key != nullptr && value != nullptr) {
      const size_t n = strlen(value) + 1;
      // The map keeps a value's size from its first insert: a replaced value
      // gets a node of its own size.
      map_remove_(&g_internal_config, key);
      if (n <= INT32_MAX) map_set_(&g_internal_config, key, value, static_cast<int32_t>(n));
    }
    free(key);
    free(value);
  }
  fclose(f);
}

extern "C" const char* ovra_get_config_key(const char* key) {
  if (key == nullptr) return nullptr;
  return static_cast<const char*>(map_get_(&g_internal_config, key));
}

extern "C" void ovra_free_internal_config(void) {
  if (g_internal_config.nnodes != 0 || g_internal_config.buckets != nullptr) {
    map_deinit_(&g_internal_config);
  }
  memset(&g_internal_config, 0, sizeof g_internal_config);
}
