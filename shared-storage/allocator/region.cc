// Region allocator: initialisation, next-fit allocation with split and merge,
// release and reallocation. See region.h for the layout.
//
// Address arithmetic on chunk sizes read from a region is done on integers, not
// pointers: a size taken from a damaged image may point anywhere, and the end
// test must be able to say so without forming an out-of-range pointer.
#include "allocator/region.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

inline unsigned char* base(Region* region) { return static_cast<unsigned char*>(region); }
inline const unsigned char* base(const Region* region) {
  return static_cast<const unsigned char*>(region);
}
inline RegionHeader* header(Region* region) { return static_cast<RegionHeader*>(region); }
inline const RegionHeader* header(const Region* region) {
  return static_cast<const RegionHeader*>(region);
}
inline ChunkHeader* chunk(unsigned char* c) { return reinterpret_cast<ChunkHeader*>(c); }
inline unsigned char* first_chunk(Region* region) { return base(region) + kRegionHeaderSize; }

inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// True when a whole chunk header at c lies inside the region (after the
// region header), so that its fields may be read.
bool header_in_region(const Region* region, const unsigned char* c) {
  const uintptr_t start = addr(base(region)) + kRegionHeaderSize;
  const uint64_t size = header(region)->region_size;
  if (size < kFirstPayloadOffset) return false;
  const uintptr_t end = addr(base(region)) + size;
  return addr(c) >= start && addr(c) <= end - kChunkHeaderSize;
}

// Checks an address handed to release or reallocation. Returns its chunk, or
// null after writing the message that says what is wrong with it. Addresses
// whose header would lie outside the region are refused as out of storage too:
// reading a header there would read outside the buffer.
unsigned char* checked_chunk_of(Region* region, void* p) {
  unsigned char* c = static_cast<unsigned char*>(p) - kChunkHeaderSize;
  if (addr(p) < addr(base(region)) + kFirstPayloadOffset || !header_in_region(region, c)) {
    std::fprintf(stderr, "%p corrupted, out of storage\n", p);
    return nullptr;
  }
  if (!brp_set_is_sign(c)) {
    std::fprintf(stderr, "%p is garbage\n", p);
    return nullptr;
  }
  if (chunk(c)->status == kChunkFree) {
    std::fprintf(stderr, "%p is freed earlier\n", p);
    return nullptr;
  }
  return c;
}

// Request size of a zeroed allocation: count * size in signed 32-bit
// arithmetic, widened with its sign, so that a product of 2^31 or more becomes
// a huge request that fails. A product that does not even fit in 32 bits
// would wrap around to a small request and hand out less memory than the
// caller is about to clear; it is made a failing request as well.
uint64_t calloc_request(int32_t count, int32_t size) {
  const int64_t product = static_cast<int64_t>(count) * size;
  if (product > static_cast<int64_t>(UINT32_MAX) || product < INT32_MIN) return UINT64_MAX;
  const int32_t as_int = static_cast<int32_t>(static_cast<uint32_t>(product));
  return static_cast<uint64_t>(static_cast<int64_t>(as_int));
}

bool guard(const Region* region, const char* name) {
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fprintf(stderr, "%s was used without init of array\n", name);
  return false;
}

}  // namespace

// ---- locks ----------------------------------------------------------------

void lock() {}
void unlock() {}

// ---- chunk primitives -----------------------------------------------------

void brp_set_sign(unsigned char* c) {
  c[0] = 'B';
  c[1] = 'R';
}
void brp_set_used(unsigned char* c) { chunk(c)->status = kChunkUsed; }
void brp_set_free(unsigned char* c) { chunk(c)->status = kChunkFree; }
bool brp_set_is_sign(const unsigned char* c) { return c[0] == 'B' && c[1] == 'R'; }
uint64_t brp_chunk_size(const unsigned char* c) {
  return reinterpret_cast<const ChunkHeader*>(c)->size;
}
char brp_chunk_status(const unsigned char* c) {
  return reinterpret_cast<const ChunkHeader*>(c)->status;
}

int brp_is_end_chank(const Region* region, const unsigned char* c) {
  const uintptr_t end = addr(base(region)) + header(region)->region_size;
  if (addr(c) >= end || end - addr(c) < kChunkHeaderSize) return 1;
  const uint64_t room = end - addr(c);
  // The follower would start at p = c + 11 + size; at or beyond the end means
  // that c is the last chunk and fills the region to its end.
  if (brp_chunk_size(c) >= room - kChunkHeaderSize) return 2;
  const uintptr_t p = addr(c) + kChunkHeaderSize + brp_chunk_size(c);
  if (end - p <= kChunkHeaderSize) return 1;  // an unowned tail follows
  if (brp_set_is_sign(reinterpret_cast<const unsigned char*>(p))) return 0;
  return 1;
}

unsigned char* brp_find_next_elem(Region* region, unsigned char* c) {
  if (brp_is_end_chank(region, c) != 0) return first_chunk(region);
  return c + kChunkHeaderSize + brp_chunk_size(c);
}

bool brp_try_concat_next(Region* region, unsigned char* c) {
  if (chunk(c)->status != kChunkFree) return false;
  bool merged = false;
  while (brp_is_end_chank(region, c) == 0) {
    unsigned char* follower = c + kChunkHeaderSize + brp_chunk_size(c);
    if (chunk(follower)->status != kChunkFree) break;
    chunk(c)->size = brp_chunk_size(c) + brp_chunk_size(follower) + kChunkHeaderSize;
    merged = true;
  }
  return merged;
}

void brp_zero_mem(void* dst, uint64_t n) {
  if (n != 0) std::memset(dst, 0, n);
}
void brp_mem_cpy(void* dst, const void* src, uint64_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

// ---- initialisation -------------------------------------------------------

int brp_malloc_init_1(void* buffer, uint64_t size, int algorithm) {
  lock();
  if (size <= kFirstPayloadOffset) {
    unlock();
    return -1;
  }
  RegionHeader* h = static_cast<RegionHeader*>(buffer);
  if (h->init_mark == kRegionInitMark) {
    unlock();
    return 0;
  }
  brp_zero_mem(buffer, size);
  h->region_size = size;
  h->next_elem = nullptr;
  h->algorithm = algorithm;
  h->init_mark = kRegionInitMark;
  h->pointers_table = nullptr;
  h->pointers_count = 0;
  h->requested_bytes = 0;
  h->request_count = 0;
  unlock();
  return 0;
}

int brp_malloc_init2(void* buffer, uint64_t size) { return brp_malloc_init_1(buffer, size, 0); }

int brp_malloc_init3(void* buffer, uint64_t size, const char* name) {
  // "SBRK"/"sbrk" name algorithm 0, and so does every other name: it is the
  // only algorithm there is.
  (void)name;
  return brp_malloc_init_1(buffer, size, 0);
}

int brp_get_alloc_alg(const Region* region) {
  if (region == nullptr || header(region)->init_mark != kRegionInitMark) return -1;
  return header(region)->algorithm;
}

RegionHeader* brp_get_storage_ptr(Region* region) { return header(region); }

// ---- allocation -----------------------------------------------------------

void* brp_malloc_internal(Region* region, uint64_t n, bool take_lock) {
  if (take_lock) lock();
  RegionHeader* h = header(region);
  h->requested_bytes += n;
  h->request_count += 1;
  void* result = nullptr;
  const uint64_t total = h->region_size;
  unsigned char* first = first_chunk(region);

  if (h->next_elem == nullptr) {
    if (total >= kFirstPayloadOffset && n <= total - kFirstPayloadOffset) {
      brp_set_sign(first);
      brp_set_used(first);
      chunk(first)->size = n;
      h->next_elem = first;
      const uint64_t tail = total - n - kFirstPayloadOffset;
      if (tail >= kChunkHeaderSize + 1) {
        unsigned char* rest = first + kChunkHeaderSize + n;
        brp_set_sign(rest);
        brp_set_free(rest);
        chunk(rest)->size = tail - kChunkHeaderSize;
        h->next_elem = rest;
      }
      result = first + kChunkHeaderSize;
    }
    if (take_lock) unlock();
    return result;
  }

  unsigned char* start = nullptr;
  if (header_in_region(region, h->next_elem) && brp_set_is_sign(h->next_elem)) {
    start = h->next_elem;
  } else if (header_in_region(region, first) && brp_set_is_sign(first)) {
    start = first;
  }
  if (start == nullptr) {
    if (take_lock) unlock();
    return nullptr;
  }

  unsigned char* stop = start;
  unsigned char* c = start;
  // A healthy walk wraps at most twice before it meets stop again (once to get
  // back, once more after a merge moved stop past the wrap). A damaged chain in
  // a restored image where stop is not reachable from the first chunk must not
  // loop forever.
  int wraps = 0;
  for (;;) {
    ChunkHeader* ch = chunk(c);
    if (ch->status == kChunkFree) {
      const uint64_t size = ch->size;
      if (size == n) {
        brp_set_used(c);
        h->next_elem = brp_find_next_elem(region, c);
        result = c + kChunkHeaderSize;
        break;
      }
      if (size > n) {
        if (size - n > kChunkHeaderSize) {
          unsigned char* rest = c + kChunkHeaderSize + n;
          brp_set_sign(rest);
          brp_set_free(rest);
          chunk(rest)->size = size - n - kChunkHeaderSize;
          ch->size = n;
        }
        brp_set_used(c);
        h->next_elem = brp_find_next_elem(region, c);
        result = c + kChunkHeaderSize;
        break;
      }
      if (brp_try_concat_next(region, c)) {
        stop = c;
        // The merge may have swallowed the chunk next_elem designates (after
        // the search wrapped around to chunks before it); it must stay live.
        const uintptr_t merged_end = addr(c) + kChunkHeaderSize + ch->size;
        if (addr(h->next_elem) > addr(c) && addr(h->next_elem) < merged_end) h->next_elem = c;
        if (ch->size >= n) continue;
      }
    }
    if (brp_is_end_chank(region, c) != 0 && ++wraps > 3) break;
    c = brp_find_next_elem(region, c);
    if (c == stop) break;
  }
  if (take_lock) unlock();
  return result;
}

void brp_free_internal(Region* region, void* p, bool take_lock) {
  if (p == nullptr) return;
  if (take_lock) lock();
  unsigned char* c = checked_chunk_of(region, p);
  if (c != nullptr) brp_set_free(c);
  if (take_lock) unlock();
}

void* brp_calloc_internal(Region* region, int32_t count, int32_t size, bool take_lock) {
  const uint64_t n = calloc_request(count, size);
  void* p = brp_malloc_internal(region, n, take_lock);
  if (p != nullptr) brp_zero_mem(p, n);
  return p;
}

void brp_free_null_internal(Region* region, void* p, bool take_lock) {
  if (p == nullptr) return;
  if (take_lock) lock();
  unsigned char* c = checked_chunk_of(region, p);
  if (c == nullptr) std::abort();
  brp_zero_mem(p, brp_chunk_size(c));
  brp_set_free(c);
  if (take_lock) unlock();
}

void* brp_malloc_1(Region* region, uint64_t size) { return brp_malloc_internal(region, size, true); }
void brp_free_1(Region* region, void* p) { brp_free_internal(region, p, true); }
void* brp_calloc_1(Region* region, int32_t count, int32_t size) {
  return brp_calloc_internal(region, count, size, true);
}
void brp_free_null_1(Region* region, void* p) { brp_free_null_internal(region, p, true); }

void* brp_realloc_1(Region* region, void* p, uint64_t n) {
  lock();
  void* result = nullptr;
  if (p == nullptr) {
    result = brp_malloc_internal(region, n, false);
  } else if (unsigned char* c = checked_chunk_of(region, p)) {
    result = brp_malloc_internal(region, n, false);
    if (result != nullptr) {
      const uint64_t old = brp_chunk_size(c);
      brp_mem_cpy(result, p, old < n ? old : n);
      brp_free_internal(region, p, false);
    }
  }
  unlock();
  return result;
}

void* brp_realloc_null_1(Region* region, void* p, uint64_t n) {
  // The new block comes from a zeroed allocation whose size is a signed
  // 32-bit value. A size beyond 32 bits would wrap to a small block smaller
  // than the copy below; it is made a failing (negative, huge) request instead.
  const int32_t size =
      n > UINT32_MAX ? -1 : static_cast<int32_t>(static_cast<uint32_t>(n));
  lock();
  void* result = nullptr;
  if (p == nullptr) {
    result = brp_calloc_internal(region, 1, size, false);
  } else if (unsigned char* c = checked_chunk_of(region, p)) {
    result = brp_calloc_internal(region, 1, size, false);
    if (result != nullptr) {
      const uint64_t old = brp_chunk_size(c);
      brp_mem_cpy(result, p, old < n ? old : n);
      brp_free_null_internal(region, p, false);
    }
  }
  unlock();
  return result;
}

// ---- guarded operations -----------------------------------------------------

void* brp_malloc(Region* region, uint64_t size) {
  return guard(region, "malloc") ? brp_malloc_1(region, size) : nullptr;
}
void brp_free(Region* region, void* p) {
  if (guard(region, "free")) brp_free_1(region, p);
}
void* brp_realloc(Region* region, void* p, uint64_t size) {
  return guard(region, "realloc") ? brp_realloc_1(region, p, size) : nullptr;
}
void* brp_calloc(Region* region, int32_t count, int32_t size) {
  return guard(region, "calloc") ? brp_calloc_1(region, count, size) : nullptr;
}
void brp_free_null(Region* region, void* p) {
  if (guard(region, "free_null")) brp_free_null_1(region, p);
}
void* brp_realloc_null(Region* region, void* p, uint64_t size) {
  return guard(region, "realloc_null") ? brp_realloc_null_1(region, p, size) : nullptr;
}

// ---- copies ---------------------------------------------------------------

char* brp_strdup(Region* region, const char* text) {
  const size_t len = std::strlen(text);
  if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
  char* copy = static_cast<char*>(brp_calloc(region, static_cast<int32_t>(len + 1), 1));
  if (copy != nullptr) brp_mem_cpy(copy, text, len);
  return copy;
}

char* brp_strndup(Region* region, const char* text, uint64_t max_len) {
  const size_t len = strnlen(text, max_len);
  if (len >= static_cast<size_t>(INT32_MAX)) return nullptr;
  char* copy = static_cast<char*>(brp_calloc(region, static_cast<int32_t>(len + 1), 1));
  if (copy != nullptr) brp_mem_cpy(copy, text, len);
  return copy;
}

void* brp_dup(Region* region, const void* bytes, uint64_t n) {
  if (n > static_cast<uint64_t>(INT32_MAX)) return nullptr;
  void* copy = brp_calloc(region, static_cast<int32_t>(n), 1);
  if (copy != nullptr) brp_mem_cpy(copy, bytes, n);
  return copy;
}
