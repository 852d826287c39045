// Fuzz target for the `.rules` reader: the input is written to a file and
// restored. A restored image must be a region whose chunks can be walked from
// the first one to the end without leaving the buffer; the sanitizers catch
// any read or write outside it on the way.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "allocator/region.h"
#include "dumper/image.h"

namespace {

// One scratch file per process, rewritten for every input and removed at exit.
struct Scratch {
  std::string path;
  Scratch() {
    const char* dir = std::getenv("TMPDIR");
    path = std::string(dir != nullptr ? dir : "/tmp") + "/image-fuzz-XXXXXX";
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

// Walks the chunks by their sizes and stops at the first one that does not
// fit; touches every byte of each chunk header it trusts.
size_t walk_chunks(const unsigned char* image) {
  RegionHeader h;
  std::memcpy(&h, image, sizeof h);
  const uint64_t len = h.region_size;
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
  auto* image = static_cast<unsigned char*>(brp_restore_dump(path.c_str(), kImageKey));
  if (image != nullptr) {
    volatile size_t chunks = walk_chunks(image);
    (void)chunks;
    std::free(image);
  }
  return 0;
}
