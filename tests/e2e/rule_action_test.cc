// ovra_rule_action() on an image the real make-storage built from the "checks"
// fixture: the action of the rule a verdict names, which is what a host acts
// on, and -1 for ids that no loaded rule has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_tool.h"
#include "runtime/include/ovra.h"
#include "support/options_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(RuleAction, TheActionOfTheLoadedRuleThatAVerdictNames) {
  TempDir sources;
  copy_dir(std::string(E2E_FIXTURES) + "/checks", sources.path());
  ToolResult built = run_tool(sources.path().string(), {"mkbin"});
  ASSERT_EQ(built.status, 0) << built.err;
  test_support::OptionsDir options;
  fs::copy_file(sources.file(".rules"), options.path(".rules"));
  options.make_lock_file();

  EXPECT_EQ(ovra_rule_action(1001), -1) << "nothing loaded yet";
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);

  const struct {
    int32_t id;
    int action;
  } cases[] = {
      {1001, OVRA_ACTION_BLOCK},     {100000, OVRA_ACTION_NO_ACTION}, {1003, OVRA_ACTION_LOG},
      {1005, OVRA_ACTION_KILL},      {120001, OVRA_ACTION_BLOCK},     {3001, OVRA_ACTION_BLOCK},
      {999, -1},                     {0, -1},                         {-1001, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ovra_rule_action(c.id), c.action) << c.id;

  // An internal rule's verdict is never acted on, whatever its action.
  ovra_free_func_params_new();
  std::string subject = "internal-probe";
  CheckResult r;
  ovra_check_chain(nullptr, &r, 0, "eval", subject.data(), subject.size(), 0, 0);
  ASSERT_EQ(r.rule_id, 120001);
  EXPECT_EQ(ovra_result_action(&r, ovra_rule_action(r.rule_id)), 0);

  ovra_free_global_copy();
  EXPECT_EQ(ovra_rule_action(1001), -1) << "released";
}

}  // namespace
