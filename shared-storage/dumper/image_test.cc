// Tests of the image writer and reader: slot detection from two builds, the
// exact file layout, relocation at a third address, and every reader error
// path on files damaged byte by byte.
#include "dumper/image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "support/fixture.h"
#include "support/image_files.h"

namespace {

using namespace test_support;

using Image = std::unique_ptr<unsigned char, FreeDeleter>;

// The returned pointer owns the block that the reader allocated, so a test that stops at a failed
// assertion still releases it. A refused file arrives as null and compares equal to nullptr.
Image restore_file(const std::string& path, unsigned char key = kImageKey) {
  return Image(static_cast<unsigned char*>(brp_restore_dump(path.c_str(), key)));
}

// lstat looks at the name itself and not at what a link leads to, so a symbolic link counts as
// existing even when its target does not.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Restates the reader's own header conditions through a whole RegionHeader copy. No length is
// checked before the copy, so the caller must pass an image that holds at least a full header.
bool region_header_sound(const unsigned char* image, uint64_t len) {
  RegionHeader h;
  std::memcpy(&h, image, sizeof h);
  return h.algorithm == 0 && h.init_mark == kRegionInitMark && h.region_size == len;
}

// ---- checksum and slot reading ------------------------------------------------

TEST(Crc32Test, KnownValuesAndChaining) {
  struct Case {
    std::string bytes;
    uint32_t init;
    uint32_t want;
  } cases[] = {
      {"123456789", 0, 0x89A1897Fu},
      {std::string(1, '\x01'), 0, 0x04C11DB7u},  // table entry 1
      {"", 0, 0},
      {"", 0xDEADBEEFu, 0xDEADBEEFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ovra_crc32(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.init), c.want)
        << c.bytes;
  }
  // No final inversion: the register carries straight on into the next piece.
  const uint32_t head = ovra_crc32("1234", 4, 0);
  // Both pieces are shorter than 8 bytes and go through the byte-at-a-time loop, while "123456789"
  // above takes one 8-byte step and one single byte. The same result ties the two paths together.
  EXPECT_EQ(ovra_crc32("56789", 5, head), 0x89A1897Fu);
}

// Bit by bit, as the polynomial defines it: the reference for the table loop.
uint32_t crc32_bitwise(const unsigned char* p, size_t n, uint32_t crc) {
  for (size_t i = 0; i < n; ++i) {
    // The byte enters at the top of the register because the CRC runs most significant bit first.
    // With register 0 and byte 0x01 the value is 0x01000000, seven shifts bring it to 0x80000000,
    // and the eighth drops that bit and leaves the polynomial 0x04C11DB7.
    crc ^= uint32_t{p[i]} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

TEST(Crc32Test, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::vector<unsigned char> data(600);
  uint32_t x = 12345;
  // A fixed seed gives the same bytes in every run, so a failure can be repeated. The top byte is
  // used because the low bits of such a generator repeat after short periods.
  for (auto& b : data) b = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t start = 0; start < 8; ++start) {
    // Lengths 0 to 40 are tried one by one, then in steps of 37. As 37 is odd, the remainder
    // modulo 8 changes with each step, so long inputs also end with different tail lengths after
    // the 8-byte loop.
    for (size_t n = 0; n + start <= data.size(); n += (n < 40 ? 1 : 37)) {
      // The starting register differs from length to length and is zero just for length 0, so a
      // table loop that ignored or misplaced the initial value would show up.
      const uint32_t init = n * 2654435761u;
      ASSERT_EQ(ovra_crc32(data.data() + start, static_cast<int32_t>(n), init),
                crc32_bitwise(data.data() + start, n, init))
          << "start " << start << " length " << n;
    }
  }
}

TEST(GetOffsetTest, OnlyAddressesStrictlyInsideCount) {
  // The array reaches 8 bytes below the image and 24 bytes above it, so that slots outside the
  // image or touching its end can still be written without leaving the array.
  unsigned char arr[96] = {};
  unsigned char* start = arr + 8;
  unsigned char* end = arr + 72;  // a 64-byte image
  const uintptr_t s = reinterpret_cast<uintptr_t>(start);
  const uintptr_t e = reinterpret_cast<uintptr_t>(end);
  // Slot offsets count from arr, so the image covers 8 to 71. A slot needs more than width bytes
  // up to the end: at 63 there are 72 - 63 = 9 and it is read, at 64 there are exactly 8 and the
  // result is -1. In the last case the stored address is valid and the width alone decides.
  struct Case {
    const char* what;
    size_t slot;  // offset in arr
    uint64_t value;
    int width;
    int64_t want;
  } cases[] = {
      {"address of the first byte", 8, s, 8, 0},
      {"address of the last byte", 8, e - 1, 8, 63},
      {"address one past the end", 8, e, 8, -1},
      {"address below the start", 8, s - 1, 8, -1},
      {"unaligned slot", 21, s + 5, 8, 5},
      {"slot ending one byte before the end", 63, s + 1, 8, 1},
      {"slot ending at the end", 64, s + 1, 8, -1},
      {"slot before the start", 0, s + 1, 8, -1},
      {"width above 8", 8, s, 9, -1},
  };
  for (const Case& c : cases) {
    std::memset(arr, 0, sizeof arr);
    put_u64(arr + c.slot, c.value);
    EXPECT_EQ(get_offset(arr + c.slot, start, end, c.width), c.want) << c.what;
  }
}

// ---- writer ------------------------------------------------------------------

class DumpAreaTest : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initialiser calls it; members are initialised in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_.file(".rules.raw");
};

TEST_F(DumpAreaTest, UninitialisedRegionWritesNothing) {
  std::vector<unsigned char> a(256), b(256);
  // Without the init mark the writer takes the length as 0 and returns before opening the path.
  // The result is 0 as for a written file, so the return value alone does not tell a caller that a
  // file exists.
  EXPECT_EQ(brp_dump_area(a.data(), b.data(), path_.c_str(), kImageKey), 0);
  EXPECT_FALSE(exists(path_));
}

TEST_F(DumpAreaTest, IdenticalBuildsGiveNoRecords) {
  constexpr uint64_t kSize = 200;
  std::vector<unsigned char> a(kSize), b(kSize);
  ASSERT_EQ(brp_malloc_init2(a.data(), kSize), 0);
  ASSERT_EQ(brp_malloc_init2(b.data(), kSize), 0);
  // The copy has to be taken before the dump, which scrambles the first buffer in place. Comparing
  // against a.data() afterwards would compare with scrambled bytes.
  const Bytes plain(a.begin(), a.end());
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), path_.c_str(), kImageKey), 0);
  const Bytes file = read_file(path_);
  ASSERT_EQ(file.size(), kImageFileHeaderSize + kSize);
  EXPECT_EQ(file, encode(plain, {}));
  const FileView v = parse(file);
  EXPECT_EQ(v.count, 0u);
  Image r = restore_file(path_);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Bytes(r.get(), r.get() + kSize), plain);
}

TEST_F(DumpAreaTest, WritesHeaderRecordsAndScrambledImage) {
  Bytes plain;
  const Build build = write_linked_file(path_, 512, 5, &plain, nullptr);
  const Bytes file = read_file(path_);
  const FileView v = parse(file);
  EXPECT_EQ(v.magic, 28);
  EXPECT_EQ(v.length, 512u);
  EXPECT_EQ(v.crc, ovra_crc32(plain.data(), 512, 0));
  EXPECT_EQ(v.records, build.slots);
  // The checks on single fields tell which part is wrong when one fails; this one covers every
  // byte of the file, including the scrambled image.
  EXPECT_EQ(file, encode(plain, build.slots));
}

TEST_F(DumpAreaTest, ExistingFileIsTruncated) {
  write_file(path_, Bytes(10000, 0xAB));
  const Build build = write_linked_file(path_, 300, 2, nullptr, nullptr);
  // Restoring would not reveal leftovers of the old 10000 bytes, because the reader accepts a file
  // longer than its header calls for. The exact size shows that the old tail is gone.
  EXPECT_EQ(read_file(path_).size(), kImageFileHeaderSize + build.slots.size() * 16 + 300);
  EXPECT_NE(restore_file(path_), nullptr);
}

TEST_F(DumpAreaTest, ImageOf2GiBIsRefusedBeforeCreatingTheFile) {
  // Only the header is read before the length check.
  std::vector<unsigned char> a(128);
  ASSERT_EQ(brp_malloc_init2(a.data(), a.size()), 0);
  // The buffer really holds 128 bytes, so the writer must refuse on the header field alone; a
  // checksum or scan over the claimed length would run far past it. For the same reason one buffer
  // can serve as both builds here.
  put_u64(a.data() + offsetof(RegionHeader, region_size), uint64_t{1} << 31);
  EXPECT_EQ(brp_dump_area(a.data(), a.data(), path_.c_str(), kImageKey), -1);
  EXPECT_FALSE(exists(path_));
}

TEST_F(DumpAreaTest, FileThatCannotBeCreatedGivesMinusOne) {
  std::vector<unsigned char> a(128), b(128);
  ASSERT_EQ(brp_malloc_init2(a.data(), 128), 0);
  ASSERT_EQ(brp_malloc_init2(b.data(), 128), 0);
  EXPECT_EQ(brp_dump_area(a.data(), b.data(), dir_.file("no/such/dir").c_str(), kImageKey), -1);
}

TEST_F(DumpAreaTest, LinkPlantedAtThePathIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  std::vector<unsigned char> a(128), b(128);
  ASSERT_EQ(brp_malloc_init2(a.data(), 128), 0);
  ASSERT_EQ(brp_malloc_init2(b.data(), 128), 0);
  // The open fails on a link as the last path component. Had it been followed, the truncating open
  // would already have emptied the target before the first write.
  EXPECT_EQ(brp_dump_area(a.data(), b.data(), path_.c_str(), kImageKey), -1);
  EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
}

TEST_F(DumpAreaTest, WriteErrorIsReported) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<unsigned char> a(4096), b(4096);
  ASSERT_EQ(brp_malloc_init2(a.data(), a.size()), 0);
  ASSERT_EQ(brp_malloc_init2(b.data(), b.size()), 0);
  // This device opens normally and fails writes for lack of space. Output is buffered, so the
  // error may appear only when the stream is flushed or closed, and those results have to reach
  // the return value too.
  EXPECT_EQ(brp_dump_area(a.data(), b.data(), "/dev/full", kImageKey), -1);
}

// ---- slot detection ------------------------------------------------------------

// The buffers' distance decides which byte of a stored address differs first;
// the scan must step back from it to the slot start in every case.
TEST(SlotScanTest, FindsEverySlotWhateverTheTwinsDistance) {
  constexpr uint64_t kSize = 256;
  // Bytes are compared from the low address up, so the distance fixes where a slot first differs.
  // At 0x10000 the two lowest bytes of both addresses agree, the first difference is at slot + 2,
  // and the scan has to step back two bytes to find the start.
  struct Case {
    const char* what;
    uint64_t distance;
  } cases[] = {
      {"lowest byte differs", 257},
      {"second lowest byte differs first (distance 256)", 256},
      {"second lowest byte differs first (distance 0x1300)", 0x1300},
      {"third lowest byte differs first", 0x10000},
      {"fourth lowest byte differs first", 0x1000000},
  };
  TempDir dir;
  const std::string path = dir.file("scan.rules");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwinBuffers t(kSize, c.distance);
    const Build build = build_linked(t.a(), kSize, 3);
    build_linked(t.b(), kSize, 3);
    const Bytes twin(t.b(), t.b() + kSize);
    ASSERT_EQ(brp_dump_area(t.a(), t.b(), path.c_str(), kImageKey), 0);
    EXPECT_EQ(parse(read_file(path)).records, build.slots);
    Image r = restore_file(path);
    ASSERT_NE(r, nullptr);
    Bytes as_twin(r.get(), r.get() + kSize);
    // The restored image and the second build should differ in stored addresses alone. A slot the
    // scan had missed would still hold an address of the first build and break the comparison.
    rebase(as_twin.data(), build.slots, reinterpret_cast<uintptr_t>(t.b()));
    EXPECT_EQ(as_twin, twin);
  }
}

TEST(SlotScanTest, UnexplainedDifferenceIsStoredAsData) {
  constexpr uint64_t kSize = 256;
  TempDir dir;
  const std::string path = dir.file("data.rules");
  TwinBuffers t(kSize, 4096);
  const Build build = build_linked(t.a(), kSize, 3);
  build_linked(t.b(), kSize, 3);
  // Change one letter of the second item's text in the second build only.
  char* text_b;
  std::memcpy(&text_b, t.b() + build.slots.back().position, sizeof text_b);
  // The same text lies at the same offset in both builds, so an offset measured in the second
  // buffer also finds it in the restored image of the first.
  const uint64_t text_off = offset_in(t.b(), text_b);
  t.b()[text_off + 1] ^= 0x01;
  ASSERT_EQ(brp_dump_area(t.a(), t.b(), path.c_str(), kImageKey), 0);
  EXPECT_EQ(parse(read_file(path)).records, build.slots);
  Image r = restore_file(path);
  ASSERT_NE(r, nullptr);
  // Data bytes come from the first build alone, so the letter changed in the second build leaves
  // no trace in the file.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.get() + text_off)), item_text(2));
}

// The property the system rests on: two builds written and restored anywhere
// else give an image whose every stored address leads to its own target.
TEST(RelocationTest, RestoredImageIsTheBuildMovedToANewAddress) {
  constexpr uint64_t kSize = 4096;
  constexpr int kItems = 40;
  TempDir dir;
  const std::string path = dir.file("moved.rules");
  TwinBuffers t(kSize, 3 * kSize);  // kept alive: the restore lands elsewhere
  const Build build = build_linked(t.a(), kSize, kItems);
  build_linked(t.b(), kSize, kItems);
  const Bytes twin(t.b(), t.b() + kSize);
  ASSERT_EQ(brp_dump_area(t.a(), t.b(), path.c_str(), kImageKey), 0);

  Image r = restore_file(path);
  ASSERT_NE(r, nullptr);
  unsigned char* base = r.get();
  const uintptr_t lo = reinterpret_cast<uintptr_t>(base);
  // At the address of the first build, slots that were never rewritten would look correct, so the
  // later checks mean something only when the buffer is a different one.
  ASSERT_TRUE(base != t.a() && base != t.b());
  for (const Slot& s : build.slots) {
    EXPECT_EQ(get_u64(base + s.position), lo + s.target) << "slot at " << s.position;
  }
  RegionHeader h;
  std::memcpy(&h, base, sizeof h);
  // The second slot in ascending order is the header's own pointers_table field. It must be
  // relocated like the others, or lookups by pointer number would go to the old buffer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h.pointers_table), lo + build.slots[1].target);
  EXPECT_EQ(brp_get_region_size(base), kSize);

  // Walk the stored list from the root as a reader would.
  auto inside = [&](const void* p) {
    // Compared as integers, since ordering pointers that may belong to different buffers has no
    // defined result.
    return reinterpret_cast<uintptr_t>(p) >= lo && reinterpret_cast<uintptr_t>(p) < lo + kSize;
  };
  auto* item = static_cast<Item*>(brp_get_pointer_with_number(base, 0));
  EXPECT_EQ(offset_in(base, item), build.root);
  int n = 0;
  // The bound ends the walk if a wrongly relocated link forms a cycle; n then reaches kItems + 1
  // and the count check after the loop fails.
  while (item != nullptr && n <= kItems) {
    // A fatal check, because the next step reads through this address and a bad one must stop the
    // test first. The same holds for the text address below.
    ASSERT_TRUE(inside(item));
    Item v;
    std::memcpy(&v, item, sizeof v);
    ASSERT_TRUE(inside(v.text));
    EXPECT_EQ(std::string(v.text), item_text(n));
    EXPECT_EQ(v.value, 1000u + n);
    if (v.next == nullptr) {
      // Pointer number 1 is the list's last item, so the end reached by following links must agree
      // with the one recorded in the pointers table.
      EXPECT_EQ(item, brp_get_pointer_with_number(base, 1));
    }
    item = v.next;
    ++n;
  }
  EXPECT_EQ(n, kItems);

  // Nothing else moved: put the second build's addresses back and every byte matches it.
  Bytes as_twin(base, base + kSize);
  rebase(as_twin.data(), build.slots, reinterpret_cast<uintptr_t>(t.b()));
  EXPECT_EQ(as_twin, twin);
}

// ---- reader error paths ---------------------------------------------------------

class RestoreTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kSize = 1024;
  static constexpr int kItems = 8;

  void SetUp() override {
    build_ = write_linked_file(path_, kSize, kItems, &plain_, nullptr);
    file_ = read_file(path_);
    view_ = parse(file_);
    // The helpers below derive their changed files from these records. If the scan had found other
    // slots than the build made, a fatal failure here keeps the test body from running on a wrong
    // base.
    ASSERT_EQ(view_.records, build_.slots);
  }

  Image restore(const Bytes& bytes, unsigned char key = kImageKey) {
    // Each variant replaces the scratch file, and the valid file at path_ stays untouched for the
    // tests that compare against it.
    write_file(scratch_, bytes);
    return restore_file(scratch_, key);
  }
  Bytes flipped(size_t i, unsigned char mask) const {
    Bytes f = file_;
    f[i] ^= mask;
    return f;
  }
  Bytes truncated(size_t n) const { return Bytes(file_.begin(), file_.begin() + n); }
  Bytes with_u64(size_t off, uint64_t v) const {
    Bytes f = file_;
    put_u64(&f[off], v);
    return f;
  }
  Bytes with_record(size_t i, Slot s) const {
    // The image is encoded from the unchanged plain bytes, so its checksum still fits and the
    // reader gets as far as the records. The slot named by the new record keeps whatever the build
    // stored there.
    std::vector<Slot> r = view_.records;
    r[i] = s;
    return encode(plain_, r);
  }
  // The build's base address: what every slot held minus its target.
  uint64_t build_base() const {
    // Any record would give the same value, since each slot holds base + target; the first is used
    // because it is always at hand in this fixture.
    const Slot& s = view_.records[0];
    return get_u64(&plain_[s.position]) - s.target;
  }
  // A changed record whose slot in the image holds the build address of its
  // new target, as a writer would have stored it: only the bounds decide.
  Bytes with_agreeing_record(size_t i, Slot s) const {
    std::vector<Slot> r = view_.records;
    r[i] = s;
    Bytes plain = plain_;
    // The change is made before encoding, so the checksum is computed over the altered image and
    // does not refuse it.
    put_u64(&plain[s.position], build_base() + s.target);
    return encode(plain, r);
  }
  size_t record_bytes_end() const { return view_.image_offset; }

  TempDir dir_;
  std::string path_ = dir_.file(".rules");
  std::string scratch_ = dir_.file("mutated.rules");
  Build build_;
  Bytes plain_, file_;
  FileView view_;
};

TEST_F(RestoreTest, HeaderDefectsGiveNull) {
  Bytes crc_zero = file_;
  put_u32(&crc_zero[9], 0);
  const uint64_t L = view_.length, N = view_.count;
  // Values that are too large fail the size check: with L + 1 the rest of the file has room for N
  // - 1 records only. Values that are too small pass it and fail on the checksum, as L - 1 leaves
  // out the last byte and N - 1 starts the image 16 bytes early. XOR with 28 ^ 27 turns the magic
  // 28 into 27.
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"magic 27", flipped(0, 28 ^ 27)},
      {"magic 0", flipped(0, 28)},
      {"length 0", with_u64(1, 0)},
      {"length one more than present", with_u64(1, L + 1)},
      {"length one less", with_u64(1, L - 1)},
      {"length 2^31", with_u64(1, uint64_t{1} << 31)},
      {"length 2^63", with_u64(1, uint64_t{1} << 63)},
      {"length all ones", with_u64(1, ~uint64_t{0})},
      {"crc 0", crc_zero},
      {"count one more than present", with_u64(13, N + 1)},
      {"count one less", with_u64(13, N - 1)},
      {"count 2^60 (16 * N wraps)", with_u64(13, uint64_t{1} << 60)},
      {"count all ones", with_u64(13, ~uint64_t{0})},
  };
  for (const Case& c : cases) EXPECT_EQ(restore(c.file), nullptr) << c.what;
  // The untouched file must restore, otherwise a broken fixture would make every case above pass.
  EXPECT_NE(restore(file_), nullptr);
}

TEST_F(RestoreTest, CraftedImagesThatAreNoRegionGiveNull) {
  // Each altered image gets a checksum that fits it, so the CRC cannot be what refuses it. The
  // full-length variants keep valid records as well and get as far as the check of the region
  // header.
  Bytes no_mark = plain_;
  std::memset(&no_mark[offsetof(RegionHeader, init_mark)], 0, 4);
  Bytes wrong_size = plain_;
  put_u64(&wrong_size[offsetof(RegionHeader, region_size)], kSize + 8);
  Bytes other_algorithm = plain_;
  other_algorithm[0] = 1;
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"16-byte image with a valid CRC", encode(Bytes(plain_.begin(), plain_.begin() + 16), {})},
      {"55-byte image", encode(Bytes(plain_.begin(), plain_.begin() + 55), {})},
      {"init mark cleared", encode(no_mark, view_.records)},
      {"region size is not the image length", encode(wrong_size, view_.records)},
      {"algorithm 1", encode(other_algorithm, view_.records)},
  };
  for (const Case& c : cases) EXPECT_EQ(restore(c.file), nullptr) << c.what;
  EXPECT_NE(restore(encode(plain_, view_.records)), nullptr);
}

TEST_F(RestoreTest, RecordsBreakingTheInvariantsGiveNull) {
  const uint64_t L = view_.length;
  const size_t last = view_.records.size() - 1;
  const Slot prev = view_.records[last - 1];
  const Slot cur = view_.records[last];
  // With L = 1024 the highest slot is 1016, so 1017 is refused. The bound is tested as slot > L -
  // 8 because 2^64 - 4 plus 8 would wrap to 4 and look small. A record that passes the bounds must
  // still give the common build base: a target raised by 8 gives a base 8 too low. When record 0
  // is the changed one, it sets the base itself and the next record disagrees.
  struct Case {
    const char* what;
    Bytes file;
    bool restores;
  } cases[] = {
      {"slot + 8 one past the end", with_record(last, {L - 7, 0}), false},
      {"slot + 8 at the end", with_agreeing_record(last, {L - 8, 0}), true},
      {"slot near 2^64 (slot + 8 wraps)", with_record(last, {~uint64_t{0} - 3, 0}), false},
      {"target at the end", with_record(last, {cur.position, L}), false},
      {"target at the last byte", with_agreeing_record(last, {cur.position, L - 1}), true},
      {"target 2^63", with_record(last, {cur.position, uint64_t{1} << 63}), false},
      {"slot overlaps the one before", with_record(last, {prev.position + 4, 0}), false},
      {"slot directly after the one before", with_agreeing_record(last, {prev.position + 8, 0}),
       true},
      {"target changed, slot keeps the old one", with_record(last, {cur.position, cur.target + 8}),
       false},
      {"slot moved to data", with_record(last, {cur.position + 8, cur.target}), false},
      {"first record's target changed", with_record(0, {view_.records[0].position,
                                                        view_.records[0].target + 1}),
       false},
      {"slot repeats the one before", with_record(last, {prev.position, 0}), false},
      {"slot below the one before", with_record(last, {prev.position - 16, 0}), false},
      {"slot rewrites the region size", with_record(0, {8, 0}), false},
      {"slot rewrites the init mark", with_record(0, {0, 0}), false},
  };
  for (const Case& c : cases) {
    Image r = restore(c.file);
    EXPECT_EQ(r != nullptr, c.restores) << c.what;
    if (r != nullptr) {
      // An accepted record has rewritten 8 bytes of the image, so the header is checked again to
      // show that it was not among them.
      EXPECT_TRUE(region_header_sound(r.get(), L)) << c.what;
    }
  }
}

TEST_F(RestoreTest, FileTruncatedAtEveryLengthGivesNull) {
  // Below 21 bytes the header is incomplete; from there on, what remains is shorter than 16 * N +
  // L, so the size check refuses every length before a buffer is made.
  for (size_t n = 0; n < file_.size(); ++n) {
    ASSERT_EQ(restore(truncated(n)), nullptr) << "length " << n;
  }
  EXPECT_NE(restore(file_), nullptr);
}

TEST_F(RestoreTest, EveryChangedImageByteGivesNull) {
  // Unscrambling mixes each byte with the two before it, so one flipped byte alters up to three
  // neighbouring plain bytes. That is an error burst of at most 24 bits, and a 32-bit CRC detects
  // every burst up to its own width.
  for (size_t i = view_.image_offset; i < file_.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      ASSERT_EQ(restore(flipped(i, mask)), nullptr) << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST_F(RestoreTest, EveryChangedHeaderByteGivesNull) {
  for (size_t i = 0; i < kImageFileHeaderSize; ++i) {
    for (unsigned char mask : {0x01, 0x80, 0xFF}) {
      ASSERT_EQ(restore(flipped(i, mask)), nullptr) << "byte " << i << " mask " << int(mask);
    }
  }
}

// The records are not covered by the CRC, but every slot's stored build
// address is: a changed record byte disagrees with it (or breaks the bounds or
// the order) and the file is refused.
TEST_F(RestoreTest, EveryChangedRecordByteGivesNull) {
  // The first record only sets the build base and the later ones are compared with it, so a single
  // record would have nothing to disagree with.
  ASSERT_GE(view_.records.size(), 2u);
  for (size_t i = kImageFileHeaderSize; i < record_bytes_end(); ++i) {
    for (unsigned char mask : {0x01, 0x10, 0x80, 0xFF}) {
      ASSERT_EQ(restore(flipped(i, mask)), nullptr) << "byte " << i << " mask " << int(mask);
    }
  }
  EXPECT_NE(restore(file_), nullptr);
}

TEST_F(RestoreTest, AnotherKeyGivesNull) {
  // A wrong key shifts every plain byte by the same mask, for example 0x01 for 0x5B in place of
  // 0x5A. The file does not store the key, so the mismatch is noticed through the checksum.
  for (int key : {kImageKey ^ 0x01, kImageKey ^ 0x80, 0x00, 0xFF}) {
    EXPECT_EQ(restore(file_, static_cast<unsigned char>(key)), nullptr) << key;
  }
  // A file written under another key is refused under the system's key.
  const std::string other = dir_.file("other.rules");
  write_linked_file(other, kSize, kItems, nullptr, nullptr, kImageKey ^ 0x3C);
  EXPECT_EQ(restore_file(other), nullptr);
  EXPECT_NE(restore_file(other, kImageKey ^ 0x3C), nullptr);
}

TEST_F(RestoreTest, MissingFileOrDirectoryGivesNull) {
  EXPECT_EQ(restore_file(dir_.file("absent.rules")), nullptr);
  // A directory can be opened for reading, so here the refusal comes from the test for a regular
  // file, whereas the absent name already fails to open.
  std::filesystem::create_directory(dir_.file("dir.rules"));
  EXPECT_EQ(restore_file(dir_.file("dir.rules")), nullptr);
}

// A buffer maker that records how it is used.
struct MakerLog {
  int made = 0;
  int released = 0;
  size_t size = 0;
  void* last = nullptr;
  bool fail = false;
};
// The release callback receives the buffer and no user argument, so it can reach the log only
// through this global. It has to point at the current case's log during the restore call.
MakerLog* g_log = nullptr;

void* logging_make(size_t size, void* arg) {
  auto* log = static_cast<MakerLog*>(arg);
  ++log->made;
  log->size = size;
  log->last = log->fail ? nullptr : std::calloc(1, size);
  return log->last;
}
void logging_release(void* p) {
  ++g_log->released;
  EXPECT_EQ(p, g_log->last);
  std::free(p);
}

TEST_F(RestoreTest, BufferMakerAndReleaseAreUsedOnceAndOnlyWhenNeeded) {
  struct Case {
    const char* what;
    Bytes file;
    bool fail_make;
    // Records are read after the image, so a bad record costs one buffer, which must be released.
    // False lengths and counts are caught before the maker is called. A maker that returns null
    // leaves nothing to release.
    int made, released;
    bool restores;
  } cases[] = {
      {"valid file", file_, false, 1, 0, true},
      {"image byte changed", flipped(file_.size() - 1, 0x40), false, 1, 1, false},
      {"record outside", with_record(0, {kSize, 0}), false, 1, 1, false},
      {"length of 1 GiB in a small file", with_u64(1, uint64_t{1} << 30), false, 0, 0, false},
      {"count beyond the file", with_u64(13, view_.count + 100), false, 0, 0, false},
      {"maker fails", file_, true, 1, 0, false},
  };
  for (const Case& c : cases) {
    MakerLog log;
    log.fail = c.fail_make;
    g_log = &log;
    write_file(scratch_, c.file);
    void* r = brp_restore_dump_ex(scratch_.c_str(), kImageKey, logging_make, &log, logging_release);
    EXPECT_EQ(r != nullptr, c.restores) << c.what;
    EXPECT_EQ(log.made, c.made) << c.what;
    EXPECT_EQ(log.released, c.released) << c.what;
    if (c.made > 0) {
      EXPECT_EQ(log.size, kSize) << c.what;
    }
    if (r != nullptr) {
      EXPECT_EQ(r, log.last) << c.what;
    }
    // After a success the buffer belongs to the caller and release was not called, so it is freed
    // here; after a failure r is null and free does nothing.
    std::free(r);
    g_log = nullptr;
  }
}

// ---- fuzz seeds ------------------------------------------------------------------

// The checked-in seeds of fuzz/corpus/image, each with what the reader must make
// of it (fuzz/corpus/NOTES-image.md says what each one breaks). With
// OVRA_WRITE_SEEDS=1 the test writes them anew first.
std::filesystem::path image_corpus() {
  // The corpus is located from this source file's path as the compiler recorded it, so the source
  // tree must be present at that path when the test runs.
  return std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/image";
}

struct Seed {
  const char* name;
  bool restores;
};
// The names must match those written by write_image_seeds; a new seed needs an entry in both
// places.
const Seed kImageSeeds[] = {
    {"valid-3-items.rules", true},       {"valid-no-records.rules", true},
    {"bad-magic.rules", false},          {"zero-length.rules", false},
    {"zero-crc.rules", false},           {"truncated-image.rules", false},
    {"truncated-records.rules", false},  {"count-too-large.rules", false},
    {"length-lies-1g.rules", false},     {"length-2g.rules", false},
    {"image-byte-changed.rules", false}, {"other-key.rules", false},
    {"slot-past-end.rules", false},      {"target-past-end.rules", false},
    {"slots-descending.rules", false},   {"slots-overlap.rules", false},
    {"slot-over-region-size.rules", false}, {"image-shorter-than-header.rules", false},
};

void write_image_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TempDir tmp;
  Bytes plain;
  const std::string valid = tmp.file("v.rules");
  write_linked_file(valid, 256, 3, &plain, nullptr);
  const Bytes f = read_file(valid);
  const FileView v = parse(f);
  auto put = [&](const char* name, const Bytes& bytes) { write_file((dir / name).string(), bytes); };
  auto with = [&](size_t off, uint64_t val, int width) {
    Bytes g = f;
    // Copies the low width bytes of val, which relies on little-endian order: a width of 1 writes
    // just the magic or a single image byte.
    std::memcpy(&g[off], &val, width);
    return g;
  };
  auto records = [&](size_t i, Slot s) {
    std::vector<Slot> r = v.records;
    r[i] = s;
    return encode(plain, r);
  };
  put("valid-3-items.rules", f);
  {
    std::vector<unsigned char> a(128), b(128);
    brp_malloc_init2(a.data(), 128);
    brp_malloc_init2(b.data(), 128);
    brp_dump_area(a.data(), b.data(), tmp.file("e.rules").c_str(), kImageKey);
    put("valid-no-records.rules", read_file(tmp.file("e.rules")));
  }
  put("bad-magic.rules", with(0, 27, 1));
  put("zero-length.rules", with(1, 0, 8));
  put("zero-crc.rules", with(9, 0, 4));
  put("truncated-image.rules", Bytes(f.begin(), f.end() - 10));
  // Cuts the file 40 bytes after the header, in the middle of the third record and before any
  // image byte.
  put("truncated-records.rules", Bytes(f.begin(), f.begin() + kImageFileHeaderSize + 40));
  put("count-too-large.rules", with(13, v.count + 1, 8));
  put("length-lies-1g.rules", with(1, uint64_t{1} << 30, 8));
  put("length-2g.rules", with(1, uint64_t{1} << 31, 8));
  put("image-byte-changed.rules", with(v.image_offset + 100, f[v.image_offset + 100] ^ 0x20, 1));
  write_linked_file(tmp.file("k.rules"), 256, 3, nullptr, nullptr, kImageKey ^ 0x77);
  put("other-key.rules", read_file(tmp.file("k.rules")));
  const size_t last = v.records.size() - 1;
  put("slot-past-end.rules", records(last, {v.length - 7, 0}));
  put("target-past-end.rules", records(last, {v.records[last].position, v.length}));
  put("slots-descending.rules", records(last, {v.records[last - 1].position - 8, 0}));
  put("slots-overlap.rules", records(last, {v.records[last - 1].position + 3, 0}));
  put("slot-over-region-size.rules", records(0, {8, 0}));
  put("image-shorter-than-header.rules", encode(Bytes(plain.begin(), plain.begin() + 40), {}));
}

TEST(FuzzSeedsTest, ImageSeedsRestoreAsNoted) {
  const std::filesystem::path dir = image_corpus();
  if (std::getenv("OVRA_WRITE_SEEDS") != nullptr) write_image_seeds(dir);
  for (const Seed& s : kImageSeeds) {
    const std::string path = (dir / s.name).string();
    // A missing file also restores as null and would pass for a seed that is meant to be refused,
    // so its presence is checked first.
    ASSERT_TRUE(exists(path)) << path;
    ASSERT_LT(std::filesystem::file_size(path), 4096u) << s.name;
    EXPECT_EQ(restore_file(path) != nullptr, s.restores) << s.name;
  }
}

}  // namespace
