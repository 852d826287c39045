// Fuzz target for the mmap dump reader: the input is written to a file and
// mapped. A mapped dump must cover its whole image (no page past the end of
// the file) and be a region whose chunks can be walked within the image; it
// is given back through the release function the reader stored.
#include <cstdint>
#include <cstring>

#include "dumper/mmap_dump.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_support::ScratchFile scratch("dump-fuzz");
  const char* path = scratch.hold(data, size);
  if (path == nullptr) return 0;
  DumpRelease release = nullptr;
  auto* image = static_cast<unsigned char*>(brp_restore_mmap_dump(path, &release));
  if (image != nullptr) {
    MmapDumpHeader h;
    std::memcpy(&h, image - sizeof h, sizeof h);
    // Every byte of the image is backed by the file: read the last one.
    volatile unsigned char last = image[h.image_length - 1];
    volatile size_t chunks = fuzz_support::walk_chunks(image, h.image_length);
    (void)last;
    (void)chunks;
    release(image);
  }
  return 0;
}
