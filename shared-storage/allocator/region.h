// Region allocator: a next-fit allocator that lives entirely inside one
// caller-supplied buffer, so that the buffer can be written to a file as it is
// and used again at another address once its stored addresses are fixed up.
//
// A region starts with a 56-byte header and is tiled by chunks, each an 11-byte
// header followed by its payload. Payloads are not aligned; records stored in a
// region are packed and read unaligned. Every byte of bookkeeping is inside the
// buffer; the allocator never releases the buffer itself (its owner does).
//
// All integers are native little-endian (the only supported byte order).
//
// Region header (file layout, part of every stored image):
//   offset size field            meaning
//   0      4    algorithm        allocation algorithm; only 0 exists
//   4      4    init_mark        12345 once initialised
//   8      8    region_size      bytes of the whole region, header included
//   16     8    next_elem        chunk where the next search starts; null before
//                                the first allocation
//   24     8    pointers_table   numbered root addresses (region_info.h); null
//                                until made
//   32     8    requested_bytes  sum of all request sizes, failed ones included
//   40     8    request_count    number of requests, failed ones included
//   48     8    pointers_count   entries of pointers_table
//
// Chunk header:
//   0      2    sign             'B' 'R'
//   2      8    size             payload bytes
//   10     1    status           'U' used, 'F' free
//   11     size payload          the address handed out is chunk + 11
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct RegionHeader {
  int32_t algorithm;
  int32_t init_mark;
  uint64_t region_size;
  unsigned char* next_elem;
  void** pointers_table;
  uint64_t requested_bytes;
  uint64_t request_count;
  uint64_t pointers_count;
};

struct ChunkHeader {
  char sign[2];
  uint64_t size;
  char status;
};
#pragma pack(pop)

static_assert(sizeof(RegionHeader) == 56);
static_assert(offsetof(RegionHeader, init_mark) == 4);
static_assert(offsetof(RegionHeader, region_size) == 8);
static_assert(offsetof(RegionHeader, next_elem) == 16);
static_assert(offsetof(RegionHeader, pointers_table) == 24);
static_assert(offsetof(RegionHeader, requested_bytes) == 32);
static_assert(offsetof(RegionHeader, request_count) == 40);
static_assert(offsetof(RegionHeader, pointers_count) == 48);
static_assert(sizeof(ChunkHeader) == 11);
static_assert(offsetof(ChunkHeader, size) == 2);
static_assert(offsetof(ChunkHeader, status) == 10);
static_assert(alignof(RegionHeader) == 1 && alignof(ChunkHeader) == 1);

inline constexpr int32_t kRegionInitMark = 12345;
inline constexpr uint64_t kRegionHeaderSize = sizeof(RegionHeader);
inline constexpr uint64_t kChunkHeaderSize = sizeof(ChunkHeader);
// Offset of the first payload: region header plus one chunk header.
inline constexpr uint64_t kFirstPayloadOffset = kRegionHeaderSize + kChunkHeaderSize;
inline constexpr char kChunkUsed = 'U';
inline constexpr char kChunkFree = 'F';

// A region is addressed by the start of its buffer.
using Region = void;

// ---- initialisation ------------------------------------------------------

// Makes `buffer` a region of `size` bytes. Returns 0, or -1 when size <= 67.
// A buffer that already carries the init mark is left untouched (returns 0).
int brp_malloc_init2(void* buffer, uint64_t size);
// As brp_malloc_init2; `name` ("SBRK", "sbrk", anything, or null) always
// selects algorithm 0.
int brp_malloc_init3(void* buffer, uint64_t size, const char* name);
int brp_malloc_init_1(void* buffer, uint64_t size, int algorithm);

// Returns -1 when the region is not initialised, else its algorithm number.
int brp_get_alloc_alg(const Region* region);
RegionHeader* brp_get_storage_ptr(Region* region);

// Process-wide lock hooks; they do nothing (a region is used by one thread at a
// time) but every operation calls them in matched pairs.
void lock();
void unlock();

// ---- guarded operations ---------------------------------------------------
// Each refuses an uninitialised region with "<name> was used without init of
// array\n" on stderr and returns its failure value.

void* brp_malloc(Region* region, uint64_t size);
void brp_free(Region* region, void* p);
void* brp_realloc(Region* region, void* p, uint64_t size);
// count * size is computed in signed 32-bit arithmetic; a product that does
// not fit becomes a huge request that fails.
void* brp_calloc(Region* region, int32_t count, int32_t size);
// Zero-fills the payload before releasing it; aborts on an invalid address.
void brp_free_null(Region* region, void* p);
void* brp_realloc_null(Region* region, void* p, uint64_t size);

// Copies in the region (through brp_calloc); null when they do not fit.
char* brp_strdup(Region* region, const char* text);
char* brp_strndup(Region* region, const char* text, uint64_t max_len);
void* brp_dup(Region* region, const void* bytes, uint64_t n);

// ---- unchecked forms ------------------------------------------------------

void* brp_malloc_1(Region* region, uint64_t size);
void brp_free_1(Region* region, void* p);
void* brp_realloc_1(Region* region, void* p, uint64_t size);
void* brp_calloc_1(Region* region, int32_t count, int32_t size);
void brp_free_null_1(Region* region, void* p);
void* brp_realloc_null_1(Region* region, void* p, uint64_t size);

void* brp_malloc_internal(Region* region, uint64_t size, bool take_lock);
void brp_free_internal(Region* region, void* p, bool take_lock);
void* brp_calloc_internal(Region* region, int32_t count, int32_t size, bool take_lock);
void brp_free_null_internal(Region* region, void* p, bool take_lock);

// ---- chunk primitives ----------------------------------------------------

void brp_set_sign(unsigned char* chunk);
void brp_set_used(unsigned char* chunk);
void brp_set_free(unsigned char* chunk);
bool brp_set_is_sign(const unsigned char* chunk);
// 0 when a chunk follows `chunk`; 1 or 2 when it is the last one.
int brp_is_end_chank(const Region* region, const unsigned char* chunk);
// The chunk after `chunk`, wrapping to the first chunk after the last one.
unsigned char* brp_find_next_elem(Region* region, unsigned char* chunk);
// Absorbs the free chunks that follow the free chunk `chunk`; true when any.
bool brp_try_concat_next(Region* region, unsigned char* chunk);

void brp_zero_mem(void* dst, uint64_t n);
void brp_mem_cpy(void* dst, const void* src, uint64_t n);

// Unaligned access to a chunk header's fields.
uint64_t brp_chunk_size(const unsigned char* chunk);
char brp_chunk_status(const unsigned char* chunk);
