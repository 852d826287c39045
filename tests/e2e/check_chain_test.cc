// The verdict engine on an image the real make-storage built from the
// "checks" fixture, installed with its per-script files, a version 4 rules
// whitelist and a malware directory, and loaded the way a worker loads it.
// One table of calls (function, subject, arguments, script, options) to the
// verdict the host receives; a table of request starts; then the host calls
// around the chain.
#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "run_tool.h"
#include "runtime/checks/candidates.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) { return std::string(E2E_FIXTURES) + "/" + name; }

// Both helpers append the integer's bytes in the machine's own order, so the files made here suit
// a reader on the same kind of machine.
void put_u16(std::string* out, uint16_t v) { out->append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

// A version 4 whitelist: per script, the rule ids that must not fire there.
std::string whitelist_v4(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& entries) {
  std::string out;
  // The layout is the version in 4 bytes, then for each script a 2-byte key length, the key with
  // its NUL, a 1-byte id count and 4 bytes for each id. "/var/www/ok.php" with one id takes 2 + 16
  // + 1 + 4 = 23 bytes.
  put_u32(&out, 4);
  for (const auto& [key, ids] : entries) {
    // The length counts the terminating NUL: 15 characters of "/var/www/ok.php" are written as 16.
    put_u16(&out, static_cast<uint16_t>(key.size() + 1));
    out += key;
    out.push_back('\0');
    // The count has a single byte, so an entry can hold at most 255 ids; a longer list would be
    // cut to its low byte.
    out.push_back(static_cast<char>(ids.size()));
    for (uint32_t id : ids) put_u32(&out, id);
  }
  return out;
}

// The options directory of one worker, shared by every test of the suite.
struct Installed {
  // A private copy of the fixture: make-storage runs inside it and leaves `.rules` there, so the
  // source tree stays untouched.
  TempDir sources;
  TempDir options;
  std::string malware;
};
// Set by SetUpTestSuite() and deleted by TearDownTestSuite(). CheckChainWalks inherits both static
// functions, so each of the two suites builds an installation of its own.
Installed* g_installed = nullptr;

// Arguments marked as dangerous in the malware directory (and one that is not).
const char kMarkedUpload[] = "/var/www/uploads/x.php";
// No file in the malware directory bears this path's hash, which makes it the counterpart of
// kMarkedUpload.
const char kCleanUpload[] = "/var/www/uploads/clean.php";

// The suite builds the options directory once, while the rules are loaded and released around each
// test. A test may therefore free the global copy or switch modes, but whatever it writes into the
// options directory stays for the tests after it.
class CheckChain : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Assigned before the first assertion: a failing ASSERT returns from this function at once,
    // and TearDownTestSuite() can still delete the object.
    g_installed = new Installed;
    Installed& in = *g_installed;
    copy_dir(fixture("checks"), in.sources.path());
    ToolResult built = run_tool(in.sources.path(), {"mkbin"});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string opts = in.options.path();
    fs::copy_file(in.sources.file(".rules"), opts + "/.rules");
    write_text(opts + "/.ovra-lock", "");
    // The per-script files are made straight in their installed place, by running the tool inside
    // this directory on the rules of the copied fixture.
    fs::create_directory(opts + "/phptarvosy.compiled.rules");
    ToolResult scripts =
        run_tool(opts + "/phptarvosy.compiled.rules", {"mksbins", in.sources.file("rules.yaml")});
    ASSERT_EQ(scripts.status, 0) << scripts.err;
    // The first entry exempts rule 1001 for ok.php. The second has a count of 0 and must exempt
    // nothing, which a row of kCalls checks with zero.php.
    write_text(opts + "/rules_whitelist",
               whitelist_v4({{"/var/www/ok.php", {1001}}, {"/var/www/zero.php", {}}}));
    in.malware = opts + "/malware";
    fs::create_directory(in.malware);
    // Room for the 64 hexadecimal digits of a SHA-256 and the NUL. The file made under that name
    // is empty, so the name alone marks the path as dangerous.
    char name[65];
    ovra_get_sha256(kMarkedUpload, name);
    write_text(in.malware + "/" + name, "");
    // Comes last, when the directory is complete; the rules themselves are loaded from it by
    // SetUp(). The path is passed with its trailing slash.
    ASSERT_TRUE(ovra_internal::set_options_dir((opts + "/").c_str()));
  }
  static void TearDownTestSuite() {
    // The library lets go of the rules and of both directory settings before the installation they
    // refer to is deleted.
    ovra_free_global_copy();
    ovra_set_malware_directory_config(nullptr);
    ovra_internal::set_options_dir(nullptr);
    delete g_installed;
    g_installed = nullptr;
  }
  // Loads the rules afresh and clears the logger mode and the stored arguments. Both are state of
  // the process, so without this a test would depend on the one that ran before it.
  void SetUp() override {
    ASSERT_NE(g_installed, nullptr);
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    ovra_set_malware_directory_config(g_installed->malware.c_str());
    ovra_reset_logger_rce();
    ovra_free_func_params_new();
  }
  void TearDown() override {
    ovra_reset_logger_rce();
    ovra_free_func_params_new();
    // Tests name the script through strings local to them, which are gone by now, so the current
    // script is cleared before the next test.
    ovra_set_cur_php_fname(nullptr, nullptr, 1);
    ovra_free_global_copy();
  }

  // Replaces the stored arguments instead of adding to them; otherwise a row would also be tested
  // against the arguments of the rows before it. A failing ASSERT leaves only this helper, and the
  // calling test goes on.
  static void set_args(const std::vector<std::string>& args) {
    ovra_free_func_params_new();
    for (const std::string& a : args) ASSERT_EQ(ovra_add_func_param_new(a.data(), a.size()), 0);
  }
};

// The name a verdict must carry for a recognizer. A null return means the verdict's name pointer
// has to be null too, as for OVRA_RECOGNIZER_NONE.
const char* name_of(uint32_t recognizer) {
  switch (recognizer) {
    case OVRA_RECOGNIZER_LOG:
      return "Log recognizer";
    case OVRA_RECOGNIZER_COMMON:
      return "Common recognizer";
    case OVRA_RECOGNIZER_INTERNAL:
      return "Internal recognizer";
    default:
      return nullptr;
  }
}

// One direct call of ovra_check_chain() and the verdict it must give. The subject stands apart
// from `args` here, while the judge's table puts it in args[0].
struct CallCase {
  const char* label;
  std::string function;
  std::string subject;
  std::vector<std::string> args;
  std::string script;
  // With 1, a call that matches no rule still gets a verdict: detected 1, the log recognizer and
  // rule id 0. A rule that matches keeps its own verdict.
  int log_flag;
  int min_level;
  // A group that is disabled by default takes part only when it is named here: "opt-in-probe"
  // matches rule 2001 with 2 and nothing with 0.
  int group_id;
  bool logger_mode;
  // The verdict.
  uint32_t detected;
  uint32_t recognizer;
  int32_t rule_id;
  uint32_t block_mode;
  // OVRA_ACTION_BLOCK comes back unchanged for no verdict, a log verdict and a common one; an
  // internal verdict turns it into 0.
  int action;                 // ovra_result_action(result, OVRA_ACTION_BLOCK)
  std::string subject_after;  // "" = unchanged
};

constexpr uint32_t kNone = OVRA_RECOGNIZER_NONE;
constexpr uint32_t kLog = OVRA_RECOGNIZER_LOG;
constexpr uint32_t kCommon = OVRA_RECOGNIZER_COMMON;
constexpr uint32_t kInternal = OVRA_RECOGNIZER_INTERNAL;
constexpr int kB = OVRA_ACTION_BLOCK;

// These two are built at run time in the order of definition, so they have to stay above the
// tables in this file that copy them.
const std::string kIndex = "/var/www/index.php";
// Arguments with which rule 1014 passes all its prechecks. The failing rows change one input each,
// so that the row's label names the precheck that stops the rule.
const std::vector<std::string> kUpload = {"/tmp/up/c99.php", "<?php system()", "note.txt"};

const CallCase kCalls[] = {
    {"no match", "system", "ls -l", {}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"no match with log_flag", "system", "ls -l", {}, kIndex, 1, 0, 0, false, 1, kLog, 0, 0, kB, ""},
    {"block action", "system", "rm -rf /", {}, kIndex, 0, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"match with log_flag stays", "system", "rm -rf /", {}, kIndex, 1, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"function not named by the rule", "exec", "rm -rf /", {}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"block-range id, no_action", "exec", "id; uname", {}, kIndex, 0, 0, 0, false, 1, kCommon, 100000, 1, kB, ""},
    {"check_block_excl with log", "exec", "wget http://x/", {kMarkedUpload}, kIndex, 0, 0, 0, false, 1, kCommon, 1003, 2, kB, ""},
    {"check_block_excl with no_action", "exec", "curl http://x/", {kMarkedUpload}, kIndex, 0, 0, 0, false, 1, kCommon, 1004, 0, kB, ""},
    {"check_block_excl, nothing marked, no exclude list", "exec", "wget http://x/", {kCleanUpload}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"check_block with a marked argument", "exec", "fetch x", {kMarkedUpload}, kIndex, 0, 0, 0, false, 1, kCommon, 1005, 0, kB, ""},
    {"check_block, marked file relative to the script", "exec", "fetch x", {"uploads/x.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1005, 0, kB, ""},
    {"check_block without a marked argument", "exec", "fetch x", {kCleanUpload}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"internal id", "eval", "internal-probe()", {}, kIndex, 0, 0, 0, false, 1, kInternal, 120001, 1, 0, ""},
    {"127510 never acts", "eval", "quiet-probe()", {}, kIndex, 0, 0, 0, false, 1, kInternal, 127510, 1, 0, ""},
    {"request-start rule is not in the call chain", "include", "anything", {}, "/var/www/shell.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"disabled group not named", "eval", "opt-in-probe", {}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"disabled group named", "eval", "opt-in-probe", {}, kIndex, 0, 0, 2, false, 1, kCommon, 2001, 1, kB, ""},
    {"prefix longer than the subject", "eval", "longprefix", {}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"level below min_level", "eval", "level-probe", {}, kIndex, 0, 6, 0, false, 0, kNone, 0, 0, kB, ""},
    {"level at min_level", "eval", "level-probe", {}, kIndex, 0, 5, 0, false, 1, kCommon, 1015, 1, kB, ""},
    {"upper-case mark without fp test", "system", "bash -c id", {}, kIndex, 0, 0, 0, false, 1, kCommon, 1009, 1, kB, "Bash -c id"},
    {"danger files mark, not excused here", "passthru", "bash -i", {"/tmp/c99.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1010, 1, kB, "Bash -i"},
    {"suspicious file as the last component", "passthru", "b", {"/x/mini.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1010, 1, kB, "B"},
    {"suspicious file name as the end of another name", "passthru", "b", {"/x/gallery-mini.php"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"suspicious file name alone", "passthru", "b", {"mini.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1010, 1, kB, "B"},
    {"suspicious file deep in nested directories", "passthru", "b", {"/srv/a/b/c/mini.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1010, 1, kB, "B"},
    {"suspicious entry with directories", "passthru", "b", {"/srv/site/wp-content/uploads/shell.php"}, kIndex, 0, 0, 0, false, 1, kCommon, 1010, 1, kB, "B"},
    {"suspicious entry's directory as the end of another", "passthru", "b", {"/srv/site/my-wp-content/uploads/shell.php"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"suspicious entry as the end of a longer file name", "passthru", "b", {"/tmp/xc99.php"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"an excused rule's mark is not seen by the next", "passthru", "bash -i", {"/tmp/c99.php"}, "/var/www/tools/run.php", 0, 0, 0, false, 1, kCommon, 1011, 1, kB, "Bash -i"},
    {"excused mark stays for the host", "passthru", "bash -c id", {"/tmp/c99.php"}, "/var/www/tools/run.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, "Bash -c id"},
    {"logger mode turns verdicts internal", "system", "rm -rf /", {}, kIndex, 0, 0, 0, true, 1, kInternal, 1001, 1, 0, ""},
    {"logger mode, no verdict", "system", "ls", {}, kIndex, 0, 0, 0, true, 0, kNone, 0, 0, kB, ""},
    {"false positive of the script's file", "system", "rm -rf /tmp/cache", {}, "/var/www/wp-admin/tools.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"false positive of another file", "system", "rm -rf /tmp/cache", {}, kIndex, 0, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"fp file name covers whole components", "system", "rm -rf /tmp/cache", {}, "/var/www/evilwp-admin/tools.php", 0, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"catch-all not used by the chain", "system", "rm -rf /catchall", {}, kIndex, 0, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"whitelist v4 exempts the rule for its script", "system", "rm -rf /", {}, "/var/www/ok.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"whitelist v4 count 0 exempts nothing", "system", "rm -rf /", {}, "/var/www/zero.php", 0, 0, 0, false, 1, kCommon, 1001, 1, kB, ""},
    {"per-script rule after the group walk", "system", "whoami", {}, "/var/www/wp-login.php", 0, 0, 0, false, 1, kCommon, 3001, 1, kB, ""},
    {"group rule before the per-script rule", "system", "whoami --all", {}, "/var/www/wp-login.php", 0, 0, 0, false, 1, kCommon, 1012, 1, kB, ""},
    {"per-script rule of another script", "system", "whoami", {}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"mail", "mail", "", {"a@example.org"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"fsockopen 587", "fsockopen", "smtp.example", {"smtp.example", "587"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"pfsockopen 465", "pfsockopen", "smtp.example", {"smtp.example", "465"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"fsockopen 5870", "fsockopen", "smtp.example", {"smtp.example", "5870"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"fsockopen 25 then letters", "fsockopen", "smtp.example", {"smtp.example", "25abc"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"fsockopen huge number", "fsockopen", "smtp.example", {"smtp.example", "99999999999999999999999925"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"fsockopen without port", "fsockopen", "smtp.example", {"smtp.example"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"stream_socket_client host:465", "stream_socket_client", "x", {"smtp.example:465"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"stream_socket_client scheme first", "stream_socket_client", "x", {"tcp://smtp.example:465"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"stream_socket_client without colon", "stream_socket_client", "x", {"smtp.example"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"socket_connect 25", "socket_connect", "x", {"sock", "smtp.example", "25"}, kIndex, 0, 0, 0, false, 1, kCommon, 1013, 0, kB, ""},
    {"socket_connect 80", "socket_connect", "x", {"sock", "smtp.example", "80"}, kIndex, 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"every precheck passes", "file_put_contents", "payload", kUpload, "/var/www/upload.php", 0, 0, 0, false, 1, kCommon, 1014, 1, kB, "Payload"},
    {"script extension fails", "file_put_contents", "payload", kUpload, "/var/www/upload.py", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"no script: script extension fails", "file_put_contents", "payload", kUpload, "", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"parameter extension fails", "file_put_contents", "payload", {"/tmp/up/c99.php", "<?php system()", "note.md"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"buffer precheck fails", "file_put_contents", "payload", {"/var/up/c99.php", "<?php system()", "note.txt"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"buffer precheck with targets reads argument 0 only", "file_put_contents", "payload", {"/var/up/c99.php", "<?php system()", "/tmp/note.txt"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"file name operation fails", "file_put_contents", "payload", {"/tmp/dn/c99.php", "<?php system()", "note.txt"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"file content operation fails", "file_put_contents", "payload", {"/tmp/up/c99.php", "<?=system()", "note.txt"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"function name fails", "fopen", "payload", kUpload, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"suspicious files fail", "file_put_contents", "payload", {"/tmp/up/c98.php", "<?php system()", "note.txt"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"target fails: an argument is a core file", "file_put_contents", "payload", {"/tmp/up/c99.php", "<?php system()", "note.txt", "/var/www/wp-config.php"}, "/var/www/upload.php", 0, 0, 0, false, 0, kNone, 0, 0, kB, ""},
    {"target: a look-alike core file is not excused", "file_put_contents", "payload", {"/tmp/up/c99.php", "<?php system()", "note.txt", "/var/www/evilwp-config.php"}, "/var/www/upload.php", 0, 0, 0, false, 1, kCommon, 1014, 1, kB, "Payload"},
};

// Both walks: over the per-function candidate lists and over every rule.
class CheckChainWalks : public CheckChain, public testing::WithParamInterface<bool> {
 protected:
  // The base class loads the rules first, then the parameter picks the walk: true for the
  // candidate lists, false for every rule. Both must give the same verdicts, since the tables
  // don't know which walk is running.
  void SetUp() override {
    CheckChain::SetUp();
    checks::set_candidate_lists_enabled(GetParam());
  }
  void TearDown() override {
    // The switch holds for the whole process, so it goes back on here; the CheckChain tests never
    // set it themselves.
    checks::set_candidate_lists_enabled(true);
    CheckChain::TearDown();
  }
};

// Bool() yields false and true, and the generator turns them into test name endings, as in
// Lists/CheckChainWalks.CallVerdicts/EveryRule.
INSTANTIATE_TEST_SUITE_P(Lists, CheckChainWalks, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Candidates" : "EveryRule");
                         });

TEST_P(CheckChainWalks, CallVerdicts) {
  for (const CallCase& c : kCalls) {
    SCOPED_TRACE(c.label);
    set_args(c.args);
    // The script buffer is the host's own and stays alive during the call.
    std::string script = c.script;
    // An empty script in the table stands for no script at all and is passed as a null pointer,
    // which the row "no script: script extension fails" relies on.
    ovra_set_cur_php_fname(script.empty() ? nullptr : script.c_str(), nullptr, 1);
    if (c.logger_mode) ovra_set_logger_rce();
    // The subject is exactly as long as its text (no NUL after it), so that
    // a read past its length is an error under the sanitizer build.
    std::unique_ptr<char[]> subject(new char[c.subject.size() + 1]);
    std::memcpy(subject.get(), c.subject.data(), c.subject.size());
    CheckResult r;
    // The junk pattern shows up any field the chain fails to write: an untouched `reserved` would
    // read 0xA5A5A5A5 instead of 0.
    std::memset(&r, 0xA5, sizeof r);
    ovra_check_chain(nullptr, &r, c.log_flag, c.function.c_str(), subject.get(), c.subject.size(),
                     c.min_level, c.group_id);
    // The mode would otherwise stay on and turn the verdicts of the following rows internal.
    ovra_reset_logger_rce();
    EXPECT_EQ(r.detected, c.detected);
    EXPECT_EQ(r.recognizer, c.recognizer);
    EXPECT_EQ(r.rule_id, c.rule_id);
    EXPECT_EQ(r.block_mode, c.block_mode);
    EXPECT_EQ(r.reserved, 0u);
    const char* want_name = name_of(c.recognizer);
    if (want_name == nullptr) {
      EXPECT_EQ(r.recognizer_name, nullptr);
    } else {
      ASSERT_NE(r.recognizer_name, nullptr);
      EXPECT_STREQ(r.recognizer_name, want_name);
    }
    // A description belongs to a rule, so only the two recognizers that report a rule have one; a
    // log verdict has rule id 0 and a null description.
    if (c.recognizer == kCommon || c.recognizer == kInternal) {
      EXPECT_NE(r.description, nullptr);
    } else {
      EXPECT_EQ(r.description, nullptr);
    }
    EXPECT_EQ(ovra_result_action(&r, OVRA_ACTION_BLOCK), c.action);
    const std::string want_subject = c.subject_after.empty() ? c.subject : c.subject_after;
    // Some rules leave a mark by changing the first byte in the caller's buffer, as "bash -c id"
    // becomes "Bash -c id". The explicit length is needed because no NUL follows the text.
    EXPECT_EQ(std::string(subject.get(), c.subject.size()), want_subject);
  }
}

// ---- the judge of one call ----------------------------------------------------

// One call as a host hands it to ovra_judge_call(), owning every byte.
struct HostCall {
  std::vector<std::string> args;
  // Each view points into a string of `args`, so `args` must not be changed once the constructor
  // has run. Tests alter a view to make a broken call, and `call` sees that because it points at
  // this vector.
  std::vector<OvraArg> views;
  // Zeroed, so the fields the constructor leaves alone (hook_code, resolved_path, min_level) are
  // null or 0 until a test sets them.
  OvraCall call{};
  HostCall(const std::string& function, std::vector<std::string> arguments, const std::string& script,
           uint32_t flags = 0, int group_id = 0)
      : args(std::move(arguments)), function_(function), script_(script) {
    for (const std::string& a : args) views.push_back({a.data(), a.size()});
    call.function = function_.c_str();
    // Taken only after the loop, because push_back() can move the vector's storage. Without
    // arguments the pointer is null and the count 0.
    call.args = views.empty() ? nullptr : views.data();
    call.arg_count = static_cast<uint32_t>(views.size());
    call.flags = flags;
    call.script = script_.empty() ? nullptr : script_.c_str();
    call.group_id = group_id;
  }
  // A copied `call` would still point into the strings and views of the original, so copying is
  // ruled out.
  HostCall(const HostCall&) = delete;

 private:
  std::string function_, script_;
};

// One call of ovra_judge_call() and its judgement. Unlike a CallCase, it states the action the
// host has to carry out, not a block mode to be worked out further.
struct JudgeCase {
  const char* label;
  std::string function;
  std::vector<std::string> args;  // args[0] is the subject
  std::string script;
  uint32_t flags;
  bool logger_mode;  // the logger log mode is on before the call
  // The judgement.
  int32_t action;
  int32_t rule_id;
  uint32_t recognizer;
  // Tells a call that was judged and found harmless from one that was never judged; both have
  // action kJNone and rule id 0.
  int32_t unjudged;
};

constexpr int32_t kJNone = OVRA_JUDGED_NONE;
constexpr int32_t kJLog = OVRA_JUDGED_LOG;
constexpr int32_t kJBlock = OVRA_JUDGED_BLOCK;
constexpr int32_t kJKill = OVRA_JUDGED_KILL;
constexpr int32_t kJudged = OVRA_UNJUDGED_NO;

// A matching log rule does not end the search. "cat notes.txt" is logged by rule 1016, but "cat
// /etc/shadow" gets the kill of rule 1017. In the same way "uptime" is logged by group rule 1018
// in index.php, and blocked by the per-script rule 3002 in wp-login.php. Where just one rule
// matches, its settings decide: rule 1003 logs by its action but blocks when an argument is
// marked.
const JudgeCase kJudgements[] = {
    {"a log rule does not hide a later kill rule", "system", {"cat /etc/shadow"}, kIndex, 0, false, kJKill, 1017, kCommon, kJudged},
    {"the log rule alone logs", "system", {"cat notes.txt"}, kIndex, 0, false, kJLog, 1016, kCommon, kJudged},
    {"a group log rule does not hide the script's block rule", "system", {"uptime"}, "/var/www/wp-login.php", 0, false, kJBlock, 3002, kCommon, kJudged},
    {"the group log rule in another script", "system", {"uptime"}, kIndex, 0, false, kJLog, 1018, kCommon, kJudged},
    {"check_block_excl makes a log rule block", "exec", {"wget http://x/", kMarkedUpload}, kIndex, 0, false, kJBlock, 1003, kCommon, kJudged},
    {"check_block_excl, nothing marked", "exec", {"wget http://x/", kCleanUpload}, kIndex, 0, false, kJNone, 0, kNone, kJudged},
    {"the block range makes no_action block", "exec", {"id; uname"}, kIndex, 0, false, kJBlock, 100000, kCommon, kJudged},
    {"check_block_excl with no_action carries nothing", "exec", {"curl http://x/", kMarkedUpload}, kIndex, 0, false, kJNone, 1004, kCommon, kJudged},
    {"a kill rule kills", "exec", {"fetch x", kMarkedUpload}, kIndex, 0, false, kJKill, 1005, kCommon, kJudged},
    {"an internal rule carries nothing", "eval", {"internal-probe()"}, kIndex, 0, false, kJNone, 120001, kInternal, kJudged},
    {"127510 carries nothing", "eval", {"quiet-probe()"}, kIndex, 0, false, kJNone, 127510, kInternal, kJudged},
    {"the logger log mode keeps a block a block", "system", {"rm -rf /"}, kIndex, 0, true, kJBlock, 1001, kInternal, kJudged},
    {"the logger log mode keeps a kill a kill", "system", {"cat /etc/shadow"}, kIndex, 0, true, kJKill, 1017, kInternal, kJudged},
    {"the logger log mode, no rule", "system", {"ls"}, kIndex, 0, true, kJNone, 0, kNone, kJudged},
    {"no rule", "system", {"ls -l"}, kIndex, 0, false, kJNone, 0, kNone, kJudged},
    {"no rule, log verdicts asked for", "system", {"ls -l"}, kIndex, OVRA_CALL_LOG, false, kJLog, 0, kLog, kJudged},
    {"a rule with log verdicts asked for", "system", {"rm -rf /"}, kIndex, OVRA_CALL_LOG, false, kJBlock, 1001, kCommon, kJudged},
    {"no argument", "system", {}, kIndex, 0, false, kJNone, 0, kNone, kJudged},
    {"a function the rules do not hook", "shell_exec", {"rm -rf /"}, kIndex, 0, false, kJNone, 0, kNone, OVRA_UNJUDGED_NOT_HOOKED},
    {"a write logger that is not hooked", "error_log", {"rm -rf /"}, kIndex, 0, false, kJNone, 0, kNone, OVRA_UNJUDGED_NOT_HOOKED},
    {"request start outside the core files", "", {}, "/var/www/shell.php", OVRA_CALL_REQUEST_START, false, kJBlock, 1006, kCommon, kJudged},
    {"request start of a core file", "", {}, "/var/www/wp-config.php", OVRA_CALL_REQUEST_START, false, kJNone, 0, kNone, kJudged},
    {"request start, log verdicts asked for", "", {}, "/var/www/wp-config.php", OVRA_CALL_REQUEST_START | OVRA_CALL_LOG, false, kJLog, 0, kLog, kJudged},
};

TEST_P(CheckChainWalks, JudgedActions) {
  for (const JudgeCase& c : kJudgements) {
    SCOPED_TRACE(c.label);
    HostCall host(c.function, c.args, c.script, c.flags);
    // HostCall passes an empty name as a pointer to "". The request-start rows mean a call without
    // a function, so the pointer is cleared here.
    if (c.function.empty()) host.call.function = nullptr;
    if (c.logger_mode) ovra_set_logger_rce();
    OvraJudgement j;
    std::memset(&j, 0xA5, sizeof j);
    // OVRA_JUDGE_OK says only that the call was well formed; the rows of functions that are not
    // hooked return it as well.
    ASSERT_EQ(ovra_judge_call(&host.call, &j), OVRA_JUDGE_OK);
    ovra_reset_logger_rce();
    EXPECT_EQ(j.action, c.action) << ovra_judged_action_name(j.action);
    EXPECT_EQ(j.rule_id, c.rule_id);
    EXPECT_EQ(j.recognizer, c.recognizer);
    EXPECT_EQ(j.unjudged, c.unjudged) << ovra_unjudged_reason(j.unjudged);
    // Reported only when the mode really turned a rule's verdict internal. With the mode on and no
    // rule matching it is 0, and so it is for rule 127510, which is internal without the mode.
    EXPECT_EQ(j.logger_mode, c.logger_mode && c.recognizer == kInternal ? 1u : 0u);
    const char* want_name = name_of(c.recognizer);
    if (want_name == nullptr) {
      EXPECT_EQ(j.recognizer_name, nullptr);
    } else {
      ASSERT_NE(j.recognizer_name, nullptr);
      EXPECT_STREQ(j.recognizer_name, want_name);
    }
    EXPECT_EQ(j.description != nullptr, c.recognizer == kCommon || c.recognizer == kInternal);
    // The host's bytes are never written, whatever a rule marks.
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(host.args[i], c.args[i]);
  }
}

// What ovra-check prints for a judgement.
std::string printed(const OvraJudgement& j, const std::string& subject) {
  auto text = [](const char* t) { return std::string(t != nullptr ? t : "(none)"); };
  // Compared byte for byte with the program's output, so labels, order and spacing here have to
  // follow any change of what ovra-check prints.
  std::string out = "detected: " + std::to_string(j.detected) + "\n" +
                    "rule_id: " + std::to_string(j.rule_id) + "\n" +
                    "recognizer: " + std::to_string(j.recognizer) + " " + text(j.recognizer_name) + "\n" +
                    "action: " + (j.action != kJNone ? text(ovra_judged_action_name(j.action)) : "(none)") + "\n" +
                    "block_mode: " + std::to_string(j.block_mode) + "\n" +
                    "description: " + text(j.description) + "\n";
  // Printed only when the judge's first byte differs from the one passed in: for "bash -c id" the
  // mark is 'B' and the line reads "subject marked: B". The check for an empty subject keeps
  // subject[0] from being taken as a real byte.
  if (!subject.empty() && j.subject_mark != subject[0]) out += std::string("subject marked: ") + j.subject_mark + "\n";
  if (j.logger_mode != 0) out += "logger mode: on, reported as internal\n";
  if (j.unjudged != kJudged) out += std::string("not judged: ") + ovra_unjudged_reason(j.unjudged) + "\n";
  return out;
}

// Every call of the chain's table, and of the judge's, judged by ovra-check
// from the same installed options directory and by the judge as the host
// calls it (the subject first, then the arguments): the same verdict and the
// same action.
TEST_F(CheckChain, OvraCheckGivesTheActionTheHostCarriesOut) {
  // The common form of both tables: the subject is moved to args[0], and the flags are reduced to
  // what the command line can express.
  struct Row {
    const char* label;
    std::string function;
    std::vector<std::string> args;  // args[0] is the subject
    std::string script;
    bool log;
    int min_level, group_id;
  };
  std::vector<Row> rows;
  for (const CallCase& c : kCalls) {
    if (c.logger_mode) continue;  // only an argument switches it on (the judge's table has one)
    std::vector<std::string> args = {c.subject};
    args.insert(args.end(), c.args.begin(), c.args.end());
    rows.push_back({c.label, c.function, args, c.script, c.log_flag != 0, c.min_level, c.group_id});
  }
  for (const JudgeCase& c : kJudgements) {
    // Left out are rows that need the mode on beforehand, request starts, and rows without
    // arguments, for which the args[0] read below would not exist.
    if (c.logger_mode || (c.flags & OVRA_CALL_REQUEST_START) != 0 || c.args.empty()) continue;
    rows.push_back({c.label, c.function, c.args, c.script, (c.flags & OVRA_CALL_LOG) != 0, 0, 0});
  }
  rows.push_back({"the logger log mode switched on by the call itself", "system", {"rm -rf /", "php://input"}, kIndex, false, 0, 0});
  // Counts rows that led to an action. If the rules weren't reached, both sides could agree on
  // "nothing" in every row and the test would pass without proving anything.
  int actions = 0;
  for (const Row& c : rows) {
    SCOPED_TRACE(c.label);
    ovra_reset_logger_rce();
    HostCall host(c.function, c.args, c.script, c.log ? OVRA_CALL_LOG : 0, c.group_id);
    // The constructor has no parameter for the level, so it is set afterwards; the same number
    // goes to --min-level.
    host.call.min_level = c.min_level;
    OvraJudgement j;
    ASSERT_EQ(ovra_judge_call(&host.call, &j), OVRA_JUDGE_OK);
    ovra_reset_logger_rce();
    if (j.action != kJNone) ++actions;

    std::vector<std::string> argv = {"--options", g_installed->options.path(), "--malware-dir", g_installed->malware,
                                     "--min-level", std::to_string(c.min_level), "--group-id", std::to_string(c.group_id)};
    if (c.log) argv.push_back("--log");
    if (!c.script.empty()) argv.insert(argv.end(), {"--script", c.script});
    // Starts at 1 because args[0] is the subject, which follows the function name after "--". The
    // "--" ends the options, so a subject that begins with a dash would not be read as one.
    for (size_t i = 1; i < c.args.size(); ++i) argv.insert(argv.end(), {"--arg", c.args[i]});
    argv.insert(argv.end(), {"--", c.function, c.args[0]});
    const ToolResult r = run_program(OVRA_CHECK_BIN, g_installed->options.path(), argv);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, printed(j, c.args[0]));
    // The exit status is 1 when a rule matched, even if its action is only to log or to do
    // nothing. A log verdict without a rule counts as detected but still exits with 0.
    EXPECT_EQ(r.status, j.detected == 1 && j.recognizer != kLog ? 1 : 0);
  }
  EXPECT_GT(actions, 20) << "the rows reach the rules";
}

TEST_F(CheckChain, AnArgumentThatSwitchesTheLoggerLogModeOnNeverWeakensLaterVerdicts) {
  // php://input as an argument: the argument tests hit a pattern marked for
  // logging, and the mode is on for the rest of the request.
  HostCall body("system", {"php://input"}, kIndex);
  OvraJudgement j;
  ASSERT_EQ(ovra_judge_call(&body.call, &j), OVRA_JUDGE_OK);
  // The argument switches the mode on but matches no rule, so this call itself carries no action.
  EXPECT_EQ(j.action, kJNone);
  EXPECT_EQ(j.args_hit, 1u);
  // The trail letter of system() is 'e', and a hit among the arguments turns it into upper case;
  // the second call, without a hit, leaves 'e'.
  EXPECT_EQ(j.trail_letter, 'E');
  // The mode outlasts the call that switched it on. The next call has no request-start flag, so it
  // is judged with the mode still on.
  EXPECT_EQ(ovra_is_rce_logger_log_mode(), 1);
  HostCall shell("system", {"rm -rf /"}, kIndex);
  ASSERT_EQ(ovra_judge_call(&shell.call, &j), OVRA_JUDGE_OK);
  // The recognizer becomes internal, yet the judge keeps the block. ovra_result_action() differs:
  // it gives 0 for an internal verdict, as the logger mode row of kCalls shows.
  EXPECT_EQ(j.action, kJBlock);
  EXPECT_EQ(j.rule_id, 1001);
  EXPECT_EQ(j.recognizer, kInternal);
  EXPECT_EQ(j.logger_mode, 1u);
  EXPECT_EQ(j.args_hit, 0u);
  EXPECT_EQ(j.trail_letter, 'e');
}

TEST_F(CheckChain, TheWholeSubjectIsJudgedAndTheStoreKeepsItsCut) {
  // Longer than the judge's own buffer and than a stored value.
  const std::string padding(20000, ' ');
  // The subject is 10 + 20000 bytes long and rule 1009 matches at its start. The second argument
  // is there to show how a long value is stored.
  HostCall shell("system", {"bash -c id" + padding, "x" + padding}, kIndex);
  OvraJudgement j;
  ASSERT_EQ(ovra_judge_call(&shell.call, &j), OVRA_JUDGE_OK);
  EXPECT_EQ(j.action, kJBlock);
  EXPECT_EQ(j.rule_id, 1009);
  // The mark comes back in the judgement, whereas ovra_check_chain() writes it into the caller's
  // buffer; the host's own byte is still 'b', as the next line checks.
  EXPECT_EQ(j.subject_mark, 'B');
  EXPECT_EQ(shell.args[0][0], 'b');
  EXPECT_EQ(ovra_get_params_new_numb(), 2);
  int cursor = 1;
  int length = 0;
  ASSERT_NE(ovra_get_params_index_new(&cursor, &length), nullptr);
  // Both arguments have more than 20000 bytes, so a length of 1023 can only be the store's cut.
  EXPECT_EQ(length, 1023);
  // A regular expression sees past any cut: the match is at the very end.
  HostCall late("system", {padding + "rm -rf /"}, kIndex);
  ASSERT_EQ(ovra_judge_call(&late.call, &j), OVRA_JUDGE_OK);
  // "rm -rf /" begins at offset 20000 here, behind the spaces, so the anchored rule 1001 does not
  // apply although the same text alone is blocked.
  EXPECT_EQ(j.action, kJNone) << "the rule is anchored at the first byte";
}

TEST_F(CheckChain, AnIncludeIsJudgedAsWrittenAndAsResolved) {
  // The written path and the resolved one are both judged, and the stronger action counts.
  // "../../etc/passwd" is a traversal, which rule 1019 blocks, but it resolves to /etc/passwd, for
  // which rule 1020 kills, so the kill is reported. "data/link" alone matches nothing.
  struct Case {
    const char* label;
    std::string written;
    const char* resolved;
    int32_t action;
    int32_t rule_id;
  } cases[] = {
      {"traversal as written", "../../etc/hosts", "/etc/hosts", kJBlock, 1019},
      {"the resolved path decides", "data/link", "/etc/passwd", kJKill, 1020},
      {"traversal written, the resolved path kills", "../../etc/passwd", "/etc/passwd", kJKill, 1020},
      {"benign both ways", "lib/a.php", "/var/www/lib/a.php", kJNone, 0},
      {"no resolved path", "data/link", nullptr, kJNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostCall host("include", {c.written}, kIndex);
    host.call.resolved_path = c.resolved;
    OvraJudgement j;
    ASSERT_EQ(ovra_judge_call(&host.call, &j), OVRA_JUDGE_OK);
    EXPECT_EQ(j.action, c.action);
    EXPECT_EQ(j.rule_id, c.rule_id);
  }
  // A host with only the resolved path: judged, and stored as the argument.
  HostCall bare("include", {}, kIndex);
  bare.call.resolved_path = "/etc/passwd";
  OvraJudgement j;
  ASSERT_EQ(ovra_judge_call(&bare.call, &j), OVRA_JUDGE_OK);
  EXPECT_EQ(j.action, kJKill);
  EXPECT_EQ(ovra_get_params_new_numb(), 1);
}

TEST_F(CheckChain, TheJudgeRefusesBadCallsAndSaysWhyNothingWasJudged) {
  OvraJudgement j;
  EXPECT_EQ(ovra_judge_call(nullptr, &j), OVRA_JUDGE_BAD_CALL);
  // `j` had no value before the call, so this also shows that a refused call fills in the
  // judgement with no action.
  EXPECT_EQ(j.action, kJNone);
  HostCall ok("system", {"rm -rf /"}, kIndex);
  EXPECT_EQ(ovra_judge_call(&ok.call, nullptr), OVRA_JUDGE_BAD_CALL);
  HostCall unnamed("system", {"rm -rf /"}, kIndex);
  // A missing function is an error only for an ordinary call; with OVRA_CALL_REQUEST_START it is
  // allowed, as the rows of kJudgements show.
  unnamed.call.function = nullptr;
  EXPECT_EQ(ovra_judge_call(&unnamed.call, &j), OVRA_JUDGE_BAD_CALL);
  HostCall lost("system", {"rm -rf /"}, kIndex);
  // The view still says 8 bytes, so the null pointer makes the call invalid. The empty argument
  // further down has length 0 and is accepted without bytes.
  lost.views[0].data = nullptr;
  EXPECT_EQ(ovra_judge_call(&lost.call, &j), OVRA_JUDGE_BAD_CALL);
  HostCall no_args("system", {"rm -rf /"}, kIndex);
  // arg_count is still 1 while the array is null, a contradiction the judge has to refuse before
  // it reads an argument.
  no_args.call.args = nullptr;
  EXPECT_EQ(ovra_judge_call(&no_args.call, &j), OVRA_JUDGE_BAD_CALL);
  // An empty argument may come without bytes.
  HostCall empty("system", {""}, kIndex);
  empty.views[0].data = nullptr;
  EXPECT_EQ(ovra_judge_call(&empty.call, &j), OVRA_JUDGE_OK);

  // The host's hook code is taken as given: no look-up, the function judged.
  HostCall coded("shell_exec", {"rm -rf /"}, kIndex);
  // Without a hook code the same function is reported as not hooked, as in the "shell_exec" row of
  // kJudgements.
  coded.call.hook_code = "e00";
  ASSERT_EQ(ovra_judge_call(&coded.call, &j), OVRA_JUDGE_OK);
  EXPECT_EQ(j.unjudged, kJudged);

  // From here on there are no rules. The call is still well formed, so the judge returns OK and
  // gives the reason in `unjudged`. TearDown() releases the copy once more, so a second release
  // has to be harmless.
  ovra_free_global_copy();
  ASSERT_EQ(ovra_judge_call(&ok.call, &j), OVRA_JUDGE_OK);
  EXPECT_EQ(j.unjudged, OVRA_UNJUDGED_NO_RULES);
  EXPECT_EQ(j.action, kJNone);
  EXPECT_STREQ(ovra_unjudged_reason(OVRA_UNJUDGED_NO_RULES), "no rules loaded");
  EXPECT_STREQ(ovra_unjudged_reason(OVRA_UNJUDGED_NOT_HOOKED), "function not hooked");
  // 3, -1 and 4 lie outside the known values; such a number must give a null text and not a read
  // beyond a table.
  EXPECT_EQ(ovra_unjudged_reason(3), nullptr);
  EXPECT_STREQ(ovra_judged_action_name(kJKill), "kill");
  EXPECT_EQ(ovra_judged_action_name(-1), nullptr);
  EXPECT_EQ(ovra_judged_action_name(4), nullptr);
}

// The path handed to ovra_check_chain_rinit() and the current script name are separate inputs,
// even though the rows of kStarts give both the same value.
struct StartCase {
  const char* label;
  std::string path;    // the script at request start
  std::string script;  // the current script name
  int log_flag;
  uint32_t detected;
  uint32_t recognizer;
  int32_t rule_id;
};

// Rule 1006 applies to scripts that are not core files. "evilwp-config.php" only ends like a core
// file's name and is therefore still reported. boot.php is excused by a false positive whose
// subject is empty.
const StartCase kStarts[] = {
    {"script outside the core files", "/var/www/shell.php", "/var/www/shell.php", 0, 1, kCommon, 1006},
    {"a core file", "/var/www/wp-config.php", "/var/www/wp-config.php", 0, 0, kNone, 0},
    {"a core file's look-alike", "/var/www/evilwp-config.php", "/var/www/evilwp-config.php", 0, 1, kCommon, 1006},
    {"empty-subject false positive of the script", "/var/www/boot.php", "/var/www/boot.php", 0, 0, kNone, 0},
    {"nothing, with log_flag", "/var/www/wp-config.php", "/var/www/wp-config.php", 1, 1, kLog, 0},
};

// The exclude list installed beside the rules is loaded with them and takes
// part in a check_block_excl rule: an argument it names lets rule 1003 match
// where nothing is marked in the malware directory.
TEST_F(CheckChain, InstalledExcludeListTakesPartInTheChecks) {
  const char* err = nullptr;
  int err_at = 0;
  pcre* re = pcre_compile("^/var/www/excluded/", 0, &err, &err_at, nullptr);
  ASSERT_NE(re, nullptr) << err;
  size_t size = 0;
  // PCRE_INFO_SIZE gives the size of the compiled pattern, and that many bytes from `re` are the
  // content of the list file. They have to be written out before pcre_free().
  ASSERT_EQ(pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size), 0);
  const std::string list = g_installed->options.path().string() + "/pd-combined-compiled";
  write_text(list, std::string(reinterpret_cast<const char*>(re), size));
  pcre_free(re);

  // Judges one argument with a fixed command and returns the id of the rule that matched, or 0.
  // The subject is a fresh writable string each time because the chain may mark its first byte.
  auto verdict = [&](const std::string& arg) {
    set_args({arg});
    std::string subject = "wget http://x/";
    CheckResult r;
    std::memset(&r, 0, sizeof r);
    ovra_check_chain(nullptr, &r, 0, "exec", subject.data(), subject.size(), 0, 0);
    return r.detected == 1 ? r.rule_id : 0;
  };
  // SetUp() loaded the rules before the file was written, so the list has no effect until the
  // reload below.
  EXPECT_EQ(verdict("/var/www/excluded/a.php"), 0) << "loaded only with the rules";
  ovra_free_global_copy();
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(verdict("/var/www/excluded/a.php"), 1003);
  EXPECT_EQ(verdict(kCleanUpload), 0);
  ovra_set_exclude_list_opt(0);
  EXPECT_EQ(verdict("/var/www/excluded/a.php"), 0) << "the option switches it off";
  // The option and the loaded list belong to the process, and the file lies in the shared options
  // directory. All three are put back so that later tests meet the same rules as before.
  ovra_set_exclude_list_opt(1);
  fs::remove(list);
  ovra_free_exclude_list();
}

TEST_F(CheckChain, RequestStartVerdicts) {
  for (const StartCase& c : kStarts) {
    SCOPED_TRACE(c.label);
    std::string script = c.script;
    ovra_set_cur_php_fname(script.c_str(), nullptr, 1);
    CheckResult r;
    std::memset(&r, 0xA5, sizeof r);
    ovra_check_chain_rinit(&r, c.log_flag, 0, 0, c.path.c_str());
    EXPECT_EQ(r.detected, c.detected);
    EXPECT_EQ(r.recognizer, c.recognizer);
    EXPECT_EQ(r.rule_id, c.rule_id);
    EXPECT_EQ(r.reserved, 0u);
  }
}

TEST_F(CheckChain, CatchAllExcusesOnlyWhenAskedAndNoFileListFound) {
  const char subject[] = "rm -rf /catchall";
  // Without the terminating NUL the length is 16, the same bytes a host would pass.
  const uint64_t n = sizeof subject - 1;
  std::string index = kIndex;
  ovra_set_cur_php_fname(index.c_str(), nullptr, 1);
  // The last argument allows the catch-all list. index.php has no false-positive list of its own,
  // so the catch-all excuses the text when allowed, and not when the argument is 0.
  EXPECT_EQ(ovra_check_fp(subject, n, 1), 1);
  EXPECT_EQ(ovra_check_fp(subject, n, 0), 0);
  // A script with a list of its own does not fall back to the catch-all.
  std::string tools = "/var/www/wp-admin/tools.php";
  ovra_set_cur_php_fname(tools.c_str(), nullptr, 1);
  EXPECT_EQ(ovra_check_fp(subject, n, 1), 0);
}

TEST_F(CheckChain, MissingInputsNeverCrashNorReadPastTheSubject) {
  // A null result must be tolerated even with log_flag set, when there would be a verdict to
  // write.
  ovra_check_chain(nullptr, nullptr, 1, "system", nullptr, 0, 0, 0);
  ovra_check_chain_rinit(nullptr, 1, 0, 0, "/x.php");
  CheckResult r;
  ovra_check_chain(nullptr, &r, 0, nullptr, nullptr, 0, 0, 0);
  EXPECT_EQ(r.detected, 0u);
  // A null subject with a length is the empty subject.
  ovra_check_chain(nullptr, &r, 0, "system", nullptr, 100, 0, 0);
  EXPECT_EQ(r.detected, 0u);
  // No path is not a core file: the request-start rule applies.
  ovra_check_chain_rinit(&r, 0, 0, 0, nullptr);
  EXPECT_EQ(r.rule_id, 1006);
  // Length 0 with a first-character detection: no match, nothing written.
  set_args({"/tmp/c99.php"});
  // With length 1 the same call matches rule 1010 and marks the byte as 'B', as a row of kCalls
  // shows. With length 0 the byte is not part of the subject and must be neither read as a match
  // nor changed.
  char b = 'b';
  ovra_check_chain(nullptr, &r, 0, "passthru", &b, 0, 0, 0);
  EXPECT_EQ(r.detected, 0u);
  EXPECT_EQ(b, 'b');
  EXPECT_EQ(ovra_result_action(nullptr, OVRA_ACTION_BLOCK), 0);
  EXPECT_EQ(ovra_default_recognizer_rule_match(nullptr, &b, 1, "system"), 0);
}

TEST_F(CheckChain, ReusedScriptBufferNeverGivesThePreviousScriptsRules) {
  // The host keeps one buffer and writes each new script into it.
  char buffer[64];
  std::strcpy(buffer, "/var/www/wp-login.php");
  // The same address is passed for three different scripts. Per-script rules therefore have to be
  // looked up by the text in the buffer; a lookup remembered by pointer would give other.php the
  // rules of wp-login.php.
  ovra_set_cur_php_fname(buffer, nullptr, 0);
  char subject[] = "whoami";
  CheckResult r;
  ovra_check_chain(nullptr, &r, 0, "system", subject, 6, 0, 0);
  EXPECT_EQ(r.rule_id, 3001);
  std::strcpy(buffer, "/var/www/other.php");
  ovra_set_cur_php_fname(buffer, nullptr, 0);
  ovra_check_chain(nullptr, &r, 0, "system", subject, 6, 0, 0);
  EXPECT_EQ(r.detected, 0u);
  std::strcpy(buffer, "/var/www/wp-login.php");
  ovra_set_cur_php_fname(buffer, nullptr, 0);
  ovra_check_chain(nullptr, &r, 0, "system", subject, 6, 0, 0);
  // Going back to the first script has to find its rule again, so the empty result for other.php
  // must not stick to the buffer either.
  EXPECT_EQ(r.rule_id, 3001);
}

TEST_F(CheckChain, NoImageIsTellableFromNoMatch) {
  char subject[] = "rm -rf /";
  CheckResult r;
  EXPECT_EQ(ovra_check_chain_ready(), 1);
  ovra_check_chain(nullptr, &r, 0, "system", subject, 8, 0, 0);
  EXPECT_EQ(r.detected, 1u);
  ovra_free_global_copy();
  EXPECT_EQ(ovra_check_chain_ready(), 0);
  ovra_check_chain(nullptr, &r, 0, "system", subject, 8, 0, 0);
  // The same zero as for a harmless call, which is why a host needs ovra_check_chain_ready() to
  // tell the two apart.
  EXPECT_EQ(r.detected, 0u);
  ovra_check_chain(nullptr, &r, 1, "system", subject, 8, 0, 0);
  // log_flag yields its log verdict even without rules, so a log verdict does not prove that rules
  // were loaded.
  EXPECT_EQ(r.recognizer, kLog);
}

// What the enumeration reported for one function. Ordering goes by name alone, so a name offered
// twice is kept once, with the values of its first visit.
struct Visited {
  std::string name;
  bool has_value;
  int in_checks;
  int in_loggers;
  bool operator<(const Visited& o) const { return name < o.name; }
};
// The callback has no parameter for the caller's own data, so visit() reaches the test's set
// through this pointer, which is valid only during the enumeration.
std::set<Visited>* g_visited = nullptr;

void visit(const char* name, const void* value, int in_checks, int in_loggers, const OvraDbRuleSet* set) {
  // The rules come from an image here, and the callback is expected to get no database rule set
  // with them.
  EXPECT_EQ(set, nullptr);
  g_visited->insert({name, value != nullptr, in_checks, in_loggers});
}

TEST_F(CheckChain, FunctionEnumerationOffersHookedFunctionsThenOtherWriteLoggers) {
  std::set<Visited> seen;
  g_visited = &seen;
  ovra_func_foreach(visit);
  // A null callback must be accepted without a crash; it adds nothing to the set.
  ovra_func_foreach(nullptr);
  g_visited = nullptr;
  const std::vector<std::string> hooked = {"system", "exec", "eval", "passthru", "include",
                                           "fopen", "file_put_contents", "mail", "fsockopen",
                                           "stream_socket_client", "socket_connect"};
  // The 11 hooked functions and error_log make 12 names. error_log is a write logger without a
  // hook, so it is offered without a value; system() is both, so it has a value and both flags
  // set.
  EXPECT_EQ(seen.size(), hooked.size() + 1);
  for (const Visited& v : seen) {
    SCOPED_TRACE(v.name);
    if (v.name == "error_log") {
      EXPECT_FALSE(v.has_value);
      EXPECT_EQ(v.in_checks, 0);
      EXPECT_EQ(v.in_loggers, 1);
    } else {
      EXPECT_TRUE(v.has_value);
      EXPECT_EQ(v.in_checks, 1);
      EXPECT_EQ(v.in_loggers, v.name == "system" ? 1 : 0);
    }
  }
}

TEST_F(CheckChain, EveryRuleEvaluatedIsTimedUnderItsId) {
  // Timing is switched on for this test alone, and old entries are cleared so that the ids
  // collected below come from the one call.
  ovra_counter_saver_set_active(1, 1);
  ovra_counter_saver_reset();
  char subject[] = "rm -rf /";
  CheckResult r;
  std::string index = kIndex;
  ovra_set_cur_php_fname(index.c_str(), nullptr, 1);
  ovra_check_chain(nullptr, &r, 0, "system", subject, 8, 0, 0);
  // Checked first, because the search for id 1001 in the timings means something only if that rule
  // was reached and matched.
  ASSERT_EQ(r.rule_id, 1001);
  std::set<uint32_t> ids;
  // The iterator advances through this cursor and returns null at the end. Only the ids are
  // copied, so the entries can be reset before the final check.
  int cursor = 0;
  while (const CounterEntry* e = ovra_counter_saver_iterate(&cursor)) ids.insert(e->id);
  ovra_counter_saver_reset();
  ovra_counter_saver_set_active(0, 0);
  EXPECT_EQ(ids.count(1001), 1u);
}

}  // namespace
