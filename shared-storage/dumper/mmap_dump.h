// Mmap dump: an image already relocated for one fixed virtual address, used by
// mapping the file privately (copy-on-write) at exactly that address.
//
// File layout (little-endian; exactly 32 + L bytes):
//   offset size field
//   0      4    magic 28
//   4      4    reserved, zero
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
  uint32_t reserved;
  uint64_t mapping_address;
  uint64_t header_size;
  uint64_t image_length;
};
#pragma pack(pop)
static_assert(sizeof(MmapDumpHeader) == 32);
static_assert(offsetof(MmapDumpHeader, mapping_address) == 8);
static_assert(offsetof(MmapDumpHeader, header_size) == 16);
static_assert(offsetof(MmapDumpHeader, image_length) == 24);

inline constexpr uint32_t kDumpMagic = 28;

using DumpRelease = void (*)(void* image);

// Returns 0 once the dump is on disk, or -1 when the source cannot be restored
// or the target made (a symbolic link at `target` is not followed).
int brp_create_mmap_dump(const char* source, const char* target);
// Maps the dump at its recorded address. Returns the image and stores the
// release function in *release, or null (the address range is taken, the file is
// not exactly header + image long, or its header or region header is corrupt).
void* brp_restore_mmap_dump(const char* path, DumpRelease* release);
// Buffer maker for brp_restore_dump_ex: the image area of a newly mapped,
// shared dump file at `path` (passed as arg).
void* mmapdumpfile_calloc(size_t len, void* path);
void mmapdumpfile_free(void* image);
