// Regions for tests: one in a zero-filled heap block, and a reader of the
// region maps that the source readers fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "allocator/region.h"
#include "containers/strmap.h"

namespace test_support {

// A region of `size` bytes in a zero-filled heap block, initialised; aborts
// when the block cannot be had or the size is too small for a region. The
// block is freed with the object: every pointer into it dies then.
class TestRegion {
 public:
  explicit TestRegion(uint64_t size = 1 << 20)
      : buf_(static_cast<unsigned char*>(std::calloc(1, size))), size_(size) {
    if (buf_ == nullptr || brp_malloc_init2(buf_, size) != 0) std::abort();
  }
  ~TestRegion() { std::free(buf_); }
  TestRegion(const TestRegion&) = delete;
  TestRegion& operator=(const TestRegion&) = delete;

  Region* get() const { return buf_; }
  unsigned char* bytes() const { return buf_; }
  uint64_t size() const { return size_; }
  // True when `p` points into the block.
  bool owns(const void* p) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(buf_);
    return at >= start && at - start < size_;
  }
  // The allocation requests the region has counted so far.
  uint64_t requests() const {
    uint64_t n;
    std::memcpy(&n, buf_ + offsetof(RegionHeader, request_count), sizeof n);
    return n;
  }

 private:
  unsigned char* buf_;
  uint64_t size_;
};

// Every key of the region map `m` with its 4-byte signed value. Values sit at
// unaligned addresses in the region, so they are copied out, never dereferenced.
inline std::map<std::string, int32_t> int_entries(StrMap* m, Region* region) {
  std::map<std::string, int32_t> out;
  StrMapIter it = brp_map_iter_();
  while (const char* key = brp_map_next_(m, &it, region)) {
    int32_t v;
    std::memcpy(&v, brp_map_value_(&it, region), sizeof v);
    out[key] = v;
  }
  return out;
}

}  // namespace test_support
