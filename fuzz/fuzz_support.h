// Shared pieces of the fuzz targets that read files: a scratch file per process
// that holds the current input (in a scratch directory of tests/support), and a
// bounded walk over a region's chunks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocator/region.h"
#include "support/scratch.h"

namespace fuzz_support {

// One scratch file per process and target, rewritten for every input and
// removed with its directory at exit.
class ScratchFile {
 public:
  explicit ScratchFile(const char* tag) : dir_(tag), path_(dir_.file("input")) {
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the file's content with the input. Returns its path, or null
  // when it could not be written.
  const char* hold(const uint8_t* data, size_t size) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return nullptr;
    bool ok = true;
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n <= 0) {
        ok = false;
        break;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    ::close(fd);
    return ok ? path_.c_str() : nullptr;
  }

 private:
  const test_support::TempDir dir_;
  const std::string path_;
};

// Walks the chunks of the `len`-byte region at `image` by their sizes and stops
// at the first one that does not fit; reads every chunk header it trusts.
// Returns the number of chunks walked.
inline size_t walk_chunks(const unsigned char* image, uint64_t len) {
  size_t chunks = 0;
  uint64_t off = kRegionHeaderSize;
  while (off <= len && len - off >= kChunkHeaderSize) {
    ChunkHeader c;
    std::memcpy(&c, image + off, sizeof c);
    if (c.sign[0] != 'B' || c.sign[1] != 'R') break;
    if (c.size > len - off - kChunkHeaderSize) break;
    ++chunks;
    off += kChunkHeaderSize + c.size;
  }
  return chunks;
}

}  // namespace fuzz_support
