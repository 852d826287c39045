// Inputs for the tests of the checks that need no image: a rev-ordered set on
// the heap, the current call's arguments, a scratch directory, small files and
// the SHA-256 name a danger marker carries. Header-only; test-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/rev_set.h"
#include "runtime/include/ovra_ext.h"

namespace checks_testing {

namespace fs = std::filesystem;

// A heap set of `texts`.
struct HeapSet {
  explicit HeapSet(const std::vector<std::string>& texts) {
    ovra_initialize_rev_ordered_set(&set, static_cast<int32_t>(texts.size()), nullptr);
    for (const std::string& t : texts) {
      ovra_rev_ordered_set_insert(&set, t.c_str(), static_cast<uint32_t>(t.size()));
    }
  }
  ~HeapSet() { ovra_deallocated_rev_ordered_set(&set); }
  RevOrderedSet set{};
};

inline void set_args(const std::vector<std::string>& args) {
  ovra_free_func_params_new();
  for (const std::string& a : args) ASSERT_EQ(ovra_add_func_param_new(a.data(), a.size()), 0);
}

class TempDirectory {
 public:
  TempDirectory() {
    const char* root = std::getenv("OVRA_TEST_TMP");
    fs::path base = root != nullptr ? root : fs::temp_directory_path();
    fs::create_directories(base);
    std::string templ = (base / "checks-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void touch(const std::string& path, const std::string& content = "") {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string sha(const std::string& text) {
  char out[65];
  ovra_get_sha256(text.c_str(), out);
  return out;
}

}  // namespace checks_testing
