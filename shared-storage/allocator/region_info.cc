// Region information and sizing: pointers table, size queries, the sizing
// arena, and walking/printing the chunks of a region.
#include "allocator/region_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Region is void, so the byte pointer made here is what lets offsets be added to a region's start.
inline unsigned char* base(Region* region) { return static_cast<unsigned char*>(region); }
inline RegionHeader* header(Region* region) { return static_cast<RegionHeader*>(region); }
inline const RegionHeader* header(const Region* region) {
  return static_cast<const RegionHeader*>(region);
}
// Only computes the address at offset 56. Until the first allocation no chunk stands there, so
// callers that read it go through has_first_chunk.
inline unsigned char* first_chunk(Region* region) { return base(region) + kRegionHeaderSize; }
// Addresses taken from a header may point anywhere, so they are compared as integers; ordering
// unrelated pointers directly has no specified result.
inline uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Address 1 cannot be a chunk, and it differs from null, so a caller that starts with a null chunk
// pointer can tell failure from a variable that was not set.
unsigned char* const kWalkStuck = reinterpret_cast<unsigned char*>(1);

// Runs before the unchecked form is entered, so a refused call takes no lock and uses no header
// field beyond what the algorithm query reads.
bool guard(const Region* region, const char* name) {
  if (brp_get_alloc_alg(region) == 0) return true;
  std::fprintf(stderr, "%s was used without init of array\n", name);
  return false;
}

// The pointers table as stored, or null when the header's table does not lie
// inside the region (a damaged image must not lead reads elsewhere). Entries
// are unaligned: read and write them with memcpy.
unsigned char* table_of(Region* region) {
  const RegionHeader* h = header(region);
  unsigned char* table = reinterpret_cast<unsigned char*>(h->pointers_table);
  if (table == nullptr) return nullptr;
  // The earliest possible table is the payload of the first chunk, at offset 67.
  const uintptr_t start = addr(base(region)) + kFirstPayloadOffset;
  const uintptr_t end = addr(base(region)) + h->region_size;
  if (addr(table) < start || addr(table) > end) return nullptr;
  // Dividing the space left avoids the overflow that pointers_count * 8 could have, and the range
  // check above keeps the subtraction from going below zero. A table at offset 200 of a 256-byte
  // region has room for 56 / 8 = 7 entries, so a count of 1000 is refused.
  if (h->pointers_count > (end - addr(table)) / sizeof(void*)) return nullptr;
  return table;
}

// Whether the first chunk exists: a region large enough for one header and
// the "BR" sign where the first chunk starts.
bool has_first_chunk(Region* region) {
  // The size is tested first so that the sign is read only when it lies inside the region. An
  // initialised region without allocations has no sign there and answers false.
  return header(region)->region_size >= kFirstPayloadOffset && brp_set_is_sign(first_chunk(region));
}

}  // namespace

// ---- pointers table ---------------------------------------------------------

int brp_make_pointers_table_1(Region* region, uint64_t n) {
  lock();
  RegionHeader* h = header(region);
  int result = 0;
  // An existing table wins whatever n is, because addresses may already be stored in it.
  if (h->pointers_table == nullptr) {
    // The limit is tested before the cast, which would otherwise turn a count such as 2^32 + 2
    // into 2. The zero fill makes unset entries read as null, and false is passed because this
    // function already holds the lock.
    void* table = n > static_cast<uint64_t>(INT32_MAX)
                      ? nullptr
                      : brp_calloc_internal(region, static_cast<int32_t>(n), 8, false);
    // On failure the header keeps its null table, so a later call can try again.
    if (table == nullptr) {
      result = 1;
    } else {
      h->pointers_table = static_cast<void**>(table);
      h->pointers_count = n;
    }
  }
  unlock();
  return result;
}

void* brp_get_pointer_with_number_1(Region* region, uint64_t i) {
  lock();
  void* value = nullptr;
  unsigned char* table = table_of(region);
  // Null answers three cases alike: no usable table, an index out of range, and an entry that
  // holds null.
  if (table != nullptr && i < header(region)->pointers_count) {
    std::memcpy(&value, table + i * sizeof(void*), sizeof value);
  }
  unlock();
  return value;
}

int brp_set_pointer_to_number_1(Region* region, uint64_t i, void* address) {
  lock();
  unsigned char* table = table_of(region);
  // table_of has already checked pointers_count against the region's end, so an index below the
  // count keeps the write inside the region. The result is 0 even when nothing was stored.
  if (table != nullptr && i < header(region)->pointers_count) {
    std::memcpy(table + i * sizeof(void*), &address, sizeof address);
  }
  unlock();
  return 0;
}

int brp_make_pointers_table(Region* region, uint64_t n) {
  return guard(region, "brp_make_pointers_table") ? brp_make_pointers_table_1(region, n) : 1;
}
void* brp_get_pointer_with_number(Region* region, uint64_t i) {
  return guard(region, "brp_get_pointer_with_number") ? brp_get_pointer_with_number_1(region, i)
                                                      : nullptr;
}
int brp_set_pointer_to_number(Region* region, uint64_t i, void* address) {
  return guard(region, "brp_set_pointer_to_number") ? brp_set_pointer_to_number_1(region, i, address)
                                                    : 1;
}

// ---- sizes --------------------------------------------------------------------

uint64_t brp_get_region_size_1(const Region* region) {
  lock();
  // Unlike the other unchecked forms here, this one tests the mark itself, so it answers 0 for an
  // unmarked buffer.
  const uint64_t size = header(region)->init_mark == kRegionInitMark ? header(region)->region_size : 0;
  unlock();
  return size;
}

uint64_t brp_get_region_size(const Region* region) {
  return brp_get_alloc_alg(region) == 0 ? brp_get_region_size_1(region) : 0;
}

unsigned char* brp_get_next_elem_1(Region* region) {
  lock();
  unsigned char* next = header(region)->next_elem;
  unlock();
  return next;
}

unsigned char* brp_get_next_elem(Region* region) {
  return guard(region, "brp_get_next_elem") ? brp_get_next_elem_1(region) : nullptr;
}

namespace {
// Adds payload bytes only; chunk headers and an unowned tail are left out.
uint64_t sum_with_status(Region* region, char status) {
  if (!has_first_chunk(region)) return 0;
  uint64_t total = 0;
  unsigned char* c = first_chunk(region);
  for (;;) {
    if (brp_chunk_status(c) == status) total += brp_chunk_size(c);
    // The end is tested before stepping, since up to 11 bytes that form no chunk may follow the
    // last one. brp_find_next_elem would not do here: it wraps, and the loop would not end.
    if (brp_is_end_chank(region, c) != 0) break;
    // A chunk at offset 56 with 10 payload bytes is followed by one at 56 + 11 + 10 = 77.
    c += kChunkHeaderSize + brp_chunk_size(c);
  }
  return total;
}
}  // namespace

// The sum is not the largest request that fits. Free neighbours of 30 and 40 bytes give 70, yet
// merged they serve 81, because the second header becomes payload; separated by a used chunk they
// serve 40 at most.
uint64_t brp_get_free_1(Region* region) {
  lock();
  const uint64_t total = sum_with_status(region, kChunkFree);
  unlock();
  return total;
}

// Counts chunk sizes, not request sizes: a request of 20 served by a whole chunk of 31 adds 31.
uint64_t brp_get_inuse_1(Region* region) {
  lock();
  const uint64_t total = sum_with_status(region, kChunkUsed);
  unlock();
  return total;
}

uint64_t brp_get_free(Region* region) {
  return guard(region, "brp_get_free") ? brp_get_free_1(region) : 0;
}
uint64_t brp_get_inuse(Region* region) {
  return guard(region, "brp_get_inuse") ? brp_get_inuse_1(region) : 0;
}

uint64_t brp_summary_allocation_size(const Region* region) {
  lock();
  const RegionHeader* h = header(region);
  // One request of 10 bytes gives 10 + 11 + 67 = 88. With no requests the result is 67, which is
  // one byte too small to initialise a region.
  const uint64_t size = h->requested_bytes + h->request_count * kChunkHeaderSize + kFirstPayloadOffset;
  unlock();
  return size;
}

Region* ovra_sizing_arena_new(size_t size) {
  // The zero fill matters: initialisation leaves a buffer that already carries the mark untouched,
  // and recycled heap memory could hold one.
  void* block = std::calloc(1, size);
  if (block == nullptr) {
    std::fprintf(stderr, "[0177] Cannot allocate %zu bytes for the sizing arena\n", size);
    std::exit(-1);
  }
  // Sizes of 67 or less are refused here, after the block was obtained.
  if (brp_malloc_init2(block, size) != 0) {
    std::fprintf(stderr, "[0178] Something wrong on initialization calculate size state\n");
    std::free(block);
    std::exit(-1);
  }
  return block;
}

// ---- walking ------------------------------------------------------------------

void* brp_get_next_region_info_internal(Region* region, void* p, unsigned char** chunk_out,
                                        bool take_lock) {
  if (take_lock) lock();
  // Both outputs start as failure and are replaced together, so a null result goes with kWalkStuck
  // and a payload with its own chunk.
  void* result = nullptr;
  *chunk_out = kWalkStuck;
  if (p == nullptr) {
    if (has_first_chunk(region)) {
      *chunk_out = first_chunk(region);
      result = first_chunk(region) + kChunkHeaderSize;
    }
  } else {
    // The caller passes a payload address; its header lies 11 bytes before it.
    unsigned char* c = static_cast<unsigned char*>(p) - kChunkHeaderSize;
    const uintptr_t end = addr(base(region)) + header(region)->region_size;
    // The whole header must lie inside the region before its sign is read, so a stray address is
    // refused without being followed.
    if (addr(c) >= addr(first_chunk(region)) && addr(c) + kChunkHeaderSize <= end &&
        brp_set_is_sign(c)) {
      // After the last chunk this yields the first one again. Callers detect the wrap by comparing
      // with the first chunk.
      unsigned char* next = brp_find_next_elem(region, c);
      *chunk_out = next;
      result = next + kChunkHeaderSize;
    }
  }
  if (take_lock) unlock();
  return result;
}

void* brp_get_next_region_info_1(Region* region, void* p, unsigned char** chunk_out) {
  return brp_get_next_region_info_internal(region, p, chunk_out, true);
}

void* brp_get_next_region_info(Region* region, void* p, unsigned char** chunk_out) {
  if (!guard(region, "brp_get_next_region_info")) {
    *chunk_out = kWalkStuck;
    return nullptr;
  }
  return brp_get_next_region_info_1(region, p, chunk_out);
}

void brp_return_allocation_picture_1(Region* region, char* buffer, uint64_t len) {
  lock();
  unsigned char* c = nullptr;
  void* p = brp_get_next_region_info_internal(region, nullptr, &c, false);
  // The caller's buffer is left as it was in this case, without even a terminator.
  if (c == kWalkStuck) {
    std::printf("Incorrect data\n");
    unlock();
    return;
  }
  uint64_t written = 0;
  for (;;) {
    buffer[written++] = brp_chunk_status(c);
    // One letter is written before the test, so len 2 and len 3 both give one letter and len 4
    // gives two. The subtraction is unsigned, which is why len must be at least 2.
    if (written >= len - 2) break;
    p = brp_get_next_region_info_internal(region, p, &c, false);
    // A walk that gets stuck midway still ends in a terminated string of the letters found so far.
    if (c == kWalkStuck || c == first_chunk(region)) break;
  }
  buffer[written] = '\0';
  unlock();
}

void brp_return_allocation_picture(Region* region, char* buffer, uint64_t len) {
  if (guard(region, "brp_return_allocation_picture")) brp_return_allocation_picture_1(region, buffer, len);
}

void brp_return_allocation_stdout_1(Region* region) {
  lock();
  unsigned char* c = nullptr;
  void* p = brp_get_next_region_info_internal(region, nullptr, &c, false);
  if (c == kWalkStuck) {
    std::printf("Incorrect data\n");
    unlock();
    return;
  }
  uint64_t sizes = 0;
  // Starts with the region header, then grows by header plus payload per chunk: 56 + 21 + 31 = 108
  // for chunks of 10 and 20. An unowned tail is not included.
  uint64_t dirty = kRegionHeaderSize;
  int number = 1;
  for (;;) {
    const uint64_t size = brp_chunk_size(c);
    std::printf("%d) STATUS %c SIZE %lu ST %lu DC %lu\n", number++, brp_chunk_status(c),
                static_cast<unsigned long>(size), static_cast<unsigned long>(kRegionHeaderSize),
                static_cast<unsigned long>(kChunkHeaderSize));
    sizes += size;
    dirty += size + kChunkHeaderSize;
    p = brp_get_next_region_info_internal(region, p, &c, false);
    if (c == kWalkStuck || c == first_chunk(region)) break;
  }
  std::printf("----> SIZE %lu DIRTY %lu\n", static_cast<unsigned long>(sizes),
              static_cast<unsigned long>(dirty));
  unlock();
}

void brp_return_allocation_stdout(Region* region) {
  if (guard(region, "brp_return_allocation_stdout")) brp_return_allocation_stdout_1(region);
}
