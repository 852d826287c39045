// The fixed path table of paths.h. Each path lives in a static buffer that is
// filled at compile time with the installed options directory, so no code has
// to run before a path can be used; the test hook rewrites the buffers.
#include "runtime/storage/paths.h"

#include "runtime/include/ovra.h"

#include <cstring>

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

}  // namespace

namespace opts_path {

#define OVRA_DEFINE_PATH(name, suffix) \
  const char* name() { return g_paths[kPath_##name]; }
OVRA_FIXED_PATHS(OVRA_DEFINE_PATH)
#undef OVRA_DEFINE_PATH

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
  return true;
}

}  // namespace ovra_internal
