// Small pieces every check unit shares: the bound on list walks over the
// image and the directory of the current script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/include/ovra_ext.h"

namespace checks {

// Longest walk over a linked list of the image (rules, groups, cells, fp
// records): a damaged image with a cycle ends the walk here instead of
// hanging the worker.
inline constexpr uint32_t kMaxListWalk = 1u << 20;

// Size of the path buffers of the checks, NUL included.
inline constexpr size_t kPathSize = OVRA_RESOLVE_PATH_SIZE;

// Writes the directory part of the current script (up to its last "/") into
// out (kPathSize bytes), or `fallback` when the name has no "/".
inline void script_dir(char* out, const char* fallback) {
  const char* name = ovra_get_cur_php_fname();
  const char* slash = std::strrchr(name, '/');
  const char* from = slash != nullptr ? name : fallback;
  size_t n = slash != nullptr ? static_cast<size_t>(slash - name) : std::strlen(fallback);
  if (n > kPathSize - 1) n = kPathSize - 1;
  std::memcpy(out, from, n);
  out[n] = '\0';
}

}  // namespace checks
