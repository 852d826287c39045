// Tests of the mmap dump: the file a dump is made into, mapping it back at its
// address (in this process and in a forked one), private copy-on-write use, and
// every way a dump file can be unusable.
#include "dumper/mmap_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "support/fixture.h"
#include "support/image_files.h"

namespace {

using namespace test_support;

constexpr uint64_t kHeader = sizeof(MmapDumpHeader);

bool mapped(const void* p) {
  // msync answers ENOMEM for an address range that is not mapped.
  return ::msync(const_cast<void*>(p), 1, MS_ASYNC) == 0;
}

// Takes [address, address + len) out of use with an inaccessible mapping so that
// nothing else lands there. Returns false when the range is already taken.
bool reserve(uint64_t address, uint64_t len) {
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  void* got = ::mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return false;
  if (got != want) {
    ::munmap(got, len);
    return false;
  }
  return true;
}

constexpr uint64_t kSize = 4096;  // image length of the dumps under test
constexpr int kItems = 20;

class DumpTest : public ::testing::Test {
 protected:

  void SetUp() override {
    build_ = write_linked_file(source_, kSize, kItems, &plain_, nullptr);
    ASSERT_EQ(brp_create_mmap_dump(source_.c_str(), dump_.c_str()), 0);
    // Reserve the dump's address at once, before anything else can be mapped
    // into the range that the dump's own mapping has just left.
    MmapDumpHeader h;
    const int fd = ::open(dump_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    ::close(fd);
    address_ = h.mapping_address;
    total_ = kHeader + kSize;
    ASSERT_TRUE(reserve(address_, total_)) << "address range of the new dump is taken";
    reserved_ = true;
    file_ = read_file(dump_);
  }
  void TearDown() override { unreserve(); }

  void unreserve() {
    if (reserved_) ::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address_)), total_);
    reserved_ = false;
  }
  // The image as the dump must hold it: the build relocated to the mapping.
  Bytes expected_image() const {
    Bytes img = plain_;
    rebase(img.data(), build_.slots, address_ + kHeader);
    return img;
  }

  TempDir dir_;
  std::string source_ = dir_.file(".rules");
  std::string dump_ = dir_.file(".rules.dump");
  Build build_;
  Bytes plain_, file_;
  uint64_t address_ = 0, total_ = 0;
  bool reserved_ = false;
};

// ---- making a dump --------------------------------------------------------------

TEST_F(DumpTest, DumpHoldsHeaderAndImageRelocatedToItsAddress) {
  ASSERT_EQ(file_.size(), kHeader + kSize);
  uint32_t magic, crc;
  std::memcpy(&magic, &file_[0], 4);
  std::memcpy(&crc, &file_[4], 4);
  EXPECT_EQ(magic, 28u);
  // The checksum of the image as stored in the file.
  EXPECT_EQ(crc, ovra_crc32(&file_[kHeader], static_cast<int32_t>(kSize), 0));
  EXPECT_NE(address_, 0u);
  EXPECT_EQ(address_ % static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(get_u64(&file_[16]), 32u);
  EXPECT_EQ(get_u64(&file_[24]), kSize);
  EXPECT_EQ(Bytes(file_.begin() + kHeader, file_.end()), expected_image());
  // Pointer number 0 is the source's root moved to the mapping.
  RegionHeader h;
  std::memcpy(&h, &file_[kHeader], sizeof h);
  const uint64_t table = reinterpret_cast<uintptr_t>(h.pointers_table) - address_;
  EXPECT_EQ(get_u64(&file_[table]), address_ + kHeader + build_.root);
}

TEST_F(DumpTest, BadSourceGivesMinusOne) {
  Bytes bad_crc = read_file(source_);
  bad_crc.back() ^= 0x01;
  Bytes bad_magic = read_file(source_);
  bad_magic[0] = 0;
  struct Case {
    const char* what;
    const Bytes* file;  // null: no source file at all
  } cases[] = {{"missing source", nullptr}, {"bad magic", &bad_magic}, {"image changed", &bad_crc}};
  for (const Case& c : cases) {
    const std::string src = dir_.file("bad.rules");
    std::filesystem::remove(src);
    if (c.file != nullptr) write_file(src, *c.file);
    EXPECT_EQ(brp_create_mmap_dump(src.c_str(), dir_.file("bad.dump").c_str()), -1) << c.what;
  }
}

TEST_F(DumpTest, LinkPlantedAtTheTargetIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  const std::string target = dir_.file("x.dump.tmp");
  write_file(victim, Bytes{'k', 'e', 'e', 'p'});
  ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_create_mmap_dump(source_.c_str(), target.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open(dumpfile, O_CREAT | O_RDWR, 0644): Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

TEST(MmapDumpFileTest, CallocMapsAFreshHeaderAndZeroImageOverAnyOldFile) {
  TempDir dir;
  const std::string path = dir.file("made.dump");
  write_file(path, Bytes(10000, 0xAB));
  auto* image = static_cast<unsigned char*>(mmapdumpfile_calloc(100, const_cast<char*>(path.c_str())));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Bytes(image, image + 100), Bytes(100, 0));
  std::memcpy(image, "shared", 6);  // a shared mapping: this reaches the file
  mmapdumpfile_free(image);
  EXPECT_FALSE(mapped(image - kHeader));

  const Bytes f = read_file(path);
  ASSERT_EQ(f.size(), kHeader + 100);
  MmapDumpHeader h;
  std::memcpy(&h, f.data(), sizeof h);
  EXPECT_EQ(h.magic, 28u);
  EXPECT_EQ(h.image_crc, 0u);  // only a finished dump gets its checksum
  EXPECT_EQ(h.mapping_address, reinterpret_cast<uintptr_t>(image - kHeader));
  EXPECT_EQ(h.header_size, 32u);
  EXPECT_EQ(h.image_length, 100u);
  EXPECT_EQ(std::string(f.begin() + kHeader, f.begin() + kHeader + 6), "shared");
}

TEST(MmapDumpFileTest, CallocReportsAFileThatCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.file("no/such/dir.dump");
  testing::internal::CaptureStderr();
  EXPECT_EQ(mmapdumpfile_calloc(10, const_cast<char*>(path.c_str())), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");
}

// ---- using a dump ---------------------------------------------------------------

// What a worker does with a dump: map it, enter through pointer 0, walk the
// stored list, scribble on its private copy. Returns 0 or the failed step.
int use_dump(const std::string& path, uint64_t address, const Build& build) {
  DumpRelease release = nullptr;
  auto* image = static_cast<unsigned char*>(brp_restore_mmap_dump(path.c_str(), &release));
  if (image == nullptr) return 10;
  if (reinterpret_cast<uintptr_t>(image) != address + kHeader) return 11;
  if (release != mmapdumpfile_free) return 12;
  if (brp_get_region_size(image) != kSize) return 13;
  auto* item = static_cast<Item*>(brp_get_pointer_with_number(image, 0));
  if (reinterpret_cast<unsigned char*>(item) != image + build.root) return 14;
  int n = 0;
  while (item != nullptr) {
    Item v;
    std::memcpy(&v, item, sizeof v);
    if (item_text(n) != v.text || v.value != 1000u + n) return 15;
    std::memcpy(v.text, "XXXX", 4);  // private copy: the file must not change
    item = v.next;
    ++n;
  }
  if (n != kItems) return 16;
  // Further allocations go on in the mapped image.
  if (brp_malloc(image, 64) == nullptr) return 17;
  release(image);
  if (mapped(image - kHeader)) return 18;
  return 0;
}

TEST_F(DumpTest, ForkedWorkerMapsTheDumpAtItsAddress) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unreserve();
    ::_exit(use_dump(dump_, address_, build_));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the child";
  EXPECT_EQ(read_file(dump_), file_);
}

TEST_F(DumpTest, MappedImageIsAPrivateCopy) {
  unreserve();
  EXPECT_EQ(use_dump(dump_, address_, build_), 0);
  EXPECT_EQ(read_file(dump_), file_);
}

TEST_F(DumpTest, OccupiedAddressGivesNullWithoutAMessage) {
  DumpRelease release = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_restore_mmap_dump(dump_.c_str(), &release), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(release, nullptr);
  unreserve();
  void* image = brp_restore_mmap_dump(dump_.c_str(), &release);
  ASSERT_NE(image, nullptr);
  release(image);
}

TEST_F(DumpTest, UnusableDumpFilesGiveNull) {
  auto with_u64 = [&](size_t off, uint64_t v) {
    Bytes f = file_;
    put_u64(&f[off], v);
    return f;
  };
  auto cut = [&](size_t n) { return Bytes(file_.begin(), file_.begin() + n); };
  Bytes longer = file_;
  longer.push_back(0);
  Bytes magic = file_;
  magic[0] = 27;
  Bytes magic_high = file_;
  magic_high[1] = 1;
  Bytes no_mark = file_;
  std::memset(&no_mark[kHeader + offsetof(RegionHeader, init_mark)], 0, 4);
  Bytes short_image = cut(kHeader + 16);
  put_u64(&short_image[24], 16);
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"empty file", cut(0)},
      {"31 bytes", cut(31)},
      {"header only", cut(kHeader)},
      {"image one byte short", cut(file_.size() - 1)},
      {"image half missing", cut(kHeader + kSize / 2)},
      {"one byte too long", longer},
      {"magic 27", magic},
      {"magic 28 + 256", magic_high},
      {"mapping address 0", with_u64(8, 0)},
      {"mapping address off a page", with_u64(8, address_ + 16)},
      {"header size 64", with_u64(16, 64)},
      {"header size 0", with_u64(16, 0)},
      {"image length beyond the file", with_u64(24, kSize + 4096)},
      {"image length 2^63", with_u64(24, uint64_t{1} << 63)},
      {"image shorter than a region header", short_image},
      {"region not initialised", no_mark},
      {"region size is not the image length", with_u64(kHeader + 8, kSize - 8)},
  };
  unreserve();
  const std::string path = dir_.file("bad.dump");
  for (const Case& c : cases) {
    write_file(path, c.file);
    DumpRelease release = nullptr;
    void* image = brp_restore_mmap_dump(path.c_str(), &release);
    EXPECT_EQ(image, nullptr) << c.what;
    if (image != nullptr) release(image);
  }
  EXPECT_EQ(brp_restore_mmap_dump(dir_.file("absent.dump").c_str(), nullptr), nullptr);
  // The same file unchanged maps: the refusals come from the defects alone.
  write_file(path, file_);
  DumpRelease release = nullptr;
  void* image = brp_restore_mmap_dump(path.c_str(), &release);
  ASSERT_NE(image, nullptr);
  release(image);
}

// A dump file relocated for `address`, made from the first build of `plain`.
Bytes dump_for(Bytes plain, const Build& b, uint64_t address) {
  Bytes f(kHeader);
  const MmapDumpHeader h{kDumpMagic, 0, address, kHeader, plain.size()};
  std::memcpy(f.data(), &h, sizeof h);
  rebase(plain.data(), b.slots, address + kHeader);
  f.insert(f.end(), plain.begin(), plain.end());
  return f;
}

// For a file mapping of 2 MiB or more the kernel may move even a free hinted
// range to a huge-page boundary elsewhere when the 2 MiB after it are taken; a
// dump must still map when exactly its own range is free.
TEST(LargeDumpTest, MapsWhenOnlyItsOwnRangeIsFree) {
  constexpr uint64_t kLarge = 4 << 20;
  constexpr uint64_t kHugePage = 2 << 20;
  TempDir dir;
  Bytes plain;
  const Build b = write_linked_file(dir.file(".rules"), kLarge, 5, &plain, nullptr);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const uint64_t total = kHeader + kLarge;
  const uint64_t span = (total + page - 1) / page * page;
  // An inaccessible arena with the dump's range cut out of its middle.
  const uint64_t arena_len = span + 4 * kHugePage;
  void* arena = ::mmap(nullptr, arena_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(arena, MAP_FAILED);
  const uint64_t address = (reinterpret_cast<uintptr_t>(arena) + kHugePage) / kHugePage * kHugePage;
  const std::string dump = dir.file(".rules.dump");
  write_file(dump, dump_for(plain, b, address));
  ::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), span);

  DumpRelease release = nullptr;
  void* image = brp_restore_mmap_dump(dump.c_str(), &release);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(image), address + kHeader);
  if (image != nullptr) {
    EXPECT_EQ(brp_get_pointer_with_number(image, 0), static_cast<unsigned char*>(image) + b.root);
    release(image);
  }
  ::munmap(arena, arena_len);
}

// ---- fuzz seeds -----------------------------------------------------------------

// A mapping address that is free in ordinary and sanitizer processes alike
// (above the sanitizer shadow, below the allocator and library ranges).
constexpr uint64_t kSeedAddress = 0x3f0000000000ull;

std::filesystem::path dump_corpus() {
  return std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/dump";
}

void write_dump_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TempDir tmp;
  Bytes plain;
  const Build b = write_linked_file(tmp.file("v.rules"), 256, 3, &plain, nullptr);
  const Bytes f = dump_for(plain, b, kSeedAddress);
  auto put = [&](const char* name, const Bytes& bytes) { write_file((dir / name).string(), bytes); };
  auto with = [&](size_t off, uint64_t v) {
    Bytes g = f;
    put_u64(&g[off], v);
    return g;
  };
  put("valid.dump", f);
  put("empty.dump", Bytes());
  put("short-header.dump", Bytes(f.begin(), f.begin() + 31));
  put("truncated-image.dump", Bytes(f.begin(), f.end() - 1));
  Bytes longer = f;
  longer.push_back(0);
  put("too-long.dump", longer);
  Bytes magic = f;
  magic[0] = 27;
  put("bad-magic.dump", magic);
  put("zero-address.dump", with(8, 0));
  put("unaligned-address.dump", with(8, kSeedAddress + 16));
  put("header-size-64.dump", with(16, 64));
  put("length-beyond-file.dump", with(24, 4096));
  Bytes short_image(f.begin(), f.begin() + kHeader + 16);
  put_u64(&short_image[24], 16);
  put("image-shorter-than-header.dump", short_image);
  Bytes no_mark = f;
  std::memset(&no_mark[kHeader + 4], 0, 4);
  put("region-not-initialised.dump", no_mark);
}

TEST(FuzzSeedsTest, DumpSeedsMapAsNoted) {
  const std::filesystem::path dir = dump_corpus();
  if (std::getenv("OVRA_WRITE_SEEDS") != nullptr) write_dump_seeds(dir);
  const char* refused[] = {
      "empty.dump",        "short-header.dump",       "truncated-image.dump",
      "too-long.dump",     "bad-magic.dump",          "zero-address.dump",
      "unaligned-address.dump", "header-size-64.dump", "length-beyond-file.dump",
      "image-shorter-than-header.dump", "region-not-initialised.dump",
  };
  for (const char* name : refused) {
    const std::string path = (dir / name).string();
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(brp_restore_mmap_dump(path.c_str(), nullptr), nullptr) << name;
  }
  // The valid seed maps wherever its address is free in this process.
  const std::string valid = (dir / "valid.dump").string();
  ASSERT_TRUE(std::filesystem::exists(valid));
  const uint64_t len = std::filesystem::file_size(valid);
  const bool free_here = reserve(kSeedAddress, len);
  if (free_here) ::munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(kSeedAddress)), len);
  DumpRelease release = nullptr;
  void* image = brp_restore_mmap_dump(valid.c_str(), &release);
  EXPECT_EQ(image != nullptr, free_here);
  if (image != nullptr) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(image), kSeedAddress + kHeader);
    EXPECT_NE(brp_get_pointer_with_number(image, 0), nullptr);
    release(image);
  }
}

}  // namespace
