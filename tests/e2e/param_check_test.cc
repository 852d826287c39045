// ovra_param_check on an image the real make-storage built from the
// "param-check" fixture: remote-code-execution patterns (anchored at the
// argument's start, one marked for logging) and black-listed domains, with
// the list flags a hook code carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace {

class ParamCheck : public testing::Test {
 protected:
  void SetUp() override {
    copy_dir(std::string(E2E_FIXTURES) + "/param-check", sources_.path());
    const ToolResult built = run_tool(sources_.path(), {"mkbin"});
    ASSERT_EQ(built.status, 0) << built.err;
    write_text(options_.file(".ovra-lock"), "");
    ASSERT_TRUE(ovra_internal::set_options_dir((options_.path().string() + "/").c_str()));
    const std::string rules = sources_.file(".rules");
    GlobalCopyOptions options{rules.c_str(), nullptr};
    ASSERT_EQ(ovra_make_global_copy(&options), OVRA_COPY_OK);
  }
  void TearDown() override {
    ovra_free_func_params_new();
    ovra_reset_logger_rce();
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
  }

  TempDir sources_, options_;
};

struct Case {
  const char* name;
  int flags;
  std::vector<std::string> args;
  bool hit;
  bool logged;  // the logger log mode is on afterwards
};

TEST_F(ParamCheck, Table) {
  const std::string traversal_60k = [] {
    std::string s;
    while (s.size() < 60 * 1024) s += "../";
    return s;
  }();
  const Case cases[] = {
      {"no flags, no test", 0, {"php://input"}, false, false},
      {"logged pattern", 4, {"php://input"}, true, true},
      {"blocking pattern", 4, {"data:text/plain;base64,PD9w"}, true, false},
      {"patterns are anchored at the start", 4, {"see php://input"}, false, false},
      {"second argument hits", 4, {"safe.txt", "a/../../../etc/passwd"}, true, false},
      {"pattern test off", 2, {"php://input"}, false, false},
      {"listed domain", 2, {"http://evil.example/x.php"}, true, false},
      {"upper-case URL", 2, {"HTTP://EVIL.EXAMPLE/"}, true, false},
      {"www prefix in capitals", 2, {"WWW.evil.example"}, true, false},
      {"user part", 2, {"http://a@evil.example/"}, true, false},
      {"query right after the host", 2, {"http://evil.example?x=1"}, true, false},
      {"fragment right after the host", 2, {"http://evil.example#top"}, true, false},
      {"port", 2, {"https://evil.example:8443/p"}, true, false},
      {"listed entry with capitals, as written", 2, {"http://Mixed.Example/"}, true, false},
      {"domain in the path only", 2, {"https://good.example/evil.example"}, false, false},
      {"longer host", 2, {"http://evil.example.good/"}, false, false},
      {"domain test off", 4, {"http://evil.example/"}, false, false},
      {"both tests: the pattern test wins", 6, {"php://input", "http://evil.example/"}, true, true},
      // An argument is cut to 1023 bytes, inside the runner's limits.
      {"60 KB of ../ is cut and found", 4, {traversal_60k}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovra_free_func_params_new();
    ovra_reset_logger_rce();
    for (const std::string& a : c.args) ASSERT_EQ(ovra_add_func_param_new(a.data(), a.size()), 0);
    char mark = 'x';
    ovra_param_check(&mark, nullptr, c.flags);
    EXPECT_EQ(mark, c.hit ? 'X' : 'x');
    EXPECT_EQ(ovra_is_rce_logger_log_mode(), c.logged ? 1 : 0);
  }
}

// The flags come from the hook codes of the image: "fopen" carries both
// tests, "curl_init" the domain test only.
TEST_F(ParamCheck, FlagsFromHookCodes) {
  char code[3];
  ASSERT_NE(ovra_is_function_hooked("fopen", code), nullptr);
  EXPECT_EQ(ovra_get_params_flags(code), 6);
  ASSERT_NE(ovra_is_function_hooked("curl_init", code), nullptr);
  EXPECT_EQ(ovra_get_params_flags(code), 2);
  EXPECT_EQ(ovra_is_function_hooked("strlen", code), nullptr);

  const std::string arg = "php://input";
  ovra_add_func_param_new(arg.data(), arg.size());
  ovra_is_function_hooked("curl_init", code);
  char mark = 'f';
  ovra_param_check(&mark, nullptr, ovra_get_params_flags(code));
  EXPECT_EQ(mark, 'f');
  ovra_is_function_hooked("fopen", code);
  ovra_param_check(&mark, nullptr, ovra_get_params_flags(code));
  EXPECT_EQ(mark, 'F');
}

// A pattern on which backtracking is exponential ("(?:a+)+b") is answered
// without a limit: no hit on a run of 'a' (and no limit reached), a hit once
// the 'b' follows the same run.
TEST_F(ParamCheck, BacktrackingPatternsAreAnsweredWithoutLimit) {
  const std::string s(30, 'a');
  ovra_add_func_param_new(s.data(), s.size());
  const uint64_t before = ovra_expr_limit_errors();
  char mark = 'i';
  ovra_param_check(&mark, nullptr, 4);
  EXPECT_EQ(mark, 'i');
  EXPECT_EQ(ovra_expr_limit_errors(), before);

  const std::string hit = s + "b";
  ovra_add_func_param_new(hit.data(), hit.size());
  ovra_param_check(&mark, nullptr, 4);
  EXPECT_NE(mark, 'i');
  EXPECT_EQ(ovra_expr_limit_errors(), before);
}

}  // namespace
