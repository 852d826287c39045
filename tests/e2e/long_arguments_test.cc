// Arguments longer than the call store keeps: a write's content with padding
// before the payload, judged by ovra_judge_call() in this process and by the
// real ovra-check on the same installed rules, with the example rules and with
// the "long-args" fixture. Both must give the same action, and the action the
// unpadded content gets (or, for a rule anchored at the content's start, no
// action once anything precedes the payload).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "run_tool.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace {

// One installed rule set: sources built into an options directory.
struct RuleSet {
  TempDir sources;
  TempDir options;
};

RuleSet* g_example = nullptr;
RuleSet* g_small = nullptr;

const char kScript[] = "/var/www/site/wp-admin/x.php";

class LongArguments : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_example = new RuleSet;
    g_small = new RuleSet;
    ASSERT_EQ(install_rules(EXAMPLE_RULES, g_example->sources.path().string(), g_example->options.path().string()), "");
    ASSERT_EQ(install_rules(std::string(E2E_FIXTURES) + "/long-args", g_small->sources.path().string(),
                            g_small->options.path().string()),
              "");
  }
  static void TearDownTestSuite() {
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
    delete g_example;
    delete g_small;
    g_example = g_small = nullptr;
  }
  void TearDown() override {
    ovra_reset_logger_rce();
    ovra_free_func_params_new();
    ovra_set_cur_php_fname(nullptr, nullptr, 1);
    ovra_free_global_copy();
  }

  // Loads `set` as a worker does.
  static void load(const RuleSet& set) {
    ovra_free_global_copy();
    ASSERT_TRUE(ovra_internal::set_options_dir((set.options.path().string() + "/").c_str()));
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  }

  // file_put_contents(path, content) judged as a host judges it.
  static OvraJudgement judge(const std::string& path, const std::string& content) {
    const OvraArg args[2] = {{path.data(), path.size()}, {content.data(), content.size()}};
    OvraCall call{};
    call.function = "file_put_contents";
    call.args = args;
    call.arg_count = 2;
    call.script = kScript;
    OvraJudgement j;
    EXPECT_EQ(ovra_judge_call(&call, &j), OVRA_JUDGE_OK);
    ovra_reset_logger_rce();
    return j;
  }
};

// The value of the "name: " line ovra-check printed.
std::string printed_field(const std::string& out, const std::string& name) {
  const size_t at = out.find(name + ": ");
  if (at == std::string::npos) return "(missing)";
  const size_t start = at + name.size() + 2;
  return out.substr(start, out.find('\n', start) - start);
}

std::string action_text(int32_t action) {
  return action == OVRA_JUDGED_NONE ? "(none)" : ovra_judged_action_name(action);
}

struct ContentCase {
  const char* label;
  RuleSet** rules;
  std::string path;
  std::string payload;  // written after the padding
  int32_t action;       // the action of the unpadded content
  int32_t rule_id;
  bool at_start_only;   // the rule holds only with no padding (anchored at the content's start)
};

TEST_F(LongArguments, PaddedContentIsJudgedLikeUnpaddedByTheJudgeAndByOvraCheck) {
  const ContentCase cases[] = {
      {"PHP code written into uploads", &g_example, "/var/www/site/wp-content/uploads/2024/x.php",
       "<?php system($_GET['c']);", OVRA_JUDGED_BLOCK, 2001, false},
      {"eval written into a plugin", &g_example, "/var/www/site/wp-content/plugins/hello/x.php",
       "<?php eval(base64_decode('eA=='));", OVRA_JUDGED_BLOCK, 2008, false},
      {"plain PHP written into a plugin (control)", &g_example,
       "/var/www/site/wp-content/plugins/hello/x.php", "<?php echo 1;", OVRA_JUDGED_LOG, 2006, false},
      {".htaccess that runs images as PHP", &g_example, "/var/www/site/wp-content/uploads/.htaccess",
       "AddType application/x-httpd-php .jpg\n", OVRA_JUDGED_BLOCK, 2004, false},
      {".htaccess without a handler (control)", &g_example,
       "/var/www/site/wp-content/uploads/.htaccess", "Options -Indexes\n", OVRA_JUDGED_NONE, 0, false},
      {"a PHP tag anywhere", &g_small, "/var/www/x.php", "<?php echo 1;", OVRA_JUDGED_BLOCK, 9001, false},
      {"no PHP tag (control)", &g_small, "/var/www/x.php", "echo 1;", OVRA_JUDGED_NONE, 0, false},
      {"a PHP tag at the start", &g_small, "/var/www/x.inc", "<?php echo 1;", OVRA_JUDGED_BLOCK, 9002, true},
      {".htaccess handler", &g_small, "/var/www/.htaccess", "AddHandler application/x-httpd-php .txt\n",
       OVRA_JUDGED_KILL, 9003, false},
      {".htaccess plain handler (control)", &g_small, "/var/www/.htaccess", "AddHandler text/plain .txt\n",
       OVRA_JUDGED_NONE, 0, false},
  };
  const size_t paddings[] = {0, 1019, 1023, 1024, 5000, size_t{1} << 20};
  TempDir scratch;
  const std::string content_file = scratch.file("content");
  for (const ContentCase& c : cases) {
    load(**c.rules);
    for (const size_t pad : paddings) {
      SCOPED_TRACE(std::string(c.label) + ", padding " + std::to_string(pad));
      const std::string content = std::string(pad, ' ') + c.payload;
      const bool holds = pad == 0 || !c.at_start_only;
      const int32_t want_action = holds ? c.action : OVRA_JUDGED_NONE;
      const int32_t want_rule = holds ? c.rule_id : 0;

      const OvraJudgement j = judge(c.path, content);
      EXPECT_EQ(j.action, want_action) << action_text(j.action);
      EXPECT_EQ(j.rule_id, want_rule);

      write_text(content_file, content);
      const ToolResult r = run_program(
          OVRA_CHECK_BIN, scratch.path().string(),
          {"--options", (*c.rules)->options.path().string(), "--script", kScript, "--arg-file", content_file, "--",
           "file_put_contents", c.path});
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(printed_field(r.out, "action"), action_text(want_action)) << r.out;
      EXPECT_EQ(printed_field(r.out, "rule_id"), std::to_string(want_rule)) << r.out;
    }
  }
}

TEST_F(LongArguments, TheArgumentTestsSeeTheWholeArgument) {
  load(*g_small);
  for (const size_t pad : {size_t{0}, size_t{1019}, size_t{5000}, size_t{1} << 20}) {
    SCOPED_TRACE(pad);
    const std::string padding(pad, '\n');
    EXPECT_EQ(judge("/var/www/.user.ini", padding + "auto_prepend_file = /tmp/x").args_hit, 1u);
    EXPECT_EQ(judge("/var/www/.user.ini", padding + "memory_limit = 64M").args_hit, 0u);
  }
}

TEST_F(LongArguments, AHugeArgumentIsJudgedWholeAndTheStoreKeepsItsCut) {
  load(*g_small);
  // 16 MiB of padding: one copy per judgement, and the expression's work
  // bounded by the runner.
  const std::string content = std::string(size_t{16} << 20, 'x') + "<?php echo 1;";
  const OvraJudgement j = judge("/var/www/x.php", content);
  EXPECT_EQ(j.action, OVRA_JUDGED_BLOCK);
  EXPECT_EQ(j.rule_id, 9001);
  // What the store hands out is its own cut value, during and after.
  int32_t cursor = 1;
  int32_t length = 0;
  const char* stored = ovra_get_params_index_new(&cursor, &length);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(length, OVRA_PARAM_MAX_LEN - 1);
  EXPECT_EQ(std::strlen(stored), size_t{OVRA_PARAM_MAX_LEN - 1});
  // An inner NUL ends the text, as it does in the store: the tag after it is
  // not content.
  std::string cut = std::string(5000, ' ') + std::string(1, '\0') + "<?php echo 1;";
  EXPECT_EQ(judge("/var/www/x.php", cut).action, OVRA_JUDGED_NONE);
}

TEST_F(LongArguments, AHostThatFillsTheStoreItselfReadsTheStoreAsBefore) {
  load(*g_small);
  const std::string path = "/var/www/x.php";
  const std::string content = std::string(5000, ' ') + "<?php echo 1;";
  // A judgement first: its whole view of the content must not outlive it.
  ASSERT_EQ(judge(path, content).action, OVRA_JUDGED_BLOCK);
  for (const bool refill : {false, true}) {
    SCOPED_TRACE(refill ? "store filled again" : "store left from the judgement");
    if (refill) {
      ovra_free_func_params_new();
      ASSERT_EQ(ovra_add_func_param_new(path.data(), path.size()), 0);
      ASSERT_EQ(ovra_add_func_param_new(content.data(), content.size()), 0);
    }
    std::string subject = path;
    CheckResult r;
    ovra_check_chain(nullptr, &r, 0, "file_put_contents", subject.data(), subject.size(), 0, 0);
    // The store holds the first 1023 bytes of the content: padding only.
    EXPECT_EQ(r.detected, 0u);
    EXPECT_EQ(r.rule_id, 0);
  }
  // The same chain with the tag inside the stored part finds it.
  const std::string short_content = "<?php echo 1;";
  ovra_free_func_params_new();
  ASSERT_EQ(ovra_add_func_param_new(path.data(), path.size()), 0);
  ASSERT_EQ(ovra_add_func_param_new(short_content.data(), short_content.size()), 0);
  std::string subject = path;
  CheckResult r;
  ovra_check_chain(nullptr, &r, 0, "file_put_contents", subject.data(), subject.size(), 0, 0);
  EXPECT_EQ(r.rule_id, 9001);
}

}  // namespace
