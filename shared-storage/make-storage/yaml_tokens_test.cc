// The token scanner hands every reader the tokens of the file as it is now,
// also when an earlier reader's scan of the same path is kept.
#include "make-storage/yaml_tokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace test_support;

std::vector<std::string> scalars(const std::string& path) {
  YamlTokens tokens;
  EXPECT_EQ(tokens.open(path.c_str()), YamlTokens::OpenResult::kOk);
  std::vector<std::string> out;
  while (tokens.next()) {
    if (tokens.type() == YAML_SCALAR_TOKEN) out.emplace_back(tokens.scalar(), tokens.scalar_length());
  }
  return out;
}

TEST(YamlTokens, RepeatedScansFollowTheFileContent) {
  const TempDir dir;
  const std::string path = dir.file("tokens.yaml");

  std::ofstream(path) << "signs: 11\nrules:\n  - rule:\n      id: 1\n";
  const std::vector<std::string> first = {"signs", "11", "rules", "rule", "id", "1"};
  EXPECT_EQ(scalars(path), first);
  EXPECT_EQ(scalars(path), first) << "a kept scan replays the same tokens";

  // Same size, same second, other bytes: scanned again.
  std::ofstream(path, std::ios::trunc) << "signs: 22\nrules:\n  - rule:\n      id: 2\n";
  EXPECT_EQ(scalars(path), (std::vector<std::string>{"signs", "22", "rules", "rule", "id", "2"}));

  // A scanner error ends the tokens where it happened, in every replay.
  std::ofstream(path, std::ios::trunc) << "a: 1\nb: [unclosed\n";
  const std::vector<std::string> broken = scalars(path);
  EXPECT_EQ(scalars(path), broken);
  ASSERT_GE(broken.size(), 2u);
  EXPECT_EQ(broken[0], "a");

  std::filesystem::remove(path);
  YamlTokens missing;
  EXPECT_EQ(missing.open(path.c_str()), YamlTokens::OpenResult::kFileFailed);
  EXPECT_FALSE(missing.next());
}

}  // namespace
