// Image files for the image and dump tests: whole-file reads and writes of
// bytes, a deterministic build of linked records whose address slots are
// known, a parsed view of a written `.rules` file, and the encoder that crafts
// files the writer would never make.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"
#include "dumper/image.h"
#include "support/scratch.h"

namespace test_support {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t get_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void put_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }
inline void put_u32(unsigned char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// A stored record of the linked build: a list node with a text.
#pragma pack(push, 1)
struct Item {
  Item* next;
  char* text;
  uint32_t value;
};
#pragma pack(pop)
static_assert(sizeof(Item) == 20);

struct Slot {
  uint64_t position;
  uint64_t target;
  bool operator==(const Slot&) const = default;
};

// What a linked build stored where, as offsets from the region start.
struct Build {
  std::vector<Slot> slots;  // every stored address, ascending
  uint64_t root = 0;        // pointer number 0: the first item
};

inline std::string item_text(int i) { return "item-" + std::to_string(i); }

inline uint64_t offset_in(const void* base, const void* p) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base));
}

// Builds `items` linked records in the zero-filled buffer: a pointers table of
// two entries (0 the first item, 1 the last), each item pointing to its text
// and to the next item. Returns the slots, which are the same for every
// buffer. REQUIRES: the buffer holds `size` zero bytes.
inline Build build_linked(void* buffer, uint64_t size, int items) {
  Build b;
  if (brp_malloc_init2(buffer, size) != 0 || brp_make_pointers_table(buffer, 2) != 0) std::abort();
  Item* prev = nullptr;
  Item* first = nullptr;
  std::vector<Item*> all;
  for (int i = 0; i < items; ++i) {
    Item* it = static_cast<Item*>(brp_calloc(buffer, 1, sizeof(Item)));
    char* text = brp_strdup(buffer, item_text(i).c_str());
    if (it == nullptr || text == nullptr) std::abort();
    std::memcpy(&it->text, &text, sizeof text);
    const uint32_t value = 1000u + static_cast<uint32_t>(i);
    std::memcpy(&it->value, &value, sizeof value);
    if (prev != nullptr) std::memcpy(&prev->next, &it, sizeof it);
    if (first == nullptr) first = it;
    prev = it;
    all.push_back(it);
  }
  brp_set_pointer_to_number(buffer, 0, first);
  brp_set_pointer_to_number(buffer, 1, prev);

  const RegionHeader* h = static_cast<const RegionHeader*>(buffer);
  RegionHeader hv;
  std::memcpy(&hv, h, sizeof hv);
  b.slots.push_back({offsetof(RegionHeader, next_elem), offset_in(buffer, hv.next_elem)});
  b.slots.push_back({offsetof(RegionHeader, pointers_table), offset_in(buffer, hv.pointers_table)});
  if (first != nullptr) {
    const uint64_t table = offset_in(buffer, hv.pointers_table);
    b.slots.push_back({table, offset_in(buffer, first)});
    b.slots.push_back({table + 8, offset_in(buffer, prev)});
    b.root = offset_in(buffer, first);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    Item v;
    std::memcpy(&v, all[i], sizeof v);
    if (v.next != nullptr) b.slots.push_back({offset_in(buffer, &all[i]->next), offset_in(buffer, v.next)});
    b.slots.push_back({offset_in(buffer, &all[i]->text), offset_in(buffer, v.text)});
  }
  std::sort(b.slots.begin(), b.slots.end(),
            [](const Slot& x, const Slot& y) { return x.position < y.position; });
  return b;
}

// Two zero-filled buffers of `size` bytes at exactly `distance` bytes apart,
// carved from one block so the distance is under the test's control.
class TwinBuffers {
 public:
  TwinBuffers(uint64_t size, uint64_t distance)
      : block_(static_cast<unsigned char*>(std::calloc(1, distance + size))), size_(size),
        distance_(distance) {
    if (block_ == nullptr || distance < size) std::abort();
  }
  ~TwinBuffers() { std::free(block_); }
  TwinBuffers(const TwinBuffers&) = delete;
  TwinBuffers& operator=(const TwinBuffers&) = delete;
  unsigned char* a() const { return block_; }
  unsigned char* b() const { return block_ + distance_; }
  uint64_t size() const { return size_; }

 private:
  unsigned char* block_;
  uint64_t size_;
  uint64_t distance_;
};

// The fields of a written `.rules` file.
struct FileView {
  unsigned char magic = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  uint64_t count = 0;
  std::vector<Slot> records;
  uint64_t image_offset = 0;
};

inline FileView parse(const Bytes& f) {
  FileView v;
  if (f.size() < kImageFileHeaderSize) std::abort();
  v.magic = f[0];
  v.length = get_u64(&f[1]);
  std::memcpy(&v.crc, &f[9], 4);
  v.count = get_u64(&f[13]);
  for (uint64_t i = 0; i < v.count; ++i) {
    const unsigned char* r = &f[kImageFileHeaderSize + i * kPointerRecordSize];
    v.records.push_back({get_u64(r), get_u64(r + 8)});
  }
  v.image_offset = kImageFileHeaderSize + v.count * kPointerRecordSize;
  return v;
}

// Writes `base` + target into every slot of `image`: the image as it would be
// if it had been restored at `base`.
inline void rebase(unsigned char* image, const std::vector<Slot>& slots, uintptr_t base) {
  for (const Slot& s : slots) put_u64(image + s.position, base + s.target);
}

// Writes two linked builds of `items` items in `size`-byte regions to `path`.
// Returns the build's slots; *plain gets the bytes of the first build as they
// were before writing, *twin those of the second build.
inline Build write_linked_file(const std::string& path, uint64_t size, int items, Bytes* plain,
                               Bytes* twin, unsigned char key = kImageKey) {
  TwinBuffers t(size, size + 4096);
  Build b = build_linked(t.a(), size, items);
  build_linked(t.b(), size, items);
  if (plain != nullptr) plain->assign(t.a(), t.a() + size);
  if (twin != nullptr) twin->assign(t.b(), t.b() + size);
  if (brp_dump_area(t.a(), t.b(), path.c_str(), key) != 0) std::abort();
  return b;
}

// The file the writer makes of `plain` with these records: header, records,
// then the image under the chained XOR. Used to craft files that the writer
// would never make (a valid CRC over a broken image, a lying record).
inline Bytes encode(const Bytes& plain, const std::vector<Slot>& records,
                    unsigned char key = kImageKey) {
  Bytes f(kImageFileHeaderSize + records.size() * kPointerRecordSize + plain.size());
  f[0] = kImageMagic;
  put_u64(&f[1], plain.size());
  put_u32(&f[9], ovra_crc32(plain.data(), static_cast<int32_t>(plain.size()), 0));
  put_u64(&f[13], records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    put_u64(&f[kImageFileHeaderSize + i * kPointerRecordSize], records[i].position);
    put_u64(&f[kImageFileHeaderSize + i * kPointerRecordSize + 8], records[i].target);
  }
  unsigned char* s = &f[kImageFileHeaderSize + records.size() * kPointerRecordSize];
  for (size_t i = 0; i < plain.size(); ++i) {
    s[i] = static_cast<unsigned char>(plain[i] ^ key ^ (i >= 2 ? s[i - 1] ^ s[i - 2] : 0));
  }
  return f;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace test_support
