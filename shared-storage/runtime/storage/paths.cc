// The fixed path table of paths.h. Each path lives in a static buffer that is
// filled at compile time with the installed options directory, so no code has
// to run before a path can be used; the test hook rewrites the buffers.
#include "runtime/storage/paths.h"

#include "runtime/include/ovra_ext.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

#define OVRA_INSTALLED_OPTIONS_DIR "/usr/share/ovra-php-opts/"

enum PathId {
#define OVRA_PATH_ID(name, suffix) kPath_##name,
  OVRA_FIXED_PATHS(OVRA_PATH_ID)
#undef OVRA_PATH_ID
  kPathCount
};

const char* const kSuffixes[kPathCount] = {
#define OVRA_PATH_SUFFIX(name, suffix) suffix,
    OVRA_FIXED_PATHS(OVRA_PATH_SUFFIX)
#undef OVRA_PATH_SUFFIX
};

char g_paths[kPathCount][opts_path::kPathCapacity] = {
#define OVRA_PATH_DEFAULT(name, suffix) OVRA_INSTALLED_OPTIONS_DIR suffix,
    OVRA_FIXED_PATHS(OVRA_PATH_DEFAULT)
#undef OVRA_PATH_DEFAULT
};

enum ListPathId {
#define OVRA_LIST_PATH_ID(name, file) kListPath_##name,
  OVRA_SCRIPT_LIST_PATHS(OVRA_LIST_PATH_ID)
#undef OVRA_LIST_PATH_ID
  kListPathCount
};

const char* const kListNames[kListPathCount] = {
#define OVRA_LIST_PATH_NAME(name, file) file,
    OVRA_SCRIPT_LIST_PATHS(OVRA_LIST_PATH_NAME)
#undef OVRA_LIST_PATH_NAME
};

// Room for the longest script list name after a script_rules_dir that fits
// kPathCapacity, so that these paths never limit the options directory.
constexpr size_t kListPathCapacity = opts_path::kPathCapacity + 32;
static_assert(sizeof "autorules.slistdump" <= 32);

char g_list_paths[kListPathCount][kListPathCapacity] = {
#define OVRA_LIST_PATH_DEFAULT(name, file) OVRA_INSTALLED_OPTIONS_DIR OVRA_SCRIPT_RULES_DIR file,
    OVRA_SCRIPT_LIST_PATHS(OVRA_LIST_PATH_DEFAULT)
#undef OVRA_LIST_PATH_DEFAULT
};

}  // namespace

namespace opts_path {

#define OVRA_DEFINE_PATH(name, suffix) \
  const char* name() { return g_paths[kPath_##name]; }
OVRA_FIXED_PATHS(OVRA_DEFINE_PATH)
#undef OVRA_DEFINE_PATH

#define OVRA_DEFINE_LIST_PATH(name, file) \
  const char* name() { return g_list_paths[kListPath_##name]; }
OVRA_SCRIPT_LIST_PATHS(OVRA_DEFINE_LIST_PATH)
#undef OVRA_DEFINE_LIST_PATH

}  // namespace opts_path

namespace ovra_internal {

bool set_options_dir(const char* dir) {
  if (dir == nullptr) dir = OVRA_INSTALLED_OPTIONS_DIR;
  size_t dir_len = strlen(dir);
  const bool add_slash = dir_len == 0 || dir[dir_len - 1] != '/';
  const size_t base_len = dir_len + (add_slash ? 1 : 0);
  for (const char* suffix : kSuffixes) {
    if (base_len + strlen(suffix) + 1 > opts_path::kPathCapacity) return false;
  }
  for (int i = 0; i < kPathCount; ++i) {
    char* out = g_paths[i];
    memmove(out, dir, dir_len);  // dir may be options_dir() itself
    if (add_slash) out[dir_len] = '/';
    strcpy(out + base_len, kSuffixes[i]);
  }
  for (int i = 0; i < kListPathCount; ++i) {
    std::snprintf(g_list_paths[i], kListPathCapacity, "%s%s", g_paths[kPath_script_rules_dir],
                  kListNames[i]);
  }
  return true;
}

}  // namespace ovra_internal

// The files whose change means a new rule set: both image pairs, both
// databases and the script list that names the per-script rule files.
extern "C" const char* ovra_installed_file(size_t i) {
  static const char* (*const kInstalled[])() = {
      opts_path::sig_rules,        opts_path::sig_rules_dump, opts_path::main_rules,
      opts_path::main_rules_dump,  opts_path::sig_database,   opts_path::main_database,
      opts_path::script_list_dump, opts_path::script_list,
  };
  return i < std::size(kInstalled) ? kInstalled[i]() : nullptr;
}
