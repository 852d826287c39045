// The checks that need no image: the excusing-set lookup, the bounds of a
// false-positive index, the empty-subject records, the prechecks over the
// call store, the read-only fopen test, the exclude-list hook, the group
// filter, the action filter and names, the empty-file test and the danger
// markers (with tenant prefix and symbolic links).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/rev_set.h"
#include "layout/rule.h"
#include "runtime/checks/fp_targets.h"
#include "runtime/checks/path_set.h"
#include "runtime/checks/hooks.h"
#include "runtime/include/ovra.h"

namespace fs = std::filesystem;

namespace {

// A heap set of `texts`.
struct HeapSet {
  // The set is initialised with the number of texts and then filled one by one. The destructor
  // releases it, so a copy of `set`, such as the keys of an FpIndex, must not be used after this
  // object is gone.
  explicit HeapSet(const std::vector<std::string>& texts) {
    ovra_initialize_rev_ordered_set(&set, static_cast<int32_t>(texts.size()), nullptr);
    for (const std::string& t : texts) {
      ovra_rev_ordered_set_insert(&set, t.c_str(), static_cast<uint32_t>(t.size()));
    }
  }
  ~HeapSet() { ovra_deallocated_rev_ordered_set(&set); }
  RevOrderedSet set{};
};

// Clears the call store first, so the list replaces the previous arguments and an empty list
// leaves a call without any. A failing ASSERT_EQ leaves only this helper; the calling test goes
// on.
void set_args(const std::vector<std::string>& args) {
  ovra_free_func_params_new();
  for (const std::string& a : args) ASSERT_EQ(ovra_add_func_param_new(a.data(), a.size()), 0);
}

// A directory of its own for each test, below OVRA_TEST_TMP when that is set, else below the
// system's temporary directory. The destructor removes the whole tree, so anything pointing into
// it must be reset before the object goes out of scope.
class TempDirectory {
 public:
  TempDirectory() {
    const char* root = std::getenv("OVRA_TEST_TMP");
    fs::path base = root != nullptr ? root : fs::temp_directory_path();
    fs::create_directories(base);
    std::string templ = (base / "checks-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, hence the writable string that is kept as the
    // path afterwards. A constructor cannot use a fatal gtest assertion, so a failure ends the
    // program.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
  }
  ~TempDirectory() {
    // The overload with an error code does not throw on a failed removal, which would otherwise
    // end the program from inside a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Truncates a file that already exists. Without content the file has zero bytes, which is all a
// danger marker needs, since the lookup is a status call on its name.
void touch(const std::string& path, const std::string& content = "") {
  std::ofstream(path, std::ios::binary) << content;
}

// The name a marker file carries for a path: 64 hexadecimal digits, with the 65th byte for the
// NUL.
std::string sha(const std::string& text) {
  char out[65];
  ovra_get_sha256(text.c_str(), out);
  return out;
}

// An entry must start at a component boundary and reach the end of the path. "evilwp-config.php"
// ends with an entry but has an "l" in front of it, and the ".bak" path goes on after the entry.
// The entry with a leading "/" can match only at a "/", so "myvendor" does not satisfy it.
TEST(ExcusingSet, EntriesCoverWholeTrailingComponentsOnly) {
  HeapSet s({"wp-config.php", "wp-includes/version.php", "/vendor/autoload.php"});
  struct Case {
    const char* path;
    bool held;
  } cases[] = {
      {"/var/www/wp-config.php", true},
      {"wp-config.php", true},
      {"/var/www/evilwp-config.php", false},
      {"/var/www/wp-config.php.bak", false},
      {"/site/wp-includes/version.php", true},
      {"/site/my-wp-includes/version.php", false},
      {"/site/vendor/autoload.php", true},
      {"/site/myvendor/autoload.php", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checks::set_holds_trailing_components(&s.set, c.path, std::strlen(c.path)), c.held);
  }
  // A null set holds nothing, so callers need not test for a missing set first.
  EXPECT_FALSE(checks::set_holds_trailing_components(nullptr, "/a", 2));
}

// The lookup tries the whole path and then the path cut before its last "/".
// "/site/wp-content/cache/x.php" fails the first test, but "/site/wp-content/cache" ends with the
// entry; "cachex" fails both. Only the immediate directory is tried, not the ones above it.
TEST(ExcusingSet, ADirectoryEndingWithAnEntryCountsAsInTheSet) {
  HeapSet s({"wp-content/cache"});
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/site/wp-content/cache/x.php", &s.set), 1);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/site/wp-content/cachex/x.php", &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("x.php", &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse(nullptr, &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/a", nullptr), 0);
}

// An index is valid only when it is below both the slot count and the key count. All three links
// point to the same record, so a null answer can come only from the bounds or from the missing
// list array.
TEST(FpIndexBounds, ListIndexesBeyondTheCountOrTheKeysAreRefused) {
  Rule record{};
  RuleLink links[3] = {{&record}, {&record}, {&record}};
  HeapSet keys({"a.php", "b.php", "c.php"});
  FpIndex index{};
  // A plain copy of the set's header; the entries still belong to `keys`, which must outlive the
  // use of `index`.
  index.keys = keys.set;
  index.lists = links;
  index.count = 3;
  EXPECT_EQ(checks::fp_list_at(&index, 2), &record);
  EXPECT_EQ(checks::fp_list_at(&index, 3), nullptr);
  EXPECT_EQ(checks::fp_list_at(&index, -1), nullptr);
  index.count = 1;  // a damaged index: fewer slots than keys
  EXPECT_EQ(checks::fp_list_at(&index, 1), nullptr);
  index.count = 3;
  // The list count allows index 1 again, so the refusal now comes from the key count alone.
  index.keys.count = 1;  // fewer keys than slots
  EXPECT_EQ(checks::fp_list_at(&index, 1), nullptr);
  index.lists = nullptr;
  EXPECT_EQ(checks::fp_list_at(&index, 0), nullptr);
  // Drops the borrowed header; the HeapSet remains the one that releases the entries.
  index.keys = RevOrderedSet{};
}

// A pattern beginning with "A" stands for the empty subject. It excuses only when the caller
// allows it, the subject pointer is not null and the length is 0, so an absent subject is told
// apart from an empty one.
TEST(FpRecords, AnEmptySubjectRecordExcusesOnlyAPresentEmptySubject) {
  Rule record{};
  char pattern[] = "A";
  record.pattern = pattern;
  record.status = 1;  // never run: its pattern begins with "A"
  const char empty[] = "";
  EXPECT_EQ(ovra_fp_rules_match(&record, empty, 0, 1), 1);
  // The catch-all list is matched with this flag at 0, so its empty-subject records excuse
  // nothing.
  EXPECT_EQ(ovra_fp_rules_match(&record, empty, 0, 0), 0);
  EXPECT_EQ(ovra_fp_rules_match(&record, "x", 1, 1), 0);
  EXPECT_EQ(ovra_fp_rules_match(&record, nullptr, 0, 1), 0);
  EXPECT_EQ(ovra_fp_rules_match(nullptr, empty, 0, 1), 0);
  // A record whose expression did not compile is skipped, not run.
  char other[] = "x";
  record.pattern = other;
  // With a status below 1 the expression is not run, and a pattern beginning with "x" is no
  // empty-subject record either, so the walk passes over it.
  record.status = -1;
  EXPECT_EQ(ovra_fp_rules_match(&record, "x", 1, 1), 0);
}

// The store is refilled before each group of expectations because the prechecks read the call's
// arguments from there and not from a parameter.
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
  // A length of 0 means the rule has no such condition, so it passes although the argument list is
  // still empty.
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
  // Only argument 1 begins with the text. The first parameter chooses the scope: 0 looks at both
  // arguments and hits, 1 looks at "x" alone and misses.
  set_args({"x", "/tmp/b"});
  EXPECT_EQ(ovra_precheck_params(0, &cond), 1) << "without targets every argument";
  EXPECT_EQ(ovra_precheck_params(1, &cond), 0) << "with targets argument 0 only";
  cond.len = -3;  // a damaged length matches nothing
  EXPECT_EQ(ovra_precheck_params(0, &cond), 0);
  // The kind is decisive here: without a condition the answer is 1 even though the damaged length
  // of -3 is still in place.
  cond.kind = kMatchNone;
  EXPECT_EQ(ovra_precheck_params(0, &cond), 1);
  // The call store outlives the test, so it is emptied to keep these arguments from reaching the
  // next one.
  ovra_free_func_params_new();
}

// Both conditions pass when the rule does not set them. Once set, they fail on missing input: a
// null function name, a list flag without a list, or no current script.
TEST(Prechecks, FunctionNameAndScriptExtension) {
  Rule rule{};
  EXPECT_EQ(ovra_precheck_function_name(&rule, nullptr), 1) << "no function list";
  rule.has_funcs = 1;
  EXPECT_EQ(ovra_precheck_function_name(&rule, "system"), 0) << "list flag without a list";
  StrMap funcs{};
  const int32_t one = 1;
  // The last argument is the size of the stored value, 4 bytes for an int32_t.
  ASSERT_EQ(map_set_(&funcs, "system", &one, 4), 0);
  rule.funcs = &funcs;
  EXPECT_EQ(ovra_precheck_function_name(&rule, "system"), 1);
  EXPECT_EQ(ovra_precheck_function_name(&rule, "exec"), 0);
  EXPECT_EQ(ovra_precheck_function_name(&rule, nullptr), 0);
  // The rule still points to this map, so no function-name check on the rule may follow.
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
  // The script is still "/srv/a.php", so the change from 1 to 0 comes from the failed expression,
  // not from a missing name.
  rule.script_ext_kind = kMatchRegex;
  rule.script_ext_status = -1;
  EXPECT_EQ(ovra_precheck_script_ext(&rule), 0) << "an expression that did not compile";
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}

// Read-only means that the mode is exactly "r" or "rb"; "rw" and "rb+" fail although they begin
// with "r", and a missing mode is not taken as reading. Only the first five characters of the
// function name are compared, which is why "fopen_wrapper" counts and "file" does not.
TEST(Targets, ReadOnlyFopen) {
  struct Case {
    const char* function;
    std::vector<std::string> args;
    int read_only;
  } cases[] = {
      {"fopen", {"/a", "r"}, 1},       {"fopen", {"/a", "rb"}, 1},  {"fopen", {"/a", "rw"}, 0},
      {"fopen", {"/a", "w"}, 0},       {"fopen", {"/a", "rb+"}, 0}, {"fopen", {"/a"}, 0},
      {"fopen_wrapper", {"/a", "r"}, 1}, {"file", {"/a", "r"}, 0},  {nullptr, {"/a", "r"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function != nullptr ? c.function : "(null)");
    set_args(c.args);
    EXPECT_EQ(ovra_target_wp_core_check_fopen(c.function), c.read_only);
  }
  ovra_free_func_params_new();
}

// This target matches none of the bits that ovra_target_wp_core_protect() handles and reaches its
// final 0. A target of 0 is answered with 1 before any bit is tested.
TEST(Targets, OnlyBitEightIsRefusedByTheCallTargetTest) {
  Rule rule{};
  rule.target = kTargetBeforeExecutionNegative;
  EXPECT_EQ(ovra_target_wp_core_protect(&rule, "system"), 0);
  rule.target = 0;
  EXPECT_EQ(ovra_target_wp_core_protect(&rule, "system"), 1);
}

// An exclude list that records what it was asked.
std::vector<std::string>* g_excluded_asked = nullptr;
// Records the question before answering it, so the test can check which paths were asked about.
// The path is taken by length and need not end in a NUL. g_excluded_asked must be set while this
// hook is installed.
int exclude_hit(const char* path, size_t length) {
  g_excluded_asked->emplace_back(path, length);
  return std::string(path, length).find("/excluded/") != std::string::npos ? 1 : 0;
}

TEST(ExcludeList, AnswersZeroWithoutAListAndTestsUnresolvedPathsWhole) {
  set_args({"/var/excluded/a.php"});
  EXPECT_EQ(ovra_check_exclude_list(), 0) << "no list loaded";
  std::vector<std::string> asked;
  g_excluded_asked = &asked;
  // Only the exclude hook is filled; the null members leave the other hook points unhandled.
  checks::set_database_hooks({nullptr, nullptr, exclude_hit, nullptr});
  EXPECT_EQ(ovra_check_exclude_list(), 1);
  std::string script = "noslash.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  set_args({"", "does/not/exist.php"});
  EXPECT_EQ(ovra_check_exclude_list(), 0);
  set_args({});
  EXPECT_EQ(ovra_check_exclude_list(), 0);
  // The hook goes before the pointer it writes through is cleared. Both must be gone before
  // `asked`, a local of this test, ends.
  checks::set_database_hooks({});
  g_excluded_asked = nullptr;
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  // The empty argument is skipped; the unresolved one is tested as given.
  ASSERT_EQ(asked.size(), 2u);
  // Entry 0 is the path that hit. The call before the hook was installed and the call without
  // arguments added nothing, which is why two entries are expected.
  EXPECT_EQ(asked[1], "does/not/exist.php");
}

// A group id that names the group selects it even when it is disabled. Without a named group the
// enabled flag decides, and a nonzero application id must also equal the group's: 3 passes and 4
// fails, while 0 puts no limit on the application.
TEST(GroupFilter, NamedOrEnabledForTheApplication) {
  RuleGroup g{};
  g.group_id = 7;
  g.app_name_id = 3;
  g.enabled = 0;
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 0), 0);
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 7), 1);
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 8), 0);
  g.enabled = 1;
  EXPECT_EQ(ovra_is_group_enabled(&g, 0, 0), 1);
  EXPECT_EQ(ovra_is_group_enabled(&g, 3, 0), 1);
  EXPECT_EQ(ovra_is_group_enabled(&g, 4, 0), 0);
  EXPECT_EQ(ovra_is_group_enabled(nullptr, 0, 7), 0);
  EXPECT_EQ(ovra_get_app_id(), 0);
}

// One field changes at a time, so each answer can be traced to it: rule 1001 of the common
// recognizer keeps the kill action, another rule id turns it into 0, and so does the internal
// recognizer with the first id restored.
TEST(Actions, FilterAndNames) {
  CheckResult r{};
  r.recognizer = OVRA_RECOGNIZER_COMMON;
  r.rule_id = 1001;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), OVRA_ACTION_KILL);
  r.rule_id = 127510;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), 0);
  r.rule_id = 1001;
  r.recognizer = OVRA_RECOGNIZER_INTERNAL;
  EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_KILL), 0);
  const char* names[] = {"log", "block", "kill", "disabled", "no_action"};
  // The action value is the index into the names, so 0 to 4 are valid and the neighbours on both
  // sides answer null.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(ovra_action_name(i), names[i]);
  EXPECT_EQ(ovra_action_name(5), nullptr);
  EXPECT_EQ(ovra_action_name(-1), nullptr);
}

TEST(Files, EmptyFileTest) {
  TempDirectory dir;
  touch(dir.path() + "/empty.php");
  touch(dir.path() + "/full.php", "<?php");
  // This script is not created on disk. Only its directory is used, as the base for relative
  // names.
  std::string script = dir.path() + "/index.php";
  ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
  EXPECT_EQ(ovra_check_null_file_size((dir.path() + "/full.php").c_str()), 0);
  EXPECT_EQ(ovra_check_null_file_size("full.php"), 0) << "relative to the script";
  EXPECT_EQ(ovra_check_null_file_size("empty.php"), 1);
  // A file that cannot be examined gets the same answer as an empty one, so 1 does not prove that
  // the file exists.
  EXPECT_EQ(ovra_check_null_file_size("missing.php"), 1);
  EXPECT_EQ(ovra_check_null_file_size(""), 1);
  EXPECT_EQ(ovra_check_null_file_size(nullptr), 1);
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}

TEST(Files, DangerMarkers) {
  TempDirectory dir;
  const std::string malware = dir.path() + "/malware";
  fs::create_directory(malware);
  // Marker lookups are relative to this descriptor, so it stays open until the last one.
  const int fd = ::open(malware.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With a tenant the marker is named after "/acme" followed by the path; the second marker is
  // named after the bare path.
  touch(malware + "/" + sha("/acme/srv/tenant.php"));
  touch(malware + "/" + sha("/srv/plain.php"));
  EXPECT_EQ(ovra_danger_marker_present(fd, "acme", "/srv/tenant.php"), 1);
  EXPECT_EQ(ovra_danger_marker_present(fd, "", "/srv/tenant.php"), 0) << "empty tenant: path only";
  // The tenant form is looked up first and has no marker here, so the hit comes from the bare
  // path.
  EXPECT_EQ(ovra_danger_marker_present(fd, "acme", "/srv/plain.php"), 1);
  EXPECT_EQ(ovra_danger_marker_present(fd, "", "/srv/other.php"), 0);
  EXPECT_EQ(ovra_danger_marker_present(-1, "", "/srv/plain.php"), 0);

  // A relative path against the base's directory, "." and ".." folded.
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("../srv/./plain.php", "/tmpx/index.php", fd, ""), 1);
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("/srv/plain.php", "/x", -1, ""), 0);

  // A symbolic link whose target carries a marker.
  const std::string site = dir.path() + "/site";
  fs::create_directory(site);
  touch(site + "/real.php", "<?php");
  touch(malware + "/" + sha(site + "/real.php"));
  // The link text is relative and is resolved against the directory of the link, giving the path
  // whose marker was created above.
  ASSERT_EQ(::symlink("real.php", (site + "/link.php").c_str()), 0);
  // The target does not exist. The link can still be read, and the answer is 0 because no marker
  // carries the target's name.
  ASSERT_EQ(::symlink("clean.php", (site + "/other-link.php").c_str()), 0);
  EXPECT_EQ(ovra_check_if_file_marked_as_danger("link.php", (site + "/index.php").c_str(), fd, ""), 1);
  EXPECT_EQ(
      ovra_check_if_file_marked_as_danger("other-link.php", (site + "/index.php").c_str(), fd, ""),
      0);
  ::close(fd);
}

// Both paths have a marker, so the 0 for "/srv/index.php" comes from its file name and not from a
// missing marker.
TEST(Inclusion, RequestStartNeverReportsIndexPhp) {
  TempDirectory dir;
  const std::string malware = dir.path() + "/malware";
  fs::create_directory(malware);
  touch(malware + "/" + sha("/srv/index.php"));
  touch(malware + "/" + sha("/srv/shell.php"));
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
  // With "/srv/a.php" as the script this becomes "/srv/shell.php", the marked path.
  set_args({"shell.php"});
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 1) << "relative to the script";
  set_args({});
  EXPECT_EQ(ovra_precheck_params_for_inclusion(), 0);
  // The directory setting is process-wide and names a path that is removed when `dir` ends, so it
  // is reset first.
  ovra_set_malware_directory_config(nullptr);
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
}

}  // namespace
