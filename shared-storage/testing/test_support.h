// Test support shared by the unit tests of every directory: a scratch
// directory per test (removed with everything in it), a fixture that owns one
// and may make it the current directory, a region in a zero-filled heap block,
// a by-value copy for the packed fields of stored records, and the escaping of
// expected messages for EXPECT_EXIT. Test-only and header-only: no library
// compiles it, and the test globs skip it because its name has no "_test.cc".
#pragma once

#include <stdlib.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "allocator/region.h"

namespace test_support {

// ---- values and texts -------------------------------------------------------------

// Returns a copy of `v`. gtest's assertions bind their arguments to references,
// which must not point at the unaligned fields of packed records in a region:
// EXPECT_EQ(val(rule->id), 7) compares a copy instead.
template <typename T>
T val(T v) {
  return v;
}

// `text` as an anchored regular expression that matches exactly it, for the
// message argument of EXPECT_EXIT.
inline std::string regex_escape(const std::string& text) {
  std::string out = "^";
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out + "$";
}

// Returns the whole content of the file at `path`, or "" when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The running test as a file-name part ("Suite.Name", with '/' of
// parameterised names and other unusual characters made '_'), or "test"
// outside of a test. Names scratch directories after the test that left them.
inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "test";
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_') c = '_';
  }
  // Leaves room for the random part within the 255 bytes of a directory name.
  if (name.size() > 120) name.resize(120);
  return name;
}

// ---- scratch directories ----------------------------------------------------------

// A fresh directory `<prefix>-XXXXXX` under $OVRA_TEST_TMP (CTest sets it to
// the build tree's test-tmp) or, when that is unset or empty, the system temp
// directory. The path is absolute, so it stays right after a test changes the
// current directory. The directory and everything in it are removed with the
// object; a directory that cannot be made aborts the test program.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = current_test_name()) {
    const char* root = std::getenv("OVRA_TEST_TMP");
    const std::filesystem::path base = root != nullptr && *root != '\0'
                                           ? std::filesystem::path(root)
                                           : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(base);
    std::string templ = std::filesystem::absolute(base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror(templ.c_str());
      std::abort();
    }
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in this directory; nothing is created.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` as the whole file `name` of this directory; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // The path of a file of this directory that does not exist.
  std::string missing(const std::string& name = "no-such-file") const { return file(name); }

 private:
  std::filesystem::path path_;
};

// Makes `dir` the current directory for the life of the object; the previous
// one is current again afterwards.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  CurrentDir(const CurrentDir&) = delete;
  CurrentDir& operator=(const CurrentDir&) = delete;

 private:
  std::filesystem::path old_;
};

// A fixture with a scratch directory `dir_` of its own. With Cwd::kEnter that
// directory is also the current directory from construction to destruction,
// so around SetUp and TearDown, for readers that open names relative to it.
class ScratchDirTest : public ::testing::Test {
 protected:
  enum class Cwd { kKeep, kEnter };

  explicit ScratchDirTest(Cwd cwd = Cwd::kKeep) : dir_(tmp_.path()) {
    if (cwd == Cwd::kEnter) cwd_.emplace(dir_);
  }

  // Writes `content` as the whole file `name` of dir_; returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    return tmp_.write(name, content);
  }

  // Declared before cwd_: the directory outlives the time it is current.
  const TempDir tmp_;
  const std::filesystem::path dir_;

 private:
  std::optional<CurrentDir> cwd_;
};

// ---- regions ----------------------------------------------------------------------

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

}  // namespace test_support
