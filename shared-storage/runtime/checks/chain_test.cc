// The filters of the check chain without an image: the group filter and the
// action filter with the action names.
#include <gtest/gtest.h>

#include "layout/rule.h"
#include "runtime/include/ovra_ext.h"

namespace {

// Checks the group filter and the action filter on hand-filled structs, so no image has to be
// loaded. Each test changes one field or argument at a time, which ties a changed answer to a
// single condition.
TEST(GroupFilter, NamedOrEnabledForTheApplication) {
  RuleGroup g{};
  g.group_id = 7;
  g.app_name_id = 3;
  g.enabled = 0;
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 0), 0);
  // Naming the group by its id overrides the disabled flag.
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 7), 1);
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 8), 0);
  g.enabled = 1;
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 0), 1);
  EXPECT_EQ(ovra_is_group_enabled(&g, 3, 0), 1);
  // Application 0 accepts any enabled group, but a nonzero one must equal app_name_id, here 3.
  EXPECT_EQ(ovra_is_group_enabled(&g, 4, 0), 0);
  EXPECT_EQ(ovra_is_group_enabled(nullptr, 0, 7), 0);
  EXPECT_EQ(ovra_get_app_id(), 0);
}

TEST(Actions, FilterAndNames) {
  CheckResult r{};
  r.recognizer = OVRA_RECOGNIZER_COMMON;
  r.rule_id = 1001;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), OVRA_ACTION_KILL);
  // The recognizer is unchanged, so the 0 comes from the rule id alone.
  r.rule_id = 127510;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), 0);
  r.rule_id = 1001;
  r.recognizer = OVRA_RECOGNIZER_INTERNAL;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), 0);
  const char* names[] = {"log", "block", "kill", "disabled", "no_action"};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(ovra_action_name(i), names[i]);
  EXPECT_EQ(ovra_action_name(5), nullptr);
  EXPECT_EQ(ovra_action_name(-1), nullptr);
}

}  // namespace
