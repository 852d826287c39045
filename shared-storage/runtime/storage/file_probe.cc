/*
 * Sorts a path into an OVRA_LOAD_ reason or an open descriptor. open_regular() does the work;
 * open_mappable() adds size limits and drops the reason, while probe_regular() test-reads one byte
 * and returns only the reason. The caller owns a returned descriptor; failure paths leave none
 * open.
 */
#include "runtime/storage/file_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ovra_internal {

int open_regular(const char* path, int32_t* why, uint64_t* size) {
  *size = 0;
  if (path == nullptr || path[0] == '\0') {
    *why = OVRA_LOAD_NOT_FOUND;
    return -1;
  }
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:  // a file in place of a directory on the way
        *why = OVRA_LOAD_NOT_FOUND;
        break;
      case ELOOP:
      case ENXIO:  // a socket, or a device without its driver
        *why = OVRA_LOAD_NOT_REGULAR;
        break;
      default:
        *why = OVRA_LOAD_UNREADABLE;
        break;
    }
    return -1;
  }
  // The status comes from the descriptor, so replacing the path after open() cannot change which
  // file is judged.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    *why = OVRA_LOAD_UNREADABLE;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = OVRA_LOAD_NOT_REGULAR;
    return -1;
  }
  *why = OVRA_LOAD_OK;
  *size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return fd;
}

int open_mappable(const char* path, struct stat* st) {
  int32_t why;
  uint64_t size = 0;
  const int fd = open_regular(path, &why, &size);
  if (fd < 0) return -1;
  if (size == 0 || size > SIZE_MAX || ::fstat(fd, st) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int32_t probe_regular(const char* path) {
  int32_t why;
  uint64_t size;
  const int fd = open_regular(path, &why, &size);
  if (fd < 0) return why;
  // A directory opened read-only is caught above; an unreadable one here.
  char byte;
  const ssize_t n = ::pread(fd, &byte, 1, 0);
  ::close(fd);
  if (n < 0) return OVRA_LOAD_UNREADABLE;
  // A file truncated after open_regular() took its size gives size > 0 but n == 0, and still
  // counts as empty.
  if (size == 0 || n == 0) return OVRA_LOAD_EMPTY;
  return OVRA_LOAD_OK;
}

void LoadFailure::set(int32_t r, const char* path) {
  reason = r;
  // A null path is stored as ""; a long one is cut to sizeof file - 1 bytes, leaving room for the
  // NUL.
  const size_t n = path != nullptr ? strnlen(path, sizeof file - 1) : 0;
  if (n > 0) std::memcpy(file, path, n);
  file[n] = '\0';
}

}  // namespace ovra_internal
