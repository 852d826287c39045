// Fuzz target for the mmap dump reader: the input is written to a file and
// mapped. A mapped dump must cover its whole image (no page past the end of
// the file) and be a region whose chunks can be walked within the image; it
// is given back through the release function the reader stored.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocator/region.h"
#include "dumper/mmap_dump.h"

namespace {

// One scratch file per process, rewritten for every input and removed at exit.
struct Scratch {
  std::string path;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr ? dir : "/tmp") + "/dump-fuzz-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) std::abort();
    ::close(fd);
  }
  ~Scratch() { ::unlink(path.c_str()); }
};

const std::string& scratch_path() {
  static const Scratch scratch;
  return scratch.path;
}

bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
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
  return ok;
}

size_t walk_chunks(const unsigned char* image, uint64_t len) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = scratch_path();
  if (!write_input(path, data, size)) return 0;
  DumpRelease release = nullptr;
  auto* image = static_cast<unsigned char*>(brp_restore_mmap_dump(path.c_str(), &release));
  if (image != nullptr) {
    MmapDumpHeader h;
    std::memcpy(&h, image - sizeof h, sizeof h);
    // Every byte of the image is backed by the file: read the last one.
    volatile unsigned char last = image[h.image_length - 1];
    volatile size_t chunks = walk_chunks(image, h.image_length);
    (void)last;
    (void)chunks;
    release(image);
  }
  return 0;
}
