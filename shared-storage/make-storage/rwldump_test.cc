// Tests of the rwldump command: its standard output for a version 3 file,
// byte for byte, and the silent success for a file that cannot be read.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "make-storage/commands.h"
#include "runtime/storage/whitelist.h"
#include "support/fixture.h"

namespace {

class RwldumpTest : public ::testing::Test {
 protected:
  RwldumpTest() : dir_(tmp_.path()) {}

  // Runs rules_whitelist_dumpfile with standard output sent to a file;
  // returns what it printed and stores its result in *rc.
  std::string dump(const std::string& path, int* rc) {
    const std::string out = (dir_ / "stdout").string();
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    *rc = rules_whitelist_dumpfile(path.c_str());
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  const test_support::TempDir tmp_;
  const std::filesystem::path dir_;
};

void put_u32(std::vector<unsigned char>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void add_v3(std::vector<unsigned char>& b, const std::string& key, std::vector<uint32_t> ids) {
  b.insert(b.end(), 4, 0);
  std::vector<unsigned char> field(4096, 0);
  memcpy(field.data(), key.data(), key.size());
  b.insert(b.end(), field.begin(), field.end());
  ids.resize(32, 0);
  for (uint32_t id : ids) put_u32(b, id);
}

TEST_F(RwldumpTest, PrintsAVersion3FileAsYaml) {
  std::vector<unsigned char> f;
  put_u32(f, 3);
  add_v3(f, "/var/www/index.php", {12, 0, 4294967295u});
  add_v3(f, "/var/www/open.php", {});
  add_v3(f, "", {40});
  const std::string path = (dir_ / "rules_whitelist").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));

  int rc = -1;
  const std::string out = dump(path, &rc);
  EXPECT_EQ(rc, 0);
  char first[80];
  char third[80];
  snprintf(first, sizeof first, "# rules padding ok [%p]\n", wl_buffer() + 4 + 4100);
  snprintf(third, sizeof third, "# rules padding ok [%p]\n", wl_buffer() + 4 + 2 * 4228 + 4100);
  EXPECT_EQ(out, std::string("---\n# API_VER: 3\n\"/var/www/index.php\":\n") + first +
                     "- 12\n- 4294967295\n\"/var/www/open.php\": []\n\"\":\n" + third +
                     "- 40\n...\n");
  // Nothing of the file stays in use afterwards.
  EXPECT_EQ(wl_default_entry(), nullptr);
}

TEST_F(RwldumpTest, UnreadableFilePrintsNothingAndSucceeds) {
  int rc = -1;
  EXPECT_EQ(dump((dir_ / "missing").string(), &rc), "");
  EXPECT_EQ(rc, 0);
}

}  // namespace
