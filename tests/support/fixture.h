// GoogleTest glue: scratch directories named after the running test, and a
// fixture that owns one and may make it the current directory.
#pragma once

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace test_support {

// The running test as a file-name part ("Suite.Name", with '/' of
// parameterised names and other unusual characters made '_'), or "test"
// outside of a test.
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

// Every test program that includes this header names its scratch directories
// after the running test.
inline const bool kScratchNamedAfterTest = (scratch_name_source = &current_test_name, true);

// A fixture with a scratch directory `dir_` of its own. With Cwd::kEnter that
// directory is also the current directory from construction to destruction,
// so around SetUp and TearDown, for readers that open names relative to it.
class ScratchDirTest : public ::testing::Test {
 protected:
  enum class Cwd { kKeep, kEnter };

  explicit ScratchDirTest(Cwd cwd = Cwd::kKeep) : tmp_(current_test_name()), dir_(tmp_.path()) {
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

}  // namespace test_support
