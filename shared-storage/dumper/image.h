// Relocatable storage file (".rules" and the per-script ".slist"/".srule"
// files): a region written from two identical builds, with the address slots
// found by comparing them, restored at any address with every slot fixed up.
//
// File layout (little-endian):
//   offset      size    field
//   0           1       magic 28
//   1           8       image length L (region_size of the first build)
//   9           4       ovra_crc32 of the L image bytes before scrambling
//   13          8       record count N
//   21          16 * N  pointer records {slot position, target offset}, ascending
//   21 + 16 * N L       image bytes, scrambled with a chained XOR under the key
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/region.h"

// The one image key of the system: every writer and reader passes it.
inline constexpr unsigned char kImageKey = 0x5A;
inline constexpr unsigned char kImageMagic = 28;
inline constexpr uint64_t kImageFileHeaderSize = 21;
inline constexpr uint64_t kPointerRecordSize = 16;

using BufferMaker = void* (*)(size_t size, void* arg);
using BufferRelease = void (*)(void* buffer);

// CRC-32, polynomial 0x04C11DB7, MSB first, no reflection, no final XOR.
uint32_t ovra_crc32(const void* bytes, int32_t len, uint32_t init);
bool is_little_endian();
// Returns the offset that the 8-byte slot points to within [start, end), or -1.
int64_t get_offset(const unsigned char* slot, const unsigned char* start,
                   const unsigned char* end, int width);
// Zero-filled heap block; `arg` is ignored.
void* stateless_calloc(size_t size, void* arg);

// Writes image `a` (consumed: its bytes are scrambled in place) using `b`, a
// second build of the same content in another buffer, to find address slots.
// The file at `path` is created or truncated (a symbolic link there is not
// followed) and synced to disk before success.
// Returns 0 (also when `a` is not an initialised region: nothing is written), or
// -1 when the file cannot be created or fully written, or the image is 2 GiB or
// more (no reader takes it).
// REQUIRES: `b` is a region of the same size as `a`.
int brp_dump_area(Region* a, const Region* b, const char* path, unsigned char key);
// Returns the restored region in a buffer from `make`, or null on any defect:
// a header that does not fit the file's size, a CRC mismatch, a record outside
// the image or out of order, an image that is not a region of length L. `make`
// is called only once the header has been checked; on failure after it the
// buffer goes to `release`.
void* brp_restore_dump_ex(const char* path, unsigned char key, BufferMaker make, void* arg,
                          BufferRelease release);
// Returns the restored region in a heap block (release with free()), or null.
void* brp_restore_dump(const char* path, unsigned char key);

// A byte range of an image: [offset, offset + size).
struct ImageRange {
  uint64_t offset;
  uint64_t size;
};
// Compares the image stored in the file at `path` with `image` (a restored
// region of `length` bytes) without restoring the file: the stored image
// length, then the plain bytes of each range (unscrambled from the few
// scrambled bytes they depend on; at most 4096 bytes a range). Ranges must
// hold no address slot (those differ between restores). Reads the file header
// and the ranges only. Returns 1 when all agree, 0 when something differs,
// -1 when the file cannot be read as an image file (not a regular file,
// shorter than its header says, bad magic).
int brp_image_file_agrees(const char* path, unsigned char key, const void* image, uint64_t length,
                          const ImageRange* ranges, size_t count);
