// Opening a source file: see source_file.h.
#include "make-storage/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "make-storage/fail.h"

FILE* open_source(const char* path, SourceOpen* result) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *result = errno == ENOENT ? SourceOpen::kMissing : SourceOpen::kFailed;
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    *result = SourceOpen::kFailed;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *result = SourceOpen::kNotRegular;
    return nullptr;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) {
    ::close(fd);
    *result = SourceOpen::kTooLarge;
    return nullptr;
  }
  // Reads of a regular file never block; the flag is dropped all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const int err = errno;
    ::close(fd);
    errno = err;
    *result = SourceOpen::kFailed;
    return nullptr;
  }
  *result = SourceOpen::kOk;
  return file;
}

namespace {
[[noreturn]] void die_too_large(const char* path) {
  die("[0221] %s is larger than %llu bytes\n", path, static_cast<unsigned long long>(kMaxSourceBytes));
}
}  // namespace

FILE* open_source_or_die(const char* path) {
  SourceOpen result;
  FILE* file = open_source(path, &result);
  if (result == SourceOpen::kNotRegular) die("[0220] %s is not a regular file\n", path);
  if (result == SourceOpen::kTooLarge) die_too_large(path);
  // Present but not readable (no permission, a link loop, an I/O error): read
  // as empty it would silently drop every entry of the list.
  if (result == SourceOpen::kFailed) {
    const int err = errno;
    die("[0225] Can't open %s (Errno:%d, %s)\n", path, err, std::strerror(err));
  }
  return file;
}

bool read_source(FILE* file, const char* path, std::string* out) {
  char buffer[65536];
  size_t n;
  // fread returns 0 both at the end and on an error; ferror after the loop tells them apart.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Tested before appending, so *out never grows past the bound. Text already in *out counts
    // towards it.
    if (out->size() + n > kMaxSourceBytes) die_too_large(path);
    out->append(buffer, n);
  }
  return std::ferror(file) == 0;
}
