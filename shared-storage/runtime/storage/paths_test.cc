// Tests of the fixed path table: the installed names, and the test hook that
// moves every path to another options directory and back.
#include "runtime/storage/paths.h"

#include "runtime/include/ovra_ext.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Named {
  const char* (*get)();
  const char* suffix;
};

// The installed file names; a change here is a change of what packages install.
const Named kPaths[] = {
    {opts_path::options_dir, ""},
    {opts_path::sig_rules, "sigs/PA_RULES_VERSION/.rules"},
    {opts_path::sig_rules_dump, "sigs/PA_RULES_VERSION/.rulesdump"},
    {opts_path::sig_database, "sigs/PA_RULES_VERSION/.rules.v2"},
    {opts_path::main_rules, ".rules"},
    {opts_path::main_rules_dump, ".rulesdump"},
    {opts_path::main_database, ".rules.v2"},
    {opts_path::lock_file, ".ovra-lock"},
    {opts_path::applications_dir, "applications/"},
    {opts_path::global_whitelist, "rules_whitelist"},
    {opts_path::script_rules_dir, "phptarvosy.compiled.rules/"},
    {opts_path::exclude_list, "pd-combined-compiled"},
};

class PathsTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_TRUE(ovra_internal::set_options_dir(nullptr)); }

  static void expect_all_under(const std::string& dir) {
    for (const Named& p : kPaths) EXPECT_EQ(std::string(p.get()), dir + p.suffix) << p.suffix;
  }
};

TEST_F(PathsTest, InstalledPaths) { expect_all_under("/usr/share/ovra-php-opts/"); }

TEST_F(PathsTest, HookMovesEveryPathAndRestores) {
  ASSERT_TRUE(ovra_internal::set_options_dir("/tmp/opts-a/"));
  expect_all_under("/tmp/opts-a/");
  ASSERT_TRUE(ovra_internal::set_options_dir("/tmp/opts-b"));  // the "/" is added
  expect_all_under("/tmp/opts-b/");
  // Moving to the current directory text itself (the buffer is reused).
  ASSERT_TRUE(ovra_internal::set_options_dir(opts_path::options_dir()));
  expect_all_under("/tmp/opts-b/");
  ASSERT_TRUE(ovra_internal::set_options_dir(nullptr));
  expect_all_under("/usr/share/ovra-php-opts/");
}

TEST_F(PathsTest, TooLongDirectoryChangesNothing) {
  ASSERT_TRUE(ovra_internal::set_options_dir("/tmp/opts-a"));
  // The longest suffix must still fit with the NUL.
  const size_t longest = std::string("sigs/PA_RULES_VERSION/.rulesdump").size();
  const std::string fits(opts_path::kPathCapacity - 1 - longest - 1, 'd');
  const std::string too_long = fits + "d";
  EXPECT_FALSE(ovra_internal::set_options_dir(too_long.c_str()));
  expect_all_under("/tmp/opts-a/");
  EXPECT_TRUE(ovra_internal::set_options_dir(fits.c_str()));
  expect_all_under(fits + "/");
}

// The files a host watches to know when to reload: every file the loader
// chooses rules from, under the current options directory, and nothing else.
TEST_F(PathsTest, InstalledFilesAreTheLoadersChoicesUnderTheOptionsDirectory) {
  const std::vector<std::string> suffixes = {
      "sigs/PA_RULES_VERSION/.rules",
      "sigs/PA_RULES_VERSION/.rulesdump",
      ".rules",
      ".rulesdump",
      "sigs/PA_RULES_VERSION/.rules.v2",
      ".rules.v2",
      "phptarvosy.compiled.rules/autorules.slistdump",
      "phptarvosy.compiled.rules/autorules.slist",
  };
  for (const std::string dir : {"/usr/share/ovra-php-opts/", "/tmp/opts-a/"}) {
    ASSERT_TRUE(ovra_internal::set_options_dir(dir.c_str()));
    size_t i = 0;
    for (; ovra_installed_file(i) != nullptr; ++i) {
      ASSERT_LT(i, suffixes.size());
      EXPECT_EQ(ovra_installed_file(i), dir + suffixes[i]);
    }
    EXPECT_EQ(i, suffixes.size());
    EXPECT_EQ(ovra_installed_file(static_cast<size_t>(-1)), nullptr);
  }
  EXPECT_EQ(std::string(opts_path::script_list()),
            std::string(opts_path::script_rules_dir()) + "autorules.slist");
}

// The script list's paths follow the options directory even when it is as long
// as the first table allows.
TEST_F(PathsTest, ScriptListPathsFollowTheLongestDirectory) {
  const size_t longest = std::string("sigs/PA_RULES_VERSION/.rulesdump").size();
  const std::string fits(opts_path::kPathCapacity - 1 - longest - 1, 'd');
  ASSERT_TRUE(ovra_internal::set_options_dir(fits.c_str()));
  EXPECT_EQ(std::string(opts_path::script_list_dump()),
            fits + "/phptarvosy.compiled.rules/autorules.slistdump");
}

}  // namespace
