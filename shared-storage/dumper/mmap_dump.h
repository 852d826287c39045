// Mmap dump: an image already relocated for one fixed virtual address, used by
// mapping the file privately (copy-on-write) at exactly that address.
//
// File layout (little-endian; exactly 32 + L bytes):
//   offset size field
//   0      4    magic 28
//   4      4    ovra_crc32 of the L image bytes as written, or 0: no checksum
//                (dumps written before the field was used hold 0)
//   8      8    mapping address at which the dump was made; never 0
//   16     8    header size, always 32
//   24     8    image length L
//   32     L    the relocated region
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct MmapDumpHeader {
  uint32_t magic;
  uint32_t image_crc;
  uint64_t mapping_address;
  uint64_t header_size;
  uint64_t image_length;
};
#pragma pack(pop)
static_assert(sizeof(MmapDumpHeader) == 32);
static_assert(offsetof(MmapDumpHeader, image_crc) == 4);
static_assert(offsetof(MmapDumpHeader, mapping_address) == 8);
static_assert(offsetof(MmapDumpHeader, header_size) == 16);
static_assert(offsetof(MmapDumpHeader, image_length) == 24);

inline constexpr uint32_t kDumpMagic = 28;

using DumpRelease = void (*)(void* image);

// Returns 0 once the dump is on disk, with the CRC of its image in the header,
// or -1 when the source cannot be restored or the target made (a symbolic link
// at `target` is not followed).
int brp_create_mmap_dump(const char* source, const char* target);
// Maps the dump at its recorded address. Returns the image and stores the
// release function in *release, or null (the address range is taken, the file is
// not exactly header + image long, or its header or region header is corrupt).
void* brp_restore_mmap_dump(const char* path, DumpRelease* release);
// The image's CRC against the header of a dump mapped by
// brp_restore_mmap_dump: 1 when it matches, 0 when the dump carries none, -1
// when it differs. Reads the whole image: for the tool's checks, not for a
// worker's load.
int brp_mmap_dump_crc_state(const void* image);
// The same for the dump file at `path`, read with plain reads (no mapping);
// -1 also when the file cannot be read or is not header + image long.
int brp_mmap_dump_file_crc_state(const char* path);
// Buffer maker for brp_restore_dump_ex: the image area of a newly mapped,
// shared dump file at `path` (passed as arg).
void* mmapdumpfile_calloc(size_t len, void* path);
void mmapdumpfile_free(void* image);
