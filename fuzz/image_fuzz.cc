// Fuzz target for the `.rules` reader: the input is written to a file and
// restored. A restored image must be a region whose chunks can be walked from
// the first one to the end without leaving the buffer; the sanitizers catch
// any read or write outside it on the way.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dumper/image.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_support::ScratchFile scratch("image-fuzz");
  const char* path = scratch.hold(data, size);
  if (path == nullptr) return 0;
  auto* image = static_cast<unsigned char*>(brp_restore_dump(path, kImageKey));
  if (image != nullptr) {
    RegionHeader h;
    std::memcpy(&h, image, sizeof h);
    volatile size_t chunks = fuzz_support::walk_chunks(image, h.region_size);
    (void)chunks;
    std::free(image);
  }
  return 0;
}
