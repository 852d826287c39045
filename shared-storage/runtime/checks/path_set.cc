// Whole-component path lookups in reverse-ordered sets (see path_set.h).
#include "runtime/checks/path_set.h"

#include <cstdint>
#include <cstring>

namespace checks {

bool set_holds_trailing_components(const RevOrderedSet* set, const char* path, size_t length) {
  if (set == nullptr || path == nullptr || length == 0) return false;
  RevOrderedSet s;
  std::memcpy(&s, set, sizeof s);
  if (s.count == 0 || s.items == nullptr) return false;
  // The search takes a 32-bit length, so the cast below would cut a longer one and look up
  // different text.
  if (length > UINT32_MAX) return false;
  for (size_t p = 0; p < length; ++p) {
    // Each slash gives two starts: "/a/b" is tried as "/a/b", "a/b", "/b" and "b".
    const bool boundary = p == 0 || path[p - 1] == '/' || path[p] == '/';
    if (!boundary) continue;
    if (ovra_rev_ordered_find(&s, path + p, static_cast<uint32_t>(length - p)) >= 0) return true;
  }
  return false;
}

}  // namespace checks
