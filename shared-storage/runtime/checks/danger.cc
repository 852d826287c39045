// The files a call names: the empty-file test and the danger markers (files
// of the malware directory named by the SHA-256 of a path). Paths are
// resolved in fixed 4096-byte buffers; at most two digests and two status
// calls per path, four when a symbolic link is followed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/checks/common.h"
#include "runtime/include/ovra_ext.h"

using checks::kPathSize;

namespace {

// Stat of the digest name of `path` in the malware directory.
bool marker_named(int dir_fd, const char* path) {
  char name[65];
  ovra_get_sha256(path, name);
  struct stat st;
  return ::fstatat(dir_fd, name, &st, 0) == 0;
}

// The directory part of `path` (at most kPathSize - 1 bytes), "/" when it has none.
void dir_of(const char* path, char* out) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) {
    std::strcpy(out, "/");
    return;
  }
  size_t n = static_cast<size_t>(slash - path);
  if (n > kPathSize - 1) n = kPathSize - 1;
  std::memcpy(out, path, n);
  out[n] = '\0';
}

}  // namespace

extern "C" int ovra_check_null_file_size(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  char base[kPathSize];
  checks::script_dir(base, "");
  char real[kPathSize];
  const char* resolved = ovra_translate_to_real_path(path, base, real, sizeof real) == 0 ? real : path;
  struct stat st;
  return ::stat(resolved, &st) == 0 && st.st_size != 0 ? 0 : 1;
}

extern "C" int ovra_danger_marker_present(int dir_fd, const char* tenant, const char* path) {
  if (dir_fd < 0 || path == nullptr) return 0;
  char prefixed_buf[kPathSize];
  const char* prefixed =
      ovra_to_prefixed(prefixed_buf, sizeof prefixed_buf, tenant != nullptr ? tenant : "", path);
  if (prefixed != path && marker_named(dir_fd, prefixed)) return 1;
  return marker_named(dir_fd, path) ? 1 : 0;
}

extern "C" int ovra_check_if_file_marked_as_danger(const char* path, const char* base, int dir_fd,
                                                   const char* tenant) {
  if (dir_fd < 0 || path == nullptr) return 0;
  char base_dir[kPathSize];
  dir_of(base != nullptr ? base : "", base_dir);
  char resolved[kPathSize];
  if (ovra_realpath_local(path, base_dir, resolved, sizeof resolved) == nullptr) return 0;
  if (ovra_danger_marker_present(dir_fd, tenant, resolved) != 0) return 1;
  struct stat st;
  if (::lstat(resolved, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  char target[kPathSize];
  const ssize_t n = ::readlink(resolved, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  char link_dir[kPathSize];
  dir_of(resolved, link_dir);
  char target_resolved[kPathSize];
  if (ovra_realpath_local(target, link_dir, target_resolved, sizeof target_resolved) == nullptr) {
    return 0;
  }
  return ovra_danger_marker_present(dir_fd, tenant, target_resolved);
}
