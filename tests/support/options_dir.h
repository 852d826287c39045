// A temporary options directory for the runtime: the fixed paths point into it
// while the object lives, so that no test touches the installed directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/include/ovra.h"
#include "runtime/storage/paths.h"
#include "support/scratch.h"

namespace test_support {

// The suffix of each fixed path under the options directory, from the one
// paths table: fixed_path_suffix::script_rules_dir is
// "phptarvosy.compiled.rules/", and so on.
namespace fixed_path_suffix {
#define OVRA_PATH_SUFFIX(name, suffix) inline constexpr const char name[] = suffix;
OVRA_FIXED_PATHS(OVRA_PATH_SUFFIX)
#undef OVRA_PATH_SUFFIX
}  // namespace fixed_path_suffix

// A fresh options directory in a scratch directory, with every directory
// that a fixed path lies in made; the fixed paths point into it from
// construction on. The destructor releases whatever was left loaded,
// restores the installed paths and removes the directory.
class OptionsDir {
 public:
  OptionsDir() : dir_(tmp_.path().string() + "/") {
#define OVRA_MAKE_PATH_DIR(name, suffix) \
  std::filesystem::create_directories(std::filesystem::path(dir_ + suffix).parent_path());
    OVRA_FIXED_PATHS(OVRA_MAKE_PATH_DIR)
#undef OVRA_MAKE_PATH_DIR
    if (!ovra_internal::set_options_dir(dir_.c_str())) std::abort();
  }
  ~OptionsDir() {
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
  }
  OptionsDir(const OptionsDir&) = delete;
  OptionsDir& operator=(const OptionsDir&) = delete;

  // `rel` under the options directory.
  std::string path(const std::string& rel) const { return dir_ + rel; }
  // `name` in the script-rules directory.
  std::string script_file(const std::string& name) const {
    return dir_ + fixed_path_suffix::script_rules_dir + name;
  }
  // Makes the shared lock file of the options directory the fixed paths point at.
  void make_lock_file() const {
    const int fd = ::open(opts_path::lock_file(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    ::close(fd);
  }

 private:
  const TempDir tmp_;
  const std::string dir_;
};

}  // namespace test_support
