// Tests of the group readers: the fields of "rules_group" groups, the
// application-id conversion and its errors, the linking of rules into every
// group of their id, and the letter map of the "groups" section in build and
// check mode.
#include "make-storage/groups.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "make-storage/fp_rules.h"
#include "make-storage/rules.h"
#include "support/fixture.h"
#include "support/region.h"
#include "support/values.h"

namespace {

using namespace test_support;

// ---- fixtures ------------------------------------------------------------

class GroupsTest : public ScratchDirTest {};

// Makes one sequence entry of the section. The lines are indented by six columns, deeper than
// "group" at column four, so that YAML reads them as the fields of the group and not as its
// siblings.
std::string group(const std::vector<std::string>& lines) {
  std::string s = "  - group:\n";
  for (const std::string& l : lines) s += "      " + l + "\n";
  return s;
}

// Follows the cells from the head, so the result shows the order of linking as well as the
// membership.
std::vector<int64_t> group_rule_ids(const RuleGroup* g) {
  std::vector<int64_t> ids;
  for (RuleGroupCell* c = g->rules; c != nullptr; c = c->next) ids.push_back(val(c->rule->id));
  return ids;
}

// ---- rules_group ---------------------------------------------------------

struct GroupCase {
  std::vector<std::string> lines;
  int32_t group_id;
  // Null when the case gives no group_name key.
  const char* name;
  uint32_t app_name_id;
  int32_t enabled;
};

// Each case gets a fresh region and a file with a single group, so a field that is not listed must
// still read as zero. The application ids follow the C prefixes: 0x10 is 16 and 010 is octal 8. An
// unknown key such as "colour" must not disturb the fields after it.
TEST_F(GroupsTest, GroupFields) {
  const GroupCase cases[] = {
      {{"group_id: 3", "group_name: web", "app_name_id: 0x10", "enabled: 'yes'"}, 3, "web", 16, 1},
      {{"group_id: 4", "enabled: 'no'"}, 4, nullptr, 0, 0},
      {{"group_id: 5"}, 5, nullptr, 0, 0},
      {{"group_id: 6", "enabled: 'true'"}, 6, nullptr, 0, 0},
      {{"group_id: 7", "app_name_id: 010"}, 7, nullptr, 8, 0},
      {{"group_id: 8", "app_name_id: 4294967297"}, 8, nullptr, 1, 0},
      {{"group_id: 9", "enabled: 'yes'", "enabled: 'no'"}, 9, nullptr, 0, 0},
      {{"group_id: 10", "colour: red", "group_name: g"}, 10, "g", 0, 0},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(group(c.lines));
    const std::string path = write("rules.yaml", "rules_group:\n" + group(c.lines));
    TestRegion region;
    RuleGroup* g = make_groups_detectors(path.c_str(), region.get());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(val(g->group_id), c.group_id);
    // Null is turned into a visible text on both sides, because a std::string must not be built
    // from a null pointer.
    EXPECT_EQ(g->group_name == nullptr ? "<null>" : std::string(g->group_name),
              c.name == nullptr ? "<null>" : c.name);
    if (g->group_name != nullptr) {
      EXPECT_TRUE(region.owns(g->group_name));
    }
    EXPECT_EQ(val(g->app_name_id), c.app_name_id);
    EXPECT_EQ(val(g->enabled), c.enabled);
    // Reading the groups links no rules; the list stays empty until fill_rules_groups_list() runs.
    EXPECT_EQ(val(g->rules), nullptr);
    EXPECT_EQ(val(g->next), nullptr);
  }
}

// The section stands between two other sequences. The entry under "signs" comes before it and the
// one under "rules" after it, so a group made from either would show up as an extra id in the
// result.
TEST_F(GroupsTest, GroupsAreInFileOrderAndTheRulesKeyEndsTheSection) {
  const std::string path =
      write("rules.yaml",
            "signs:\n  - 1\n"
            "rules_group:\n" +
                group({"group_id: 1"}) + group({"group_id: 2"}) + group({"group_id: 3"}) +
                "rules:\n  - rule:\n      id: 1\n      group_id: 1\n");
  TestRegion region;
  std::vector<int32_t> ids;
  for (RuleGroup* g = make_groups_detectors(path.c_str(), region.get()); g != nullptr;
       g = g->next) {
    ids.push_back(val(g->group_id));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(GroupsTest, NoSectionGivesNull) {
  const std::string path = write("rules.yaml", "rules:\n  - rule:\n      id: 1\n");
  TestRegion region;
  EXPECT_EQ(make_groups_detectors(path.c_str(), region.get()), nullptr);
}

// Covers trailing text, a sign without digits, a prefix without digits and a number too large for
// unsigned long. The first three must report EINVAL and the last ERANGE.
TEST_F(GroupsTest, AppNameIdMustBeAWholeUnsignedNumber) {
  struct Case {
    const char* value;
    int err;
  } cases[] = {
      {"12abc", EINVAL},
      {"'-'", EINVAL},
      {"0x", EINVAL},
      {"99999999999999999999999", ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string shown = c.value;
    // The quotes belong to the YAML source and not to the scalar, so the message shows the text
    // without them: "'-'" has 3 characters, and substr(1, 1) leaves "-".
    if (shown.front() == '\'') shown = shown.substr(1, shown.size() - 2);
    const std::string path =
        write("rules.yaml",
              "rules_group:\n" + group({"group_id: 1", std::string("app_name_id: ") + c.value}));
    // The error text comes from strerror, so the expectation follows the wording of the C library
    // in use.
    const std::string message = "[0198] Can't convert a " + shown +
                                " into unsigned long (Errno:" + std::to_string(c.err) + ", " +
                                std::strerror(c.err) + ")\n";
    // The statement runs in a child process, so die() ends that child and not the test run. An
    // exit status of -1 is seen as 255, since only its low eight bits are kept. The message is
    // escaped because its brackets and parentheses have a meaning in a regular expression.
    EXPECT_EXIT(
        {
          TestRegion region;
          make_groups_detectors(path.c_str(), region.get());
        },
        ::testing::ExitedWithCode(255), regex_escape(message));
  }
}

// ---- fill_rules_groups_list -----------------------------------------------

TEST_F(GroupsTest, RulesAreLinkedIntoEveryGroupOfTheirIdInFileOrder) {
  // Id 1 is declared twice, with another group between, and no rule uses id 3. The expected lists
  // follow the file order of the groups: the first and the twin both hold 10, 30 and 40, the
  // second holds 20 and the last stays empty.
  const std::string path =
      write("rules.yaml", "rules_group:\n" + group({"group_id: 1", "group_name: first"}) +
                              group({"group_id: 2"}) + group({"group_id: 1", "group_name: twin"}) +
                              group({"group_id: 3"}) +
                              "rules:\n"
                              "  - rule:\n      id: 10\n      group_id: 1\n"
                              "  - rule:\n      id: 20\n      group_id: 2\n"
                              "  - rule:\n      id: 30\n      group_id: 1\n"
                              "  - rule:\n      id: 40\n      group_id: 1\n");
  TestRegion region;
  Rule* rules = make_detectors(path.c_str(), region.get(), nullptr);
  RuleGroup* groups = make_groups_detectors(path.c_str(), region.get());
  // Linking needs both lists complete, as it looks up the group of each rule among all the groups.
  fill_rules_groups_list(rules, groups, region.get());
  std::vector<std::vector<int64_t>> lists;
  for (RuleGroup* g = groups; g != nullptr; g = g->next) lists.push_back(group_rule_ids(g));
  EXPECT_EQ(lists, (std::vector<std::vector<int64_t>>{{10, 30, 40}, {20}, {10, 30, 40}, {}}));
  // Cells point at the rules of the list itself, not at copies.
  EXPECT_EQ(val(groups->rules->rule), rules);
  EXPECT_TRUE(region.owns(groups->rules));
}

// In the first case rule 5 is linked normally and the process ends at rule 6, which has no
// group_id. In the second the id is set, but no group declares 7.
TEST_F(GroupsTest, RuleWithoutGroupOrWithAnUnknownGroupStopsTheBuild) {
  const std::string groups_yaml = "rules_group:\n" + group({"group_id: 1"});
  struct Case {
    std::string rules;
    const char* message;
  } cases[] = {
      {"  - rule:\n      id: 5\n      group_id: 1\n  - rule:\n      id: 6\n",
       "[0124] Something wrong in rule id 6 and group\n"},
      {"  - rule:\n      id: 8\n      group_id: 7\n",
       "[0126] Something wrong in rule id 8 and group 7 does not exists\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = write("rules.yaml", groups_yaml + "rules:\n" + c.rules);
    EXPECT_EXIT(
        {
          TestRegion region;
          Rule* rules = make_detectors(path.c_str(), region.get(), nullptr);
          fill_rules_groups_list(rules, make_groups_detectors(path.c_str(), region.get()),
                                 region.get());
        },
        ::testing::ExitedWithCode(255), regex_escape(c.message));
  }
}

// ---- groups ------------------------------------------------------------------

std::string stored_group(StrMap* map, const char* letter, Region* region) {
  const char* v = static_cast<const char*>(brp_map_get_(map, letter, region));
  return v == nullptr ? "<none>" : v;
}

// Letters are given both as bracketed lists and as single scalars. "f" is listed under two groups,
// and "z" stands in a section of its own after "groups".
const char kLetterGroups[] =
    "groups:\n"
    "  - file: [f, g]\n"
    "  - exec: e\n"
    "  - network: [n, f]\n"
    "  - eval: v\n"
    "other:\n"
    "  - late: z\n";

TEST_F(GroupsTest, LettersMapToTheFirstGroupThatListsThem) {
  const std::string path = write("rules.yaml", kLetterGroups);
  TestRegion region;
  // A zero-filled StrMap serves as an empty map, so no further setup is needed before the first
  // insertion.
  StrMap* map = static_cast<StrMap*>(brp_calloc(region.get(), 1, sizeof(StrMap)));
  EXPECT_EQ(make_groups(path.c_str(), map, region.get(), kGroupsBuild), 0);
  EXPECT_EQ(stored_group(map, "f", region.get()), "file");
  EXPECT_EQ(stored_group(map, "g", region.get()), "file");
  EXPECT_EQ(stored_group(map, "e", region.get()), "exec");
  EXPECT_EQ(stored_group(map, "n", region.get()), "network");
  EXPECT_EQ(stored_group(map, "v", region.get()), "eval");
  // The section ended with its block sequence: later sequences add nothing.
  EXPECT_EQ(stored_group(map, "z", region.get()), "<none>");
  // Five letters come from six listings: f, g, e, n and v, with the second "f" adding no node.
  EXPECT_EQ(val(map->nnodes), 5u);
  // Each value is the group name with its terminating zero.
  StrMapIter it = brp_map_iter_();
  while (brp_map_next_(map, &it, region.get()) != nullptr) {
    // The values must be copies in the region, since the name buffer inside make_groups() is gone
    // once it returns.
    EXPECT_TRUE(region.owns(brp_map_value_(&it, region.get())));
  }
}

// The map is built once and shared by all the cases, which works because check mode only reads it.
// The stored groups are file for f and g, exec for e, network for n and eval for v.
TEST_F(GroupsTest, CheckModeComparesTheFirstCharacterOfTheGroupName) {
  const std::string path = write("rules.yaml", kLetterGroups);
  TestRegion region;
  StrMap* map = static_cast<StrMap*>(brp_calloc(region.get(), 1, sizeof(StrMap)));
  make_groups(path.c_str(), map, region.get(), kGroupsBuild);

  struct Case {
    const char* yaml;
    int result;
  } cases[] = {
      // "f" is listed under "file" and "network": the sources conflict with
      // the image built from them, so such a rules file never installs.
      {kLetterGroups, 1},
      {"groups:\n  - file: [f, g]\n  - exec: e\n  - eval: v\n", 0},
      // Same first character: not a difference.
      {"groups:\n  - fileops: [f]\n", 0},
      // A letter missing from the map is not reported.
      {"groups:\n  - exec: [q]\n", 0},
      {"groups:\n  - exec: [f]\n", 1},
      {"groups:\n  - file: [g]\n  - math: [e]\n", 1},
      // Every listing counts: a letter listed again under a group of
      // another initial conflicts with the stored first group.
      {"groups:\n  - file: [n]\n  - network: [n]\n", 1},
      {"groups:\n  - exec: [e]\n  - file: [e]\n", 1},
      {"groups:\n  - exec: [e]\n  - extra: [e]\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string checked = write("checked.yaml", c.yaml);
    // The region is null here, as the check allocates nothing.
    EXPECT_EQ(make_groups(checked.c_str(), map, nullptr, kGroupsCheck), c.result);
  }
}

// The null region and map are never reached, because opening the file fails first. The brackets
// are escaped by hand so that ^ and $ can anchor the pattern and prove that nothing else is
// printed.
TEST_F(GroupsTest, UnreadableFilesEndTheProcess) {
  const std::string missing = (dir_ / "absent.yaml").string();
  EXPECT_EXIT(make_groups_detectors(missing.c_str(), nullptr), ::testing::ExitedWithCode(255),
              "^\\[0072\\] Failed to open file!\n$");
  EXPECT_EXIT(make_groups(missing.c_str(), nullptr, nullptr, kGroupsBuild),
              ::testing::ExitedWithCode(255), "^\\[0112\\] Failed to open file!\n$");
}

}  // namespace
