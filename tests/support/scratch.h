// Scratch directories and whole-file reads and writes, for tests, benchmarks
// and fuzz targets alike (no GoogleTest here).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace test_support {

// The name part of scratch directories made without one. "scratch", unless a
// program installs a source of names (fixture.h names them after the running
// test, so that a directory left behind tells which test made it).
inline std::string (*scratch_name_source)() = nullptr;

inline std::string scratch_name() {
  return scratch_name_source != nullptr ? scratch_name_source() : std::string("scratch");
}

// A fresh directory `<prefix>-XXXXXX` under $OVRA_TEST_TMP (CTest sets it to
// the build tree's test-tmp) or, when that is unset or empty, the system temp
// directory ($TMPDIR or /tmp). The path is absolute, so it stays right after a
// program changes the current directory. The directory and everything in it
// are removed with the object; a directory that cannot be made aborts the
// program.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = scratch_name()) {
    const char* root = std::getenv("OVRA_TEST_TMP");
    const std::filesystem::path base = root != nullptr && *root != '\0'
                                           ? std::filesystem::path(root)
                                           : std::filesystem::temp_directory_path();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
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

// Returns the whole content of the file at `path`, or "" when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `content` as the whole file at `path`.
inline void write_text(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline void remove_file(const std::string& path) { ::unlink(path.c_str()); }

// Sets the access and modification times of `path` to `seconds` and
// `nanoseconds`; aborts when it cannot.
inline void set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = nanoseconds;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) std::abort();
}

// Copies the regular files of `from` (not its subdirectories) into `to`.
inline void copy_dir(const std::string& from, const std::string& to) {
  for (const auto& entry : std::filesystem::directory_iterator(from)) {
    if (entry.is_regular_file()) {
      std::filesystem::copy_file(entry.path(), std::filesystem::path(to) / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

}  // namespace test_support
