// The token scanner hands every reader the tokens of the file as it is now,
// also when an earlier reader's scan of the same path is kept. The record walk
// tells record starts, keys and values apart the way every record reader
// relies on, and every key table finds each of its keys.
#include "make-storage/yaml_tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "make-storage/yaml_keys.h"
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

// One line per event of a RuleKey walk: "start", "key <n>", "value <n> <text>"
// (n: the key's position in the table, 0 for none), and "outside <text>" for
// key scalars outside records. With `forget`, each record start forgets the
// key, as the read-back checks do.
std::vector<std::string> rule_walk_events(const std::string& path, bool forget) {
  YamlTokens tokens;
  EXPECT_EQ(tokens.open(path.c_str()), YamlTokens::OpenResult::kOk);
  RecordWalk<RuleKey> walk(tokens, yaml_key::kRuleRecord, rule_key);
  std::vector<std::string> out;
  using Event = RecordWalk<RuleKey>::Event;
  while (walk.next()) {
    const std::string key = std::to_string(static_cast<int>(walk.key()));
    switch (walk.event()) {
      case Event::kRecordStart:
        out.push_back("start");
        if (forget) walk.forget_key();
        break;
      case Event::kKey:
        out.push_back("key " + key);
        break;
      case Event::kValue:
        out.push_back("value " + key + " " + walk.scalar());
        break;
      case Event::kOther:
        if (walk.type() == YAML_SCALAR_TOKEN && walk.at_outside_key(walk.scalar())) {
          out.push_back(std::string("outside ") + walk.scalar());
        }
        break;
    }
  }
  return out;
}

TEST(RecordWalk, RecordsKeysAndValues) {
  const TempDir dir;
  const std::string path = dir.file("walk.yaml");
  const std::string id = std::to_string(static_cast<int>(RuleKey::kId));
  const std::string level = std::to_string(static_cast<int>(RuleKey::kLevel));
  // The second rule's first scalar is a value before any key: it belongs to
  // the key still selected from the rule before, unless the walk forgot it.
  // "id" outside a record is no key of a rule; an unknown key selects none.
  std::ofstream(path) << "rules:\n"
                         "  - rule:\n      id: 7\n      level: 2\n      other: x\n"
                         "  - rule: loose\n"
                         "id: 9\n";
  const std::vector<std::string> kept = {
      "outside rules", "start", "key " + id, "value " + id + " 7", "key " + level,
      "value " + level + " 2", "key 0", "value 0 x", "start", "value 0 loose", "outside id"};
  EXPECT_EQ(rule_walk_events(path, false), kept);

  std::ofstream(path, std::ios::trunc) << "- rule:\n    level: 3\n- rule: loose\n";
  EXPECT_EQ(rule_walk_events(path, false),
            (std::vector<std::string>{"start", "key " + level, "value " + level + " 3", "start",
                                      "value " + level + " loose"}));
  EXPECT_EQ(rule_walk_events(path, true),
            (std::vector<std::string>{"start", "key " + level, "value " + level + " 3", "start",
                                      "value 0 loose"}));
}

// Each table finds every one of its keys (a name listed twice would hide the
// second row), and nothing else.
template <class Key, size_t N>
void expect_table_finds_every_key(const KeyName<Key> (&table)[N], Key (*lookup)(const char*)) {
  for (size_t i = 0; i < N; ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(lookup(table[i].name), table[i].key);
    EXPECT_NE(table[i].key, Key::kNone);
    for (size_t j = i + 1; j < N; ++j) EXPECT_NE(std::strcmp(table[i].name, table[j].name), 0);
  }
  EXPECT_EQ(lookup("ID"), Key::kNone);
  EXPECT_EQ(lookup(""), Key::kNone);
}

TEST(YamlKeys, EveryTableFindsEachOfItsKeys) {
  expect_table_finds_every_key(kRuleKeyNames, rule_key);
  expect_table_finds_every_key(kGroupKeyNames, group_key);
  expect_table_finds_every_key(kFpKeyNames, fp_key);
  EXPECT_EQ(rule_key("check_block_excl"), RuleKey::kCheckBlockExcl);
  EXPECT_EQ(group_key("group_id"), GroupKey::kGroupId);
  EXPECT_EQ(fp_key("fp_id"), FpKey::kFpId);
}

}  // namespace
