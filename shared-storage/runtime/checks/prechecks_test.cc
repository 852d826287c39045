// The prechecks over the call store without an image: the parameter
// conditions, the function list and the script extension, the exclude-list
// hook and the inclusion test against the malware directory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/strmap.h"
#include "layout/rule.h"
#include "runtime/checks/hooks.h"
#include "runtime/include/ovra_ext.h"
#include "support/checks_inputs.h"

namespace {

namespace fs = std::filesystem;
using checks_testing::set_args;
using checks_testing::sha;
using checks_testing::TempDirectory;
using checks_testing::touch;

TEST(Prechecks, ParameterConditions) {
  Rule rule{};
  char ext[] = ".txt";
  rule.check_ext = ext;
  rule.check_ext_len = 4;
  set_args({".txt"});
  EXPECT_EQ(ovra_precheck_params_ext(&rule), 1) << "a text equal to the whole argument";
  set_args({"txt"});
  EXPECT_EQ(ovra_precheck_params_ext(&rule), 0) << "an argument shorter than the text";
  set_args({});
  EXPECT_EQ(ovra_precheck_params_ext(&rule), 0);
  // A length of 0 means that the rule sets no such condition. That is decided before the arguments
  // are counted, so the answer is 1 although the store is still empty.
  rule.check_ext_len = 0;
  EXPECT_EQ(ovra_precheck_params_ext(&rule), 1);

  RuleRe cond{};
  char text[] = "/tmp/";
  cond.kind = kMatchText;
  cond.text = text;
  cond.len = 5;
  set_args({"/tmp/a"});
  EXPECT_EQ(ovra_precheck_param_fop(&cond, 0), 1);
  EXPECT_EQ(ovra_precheck_param_fop(&cond, 1), 0) << "one argument, index 1";
  // The matching argument is second. Target 0 walks on to it, while a target above 0 stops after
  // argument 0, which is "x".
  set_args({"x", "/tmp/b"});
  EXPECT_EQ(ovra_precheck_params(0, &cond), 1) << "without targets every argument";
  EXPECT_EQ(ovra_precheck_params(1, &cond), 0) << "with targets argument 0 only";
  cond.len = -3;  // a damaged length matches nothing
  EXPECT_EQ(ovra_precheck_params(0, &cond), 0);
  // The length is still -3, but the kind is looked at first, and a condition of no kind excludes
  // nothing.
  cond.kind = kMatchNone;
  EXPECT_EQ(ovra_precheck_params(0, &cond), 1);
  ovra_free_func_params_new();
}

TEST(Prechecks, FunctionNameAndScriptExtension) {
  Rule rule{};
  // The zeroed rule has has_funcs 0, which answers 1 before the name is looked at, so even a null
  // name passes.
  EXPECT_EQ(ovra_precheck_function_name(&rule, nullptr), 1) << "no function list";
  rule.has_funcs = 1;
  EXPECT_EQ(ovra_precheck_function_name(&rule, "system"), 0) << "list flag without a list";
  StrMap funcs{};
  const int32_t one = 1;
  // The lookup only asks whether the key is present, so the stored value 1 has no meaning here.
  ASSERT_EQ(map_set_(&funcs, "system", &one, 4), 0);
  rule.funcs = &funcs;
  EXPECT_EQ(ovra_precheck_function_name(&rule, "system"), 1);
  EXPECT_EQ(ovra_precheck_function_name(&rule, "exec"), 0);
  EXPECT_EQ(ovra_precheck_function_name(&rule, nullptr), 0);
  // rule.funcs still points at the emptied map. The checks below must therefore stay with the
  // script extension, which does not read it.
  map_deinit_(&funcs);

  char php[] = ".php";
  rule.script_ext_kind = kMatchText;
  rule.script_ext = php;
  rule.script_ext_len = 4;
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  EXPECT_EQ(ovra_precheck_script_ext(&rule), 0) << "no script";
  std::string script = "/srv/a.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  EXPECT_EQ(ovra_precheck_script_ext(&rule), 1);
  // With a status of 0 or less the precheck answers 0 before it runs anything, so the record needs
  // no compiled block here.
  rule.script_ext_kind = kMatchRegex;
  rule.script_ext_status = -1;
  EXPECT_EQ(ovra_precheck_script_ext(&rule), 0) << "an expression that did not compile";
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}


// An exclude list that records what it was asked.
std::vector<std::string>* g_excluded_asked = nullptr;
// Writes through g_excluded_asked, so that pointer must be set before this hook is installed. It
// never answers -1, which the caller would take as "no list" and end its walk on.
int exclude_hit(const char* path, size_t length) {
  g_excluded_asked->emplace_back(path, length);
  return std::string(path, length).find("/excluded/") != std::string::npos ? 1 : 0;
}

TEST(ExcludeList, AnswersZeroWithoutAListAndTestsUnresolvedPathsWhole) {
  set_args({"/var/excluded/a.php"});
  EXPECT_EQ(ovra_check_exclude_list(), 0) << "no list loaded";
  std::vector<std::string> asked;
  g_excluded_asked = &asked;
  // The hooks the library installed for itself come back afterwards.
  const checks::DatabaseHooks installed = checks::database_hooks();
  // Replaces all four hooks at once. The null members mean "not handled", and only the exclude
  // list is used before the old set returns.
  checks::set_database_hooks({nullptr, nullptr, exclude_hit, nullptr});
  EXPECT_EQ(ovra_check_exclude_list(), 1);
  std::string script = "noslash.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  // The empty argument is skipped before any resolving. The second names no existing file, so the
  // hook gets the text as it was passed.
  set_args({"", "does/not/exist.php"});
  EXPECT_EQ(ovra_check_exclude_list(), 0);
  // Without arguments the check returns before it reaches the hook, so the record of asked paths
  // stays at two.
  set_args({});
  EXPECT_EQ(ovra_check_exclude_list(), 0);
  // Must come before the pointer is cleared and asked goes out of scope, or a later call would
  // write through a dead pointer.
  checks::set_database_hooks(installed);
  g_excluded_asked = nullptr;
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  // The empty argument is skipped; the unresolved one is tested as given.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], "does/not/exist.php");
}

TEST(Inclusion, RequestStartNeverReportsIndexPhp) {
  TempDirectory dir;
  const std::string malware = dir.path() + "/malware";
  fs::create_directory(malware);
  // index.php is marked as well, so its 0 below comes from the exemption by name and not from a
  // missing marker.
  touch(malware + "/" + sha("/srv/index.php"));
  touch(malware + "/" + sha("/srv/shell.php"));
  // The markers already exist at this point, so the 0 that follows is due to the unset directory
  // alone.
  ovra_set_malware_directory_config(nullptr);
  EXPECT_EQ(ovra_precheck_params_for_inclusion_rinit("/srv/shell.php"), 0) << "no directory";
  ovra_set_malware_directory_config(malware.c_str());
  EXPECT_EQ(ovra_precheck_params_for_inclusion_rinit("/srv/shell.php"), 1);
  EXPECT_EQ(ovra_precheck_params_for_inclusion_rinit("/srv/index.php"), 0);
  EXPECT_EQ(ovra_precheck_params_for_inclusion_rinit(nullptr), 0);
  // The call form needs a script and an argument.
  set_args({"/srv/shell.php"});
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 0) << "no script";
  std::string script = "/srv/a.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 1);
  // Only "/srv/shell.php" has a marker. The bare name reaches it because it is resolved against
  // "/srv", the directory of the script set above.
  set_args({"shell.php"});
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 1) << "relative to the script";
  set_args({});
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 0);
  // The setting is process-wide and would outlast dir, so it is cleared together with the script
  // name for the tests that follow.
  ovra_set_malware_directory_config(nullptr);
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}

}  // namespace
