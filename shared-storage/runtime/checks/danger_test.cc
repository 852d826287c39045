// The file tests without an image: the empty-file test and the danger markers
// (with tenant prefix and symbolic links).
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runtime/include/ovra_ext.h"
#include "support/checks_inputs.h"

namespace {

namespace fs = std::filesystem;
using checks_testing::sha;
using checks_testing::TempDirectory;
using checks_testing::touch;

// The answer is 0 only for a file that can be examined and has a size other than 0. Empty, missing
// and unnamed files all give 1.
TEST(Files, EmptyFileTest) {
  TempDirectory dir;
  touch(dir.path() + "/empty.php");
  touch(dir.path() + "/full.php", "<?php");
  // Supplies the base directory for the relative names below; the script file itself is never
  // created.
  std::string script = dir.path() + "/index.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  EXPECT_EQ(ovra_check_null_file_size((dir.path() + "/full.php").c_str()), 0);
  EXPECT_EQ(ovra_check_null_file_size("full.php"), 0) << "relative to the script";
  EXPECT_EQ(ovra_check_null_file_size("empty.php"), 1);
  EXPECT_EQ(ovra_check_null_file_size("missing.php"), 1);
  EXPECT_EQ(ovra_check_null_file_size(""), 1);
  EXPECT_EQ(ovra_check_null_file_size(nullptr), 1);
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}

// Markers are empty files, so the lookups depend on their names alone. The paths under "/srv" need
// not exist for a marker to be found.
TEST(Files, DangerMarkers) {
  TempDirectory dir;
  const std::string malware = dir.path() + "/malware";
  fs::create_directory(malware);
  const int fd = ::open(malware.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  touch(malware + "/" + sha("/acme/srv/tenant.php"));
  touch(malware + "/" + sha("/srv/plain.php"));
  EXPECT_EQ(ovra_danger_marker_present(fd, "acme", "/srv/tenant.php"), 1);
  EXPECT_EQ(ovra_danger_marker_present(fd, "", "/srv/tenant.php"), 0) << "empty tenant: path only";
  // "/acme/srv/plain.php" has no marker, so the second lookup, by the bare path, gives the hit.
  EXPECT_EQ(ovra_danger_marker_present(fd, "acme", "/srv/plain.php"), 1);
  EXPECT_EQ(ovra_danger_marker_present(fd, "", "/srv/other.php"), 0);
  EXPECT_EQ(ovra_danger_marker_present(-1, "", "/srv/plain.php"), 0);

  // A relative path against the base's directory, "." and ".." folded.
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("../srv/./plain.php", "/tmpx/index.php", fd, ""), 1);
  // A negative descriptor is refused before the path is resolved.
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("/srv/plain.php", "/x", -1, ""), 0);

  // A symbolic link whose target carries a marker.
  const std::string site = dir.path() + "/site";
  fs::create_directory(site);
  touch(site + "/real.php", "<?php");
  touch(malware + "/" + sha(site + "/real.php"));
  ASSERT_EQ(::symlink("real.php", (site + "/link.php").c_str()), 0);
  ASSERT_EQ(::symlink("clean.php", (site + "/other-link.php").c_str()), 0);
  // "link.php" has no marker of its own. The check then reads the link, resolves "real.php" beside
  // it and finds that path's marker.
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("link.php", (site + "/index.php").c_str(), fd, ""), 1);
  // The same route through a link to a missing file: the target is resolved by name, and no marker
  // exists for it.
  EXPECT_EQ(
      ovra_check_if_file_marked_as_danger("other-link.php", (site + "/index.php").c_str(), fd, ""),
      0);
  ::close(fd);
}

}  // namespace
