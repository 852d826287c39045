// Image writer and reader: finds the address slots of a region by comparing two
// identical builds, writes the region with one pointer record per slot, and
// reads such a file back into a buffer at any address, rewriting every slot.
//
// The reader trusts nothing in the file before it has checked it: the header
// against the file's size, the image against its CRC, and every pointer record
// against the image bounds and the order of the records, so a damaged or lying
// file yields null and never a write or read outside the buffer.
#include "dumper/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- CRC tables ----------------------------------------------------------------

// kCrcTable[0][b] is the CRC register after shifting the byte b through the
// polynomial, most significant bit first (entry 1 is the polynomial itself):
// the standard table. kCrcTable[k][b] is the same for b followed by k zero
// bytes, which lets the loop take eight bytes per step with the same result as
// the byte-at-a-time recurrence.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    t[0][b] = r;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
  }
  return t;
}
constexpr CrcTables kCrcTable = make_crc_tables();
static_assert(kCrcTable[0][1] == 0x04C11DB7u);

// ---- little-endian fields ----------------------------------------------------

uint64_t load_u64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store_u64(unsigned char* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Image lengths are limited by the signed 32-bit CRC length.
constexpr uint64_t kMaxImageLength = uint64_t{1} << 31;

// ---- slot scan -----------------------------------------------------------------

// Walks the bytes where the two builds differ and calls found(slot, target) for
// every address slot: at a differing byte the scan steps back up to 6 bytes,
// nearest first, to the first position whose 8 bytes in `a` hold an address
// into `a`; when none does, the difference is data.
template <typename Found>
void scan_slots(const unsigned char* a, const unsigned char* b, uint64_t len, Found&& found) {
  const unsigned char* end = a + len;
  uint64_t pos = 0;
  while (pos < len) {
    // Runs of equal bytes are skipped a word at a time.
    if (len - pos >= 8 && load_u64(a + pos) == load_u64(b + pos)) {
      pos += 8;
      continue;
    }
    if (a[pos] == b[pos]) {
      ++pos;
      continue;
    }
    bool slot = false;
    for (uint64_t j = 0; j <= 6 && j <= pos; ++j) {
      const uint64_t c = pos - j;
      const int64_t target = get_offset(a + c, a, end, 8);
      if (target != -1) {
        found(c, static_cast<uint64_t>(target));
        pos = c + 8;
        slot = true;
        break;
      }
    }
    if (!slot) ++pos;
  }
}

// ---- reading ---------------------------------------------------------------------

// Reads exactly n bytes at offset off. Returns false on an error or a short file.
bool pread_all(int fd, void* dst, size_t n, uint64_t off) {
  unsigned char* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    off += static_cast<uint64_t>(got);
  }
  return true;
}

// Undoes the chained XOR in place: plain[i] = s[i] ^ s[i-1] ^ s[i-2] ^ key, with
// the scrambled neighbours, so the pass runs from the end and can take eight
// bytes at a time (a block only reads scrambled bytes below what it writes).
void unscramble(unsigned char* buf, uint64_t len, unsigned char key) {
  const uint64_t key8 = 0x0101010101010101ull * key;
  uint64_t i = len;
  while (i >= 10) {
    i -= 8;
    // Little-endian words: w1 holds the bytes one position lower, w2 two lower.
    const uint64_t w0 = load_u64(buf + i);
    const uint64_t w1 = load_u64(buf + i - 1);
    const uint64_t w2 = load_u64(buf + i - 2);
    store_u64(buf + i, w0 ^ w1 ^ w2 ^ key8);
  }
  while (i > 2) {
    --i;
    buf[i] ^= buf[i - 1] ^ buf[i - 2] ^ key;
  }
  if (len >= 2) buf[1] ^= key;
  if (len >= 1) buf[0] ^= key;
}

// The region header of a restored image must be that of an initialised region
// of exactly the image length: the records are not covered by the CRC, and a
// record that rewrote these fields would send every later region walk outside
// the buffer.
bool region_header_sound(const unsigned char* image, uint64_t len) {
  if (len < kRegionHeaderSize) return false;
  int32_t algorithm, init_mark;
  std::memcpy(&algorithm, image + offsetof(RegionHeader, algorithm), sizeof algorithm);
  std::memcpy(&init_mark, image + offsetof(RegionHeader, init_mark), sizeof init_mark);
  return algorithm == 0 && init_mark == kRegionInitMark &&
         load_u64(image + offsetof(RegionHeader, region_size)) == len;
}

// Applies the N records at file offset 21 to the image. Returns false when a
// record cannot be read or breaks the invariants: slot + 8 beyond L, target at
// or beyond L, a slot that overlaps or precedes the one before it, or a slot
// whose stored value does not agree with its target.
//
// The records are not covered by the CRC, but what they describe is: before
// relocation every slot holds the address its target had in the build, and
// the writer derived each target from exactly that value. So every record's
// (stored value - target) is the same build base address; a record whose
// slot or target was changed gives another difference and the file is
// refused. Files written before this check was made carry the same values.
bool relocate(int fd, uint64_t count, unsigned char* image, uint64_t len) {
  constexpr size_t kBatch = 1024;
  unsigned char records[kBatch * kPointerRecordSize];
  const uintptr_t base = reinterpret_cast<uintptr_t>(image);
  uint64_t build_base = 0;
  bool first = true;
  uint64_t next_free = 0;  // lowest position the next slot may start at
  uint64_t off = kImageFileHeaderSize;
  while (count > 0) {
    const size_t n = count < kBatch ? static_cast<size_t>(count) : kBatch;
    if (!pread_all(fd, records, n * kPointerRecordSize, off)) return false;
    for (size_t r = 0; r < n; ++r) {
      const uint64_t slot = load_u64(records + r * kPointerRecordSize);
      const uint64_t target = load_u64(records + r * kPointerRecordSize + 8);
      if (slot < next_free || slot > len - 8 || target >= len) return false;
      // Unsigned arithmetic: a difference that wraps is compared as it is.
      const uint64_t stored_base = load_u64(image + slot) - target;
      if (first) {
        build_base = stored_base;
        first = false;
      } else if (stored_base != build_base) {
        return false;
      }
      store_u64(image + slot, static_cast<uint64_t>(base + target));
      next_free = slot + 8;
    }
    count -= n;
    off += n * kPointerRecordSize;
  }
  return true;
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------

uint32_t ovra_crc32(const void* bytes, int32_t len, uint32_t init) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  uint32_t crc = init;
  int32_t i = 0;
  for (; len - i >= 8; i += 8, p += 8) {
    const uint32_t hi = crc ^ (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 |
                               uint32_t{p[2]} << 8 | uint32_t{p[3]});
    crc = kCrcTable[7][hi >> 24] ^ kCrcTable[6][(hi >> 16) & 0xFF] ^
          kCrcTable[5][(hi >> 8) & 0xFF] ^ kCrcTable[4][hi & 0xFF] ^ kCrcTable[3][p[4]] ^
          kCrcTable[2][p[5]] ^ kCrcTable[1][p[6]] ^ kCrcTable[0][p[7]];
  }
  for (; i < len; ++i, ++p) crc = (crc << 8) ^ kCrcTable[0][(crc >> 24) ^ *p];
  return crc;
}

bool is_little_endian() { return std::endian::native == std::endian::little; }

int64_t get_offset(const unsigned char* slot, const unsigned char* start, const unsigned char* end,
                   int width) {
  if (width < 0 || width > 8) return -1;
  // Compared as integers: the slot may come from outside [start, end).
  const uintptr_t s = reinterpret_cast<uintptr_t>(slot);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(start);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(end);
  if (s < lo || s >= hi || hi - s <= static_cast<uintptr_t>(width)) return -1;
  uint64_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = (v << 8) | slot[k];
  if (v < lo || v >= hi) return -1;
  return static_cast<int64_t>(v - lo);
}

void* stateless_calloc(size_t size, void* /*arg*/) { return std::calloc(1, size); }

// ---- writer ------------------------------------------------------------------------

int brp_dump_area(Region* a, const Region* b, const char* path, unsigned char key) {
  unsigned char* img = static_cast<unsigned char*>(a);
  const unsigned char* twin = static_cast<const unsigned char*>(b);
  int32_t init_mark;
  std::memcpy(&init_mark, img + offsetof(RegionHeader, init_mark), sizeof init_mark);
  const uint64_t len =
      init_mark == kRegionInitMark ? load_u64(img + offsetof(RegionHeader, region_size)) : 0;
  if (len == 0) return 0;
  // No reader accepts a longer image; refuse before touching the file.
  if (len >= kMaxImageLength) return -1;

  // The name is the builder's temporary file: never follow a link planted there.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    return -1;
  }
  static constexpr size_t kStreamBuffer = 1 << 16;
  std::setvbuf(out, nullptr, _IOFBF, kStreamBuffer);

  bool ok = true;
  auto put = [&](const void* p, size_t n) {
    if (ok && std::fwrite(p, 1, n, out) != n) ok = false;
  };

  put(&kImageMagic, 1);
  put(&len, 8);
  const uint32_t crc = ovra_crc32(img, static_cast<int32_t>(len), 0);
  put(&crc, 4);

  uint64_t count = 0;
  scan_slots(img, twin, len, [&](uint64_t, uint64_t) { ++count; });
  put(&count, 8);
  uint64_t written = 0;
  scan_slots(img, twin, len, [&](uint64_t slot, uint64_t target) {
    const uint64_t record[2] = {slot, target};
    put(record, sizeof record);
    ++written;
  });
  // Both passes read the same unchanged bytes, so they agree.
  if (written != count) ok = false;

  // Chained XOR: each byte is mixed with the two scrambled bytes before it.
  for (uint64_t i = 0; i < len; ++i) {
    img[i] ^= i < 2 ? key : static_cast<unsigned char>(img[i - 1] ^ img[i - 2] ^ key);
  }
  put(img, len);

  // A file that did not reach the disk whole must not be reported as written.
  if (std::fflush(out) != 0) ok = false;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (std::fclose(out) != 0) ok = false;
  return ok ? 0 : -1;
}

// ---- reader ------------------------------------------------------------------------

void* brp_restore_dump_ex(const char* path, unsigned char key, BufferMaker make, void* arg,
                          BufferRelease release) {
  // Without blocking: a FIFO in the file's place is refused below, not waited on.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  void* result = nullptr;
  unsigned char* buf = nullptr;

  do {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) break;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);

    unsigned char head[kImageFileHeaderSize];
    if (file_size < sizeof head || !pread_all(fd, head, sizeof head, 0)) break;
    if (head[0] != kImageMagic) break;
    const uint64_t len = load_u64(head + 1);
    const uint32_t stored_crc = load_u32(head + 9);
    const uint64_t count = load_u64(head + 13);
    if (len == 0 || stored_crc == 0) break;
    // The header must describe a file that is really there before anything is
    // allocated for it: the image, then the records, must fit what remains.
    if (len >= kMaxImageLength || len < kRegionHeaderSize) break;
    const uint64_t rest = file_size - kImageFileHeaderSize;
    if (len > rest || count > (rest - len) / kPointerRecordSize) break;
    const uint64_t image_off = kImageFileHeaderSize + count * kPointerRecordSize;

    buf = static_cast<unsigned char*>(make(static_cast<size_t>(len), arg));
    if (buf == nullptr) break;
    if (!pread_all(fd, buf, static_cast<size_t>(len), image_off)) break;
    unscramble(buf, len, key);
    if (ovra_crc32(buf, static_cast<int32_t>(len), 0) != stored_crc) break;
    if (!relocate(fd, count, buf, len)) break;
    if (!region_header_sound(buf, len)) break;
    result = buf;
  } while (false);

  if (result == nullptr && buf != nullptr && release != nullptr) release(buf);
  ::close(fd);
  return result;
}

int brp_image_file_agrees(const char* path, unsigned char key, const void* image, uint64_t length,
                          const ImageRange* ranges, size_t count) {
  // Without blocking: a FIFO in the file's place is refused below, not waited on.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  int result = -1;
  do {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) break;
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    unsigned char head[kImageFileHeaderSize];
    if (file_size < sizeof head || !pread_all(fd, head, sizeof head, 0) || head[0] != kImageMagic) break;
    const uint64_t len = load_u64(head + 1);
    const uint64_t records = load_u64(head + 13);
    const uint64_t rest = file_size - kImageFileHeaderSize;
    if (len > rest || records > (rest - len) / kPointerRecordSize) break;
    if (len != length) {
      result = 0;
      break;
    }
    const uint64_t image_off = kImageFileHeaderSize + records * kPointerRecordSize;
    const auto* mine = static_cast<const unsigned char*>(image);
    constexpr uint64_t kMaxRange = 4096;
    unsigned char s[kMaxRange + 2];
    result = 1;
    for (size_t r = 0; r < count && result == 1; ++r) {
      const ImageRange& range = ranges[r];
      if (range.offset > len || range.size > len - range.offset || range.size > kMaxRange) {
        result = -1;
        break;
      }
      // plain[i] = s[i] ^ s[i-1] ^ s[i-2] ^ key from i = 2 on, s[i] ^ key below.
      const uint64_t from = range.offset >= 2 ? range.offset - 2 : 0;
      const size_t n = static_cast<size_t>(range.offset + range.size - from);
      if (!pread_all(fd, s, n, image_off + from)) {
        result = -1;
        break;
      }
      for (uint64_t i = range.offset; i < range.offset + range.size; ++i) {
        const size_t at = static_cast<size_t>(i - from);
        const unsigned char plain =
            i >= 2 ? static_cast<unsigned char>(s[at] ^ s[at - 1] ^ s[at - 2] ^ key)
                   : static_cast<unsigned char>(s[at] ^ key);
        if (plain != mine[i]) {
          result = 0;
          break;
        }
      }
    }
  } while (false);
  ::close(fd);
  return result;
}

void* brp_restore_dump(const char* path, unsigned char key) {
  return brp_restore_dump_ex(path, key, stateless_calloc, nullptr, std::free);
}
