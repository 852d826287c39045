// mkbin through the real binary: the success case and its file, the failing
// fixtures with their exact messages, and the old ".rules" surviving every
// failure.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "layout/global_data.h"
#include "run_tool.h"

namespace {

// Runs mkbin in a fresh temporary directory for each case and judges it by what the run leaves
// behind. On success the installed .rules file is read twice, once as raw bytes to check its
// header arithmetic and once through brp_restore_dump to look into the root record. Failure cases
// compare exit status and output text, then check that .rules is unchanged or was not created. The
// table of failing fixtures is data, read from EXPECTED.tsv by expected_failures().
std::string fixture(const std::string& name) { return std::string(E2E_FIXTURES) + "/" + name; }

// Stored records are packed and unaligned: their fields are looked at as bytes.
bool all_zero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Copies the bytes because the header's numbers sit at unaligned offsets such as 1 and 13. There
// is no bounds check, so the caller must ensure that at + 8 does not pass the end.
uint64_t le64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// A rule on functions that preffix does not hook builds, and never fires in a
// host: mkbin names each such function of each rule, and ovra-check, which
// judges as a host does, gives no verdict and says why.
TEST(Mkbin, ARuleOnAFunctionThatIsNotHookedIsReportedAndTheBuildGoesOn) {
  TempDir dir;
  write_text(dir.file("rules.yaml"),
             "preffix:\n"
             "  - e: [system, exec]\n"
             "  - u: [include]\n"
             "  - f: [fopen]\n"
             "groups:\n"
             "  - exec: [e]\n"
             "rules_group:\n"
             "  - group:\n      group_id: 1\n      group_name: main\n      app_name_id: 0\n      enabled: yes\n"
             "rules:\n"
             "  - rule:\n      id: 1\n      description: hooked\n      detection: 's:rm '\n"
             "      funcname: system\n      group_id: 1\n      action: BLOCK\n"
             "  - rule:\n      id: 2\n      description: partly hooked\n      detection: 's:rm '\n"
             "      funcname: system, proc_open, popen\n      group_id: 1\n      action: BLOCK\n"
             "  - rule:\n      id: 3\n      description: every hooked function\n      detection: 's:wget '\n"
             "      group_id: 1\n      action: BLOCK\n"
             "  - rule:\n      id: 4\n      description: not hooked\n      detection: 's:curl '\n"
             "      funcname: shell_exec\n      group_id: 1\n      action: KILL\n");
  const ToolResult r = run_tool(dir.path(), {"mkbin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[0240] Rule 2 names the function popen, which preffix does not hook: the rule never fires\n"
            "[0240] Rule 2 names the function proc_open, which preffix does not hook: the rule never fires\n"
            "[0240] Rule 4 names the function shell_exec, which preffix does not hook: the rule never fires\n");
  ASSERT_TRUE(std::filesystem::exists(dir.file(".rules")));

  const ToolResult unhooked =
      run_program(OVRA_CHECK_BIN, dir.path(), {"--rules", dir.file(".rules"), "shell_exec", "curl x"});
  EXPECT_EQ(unhooked.status, 0) << unhooked.err;
  EXPECT_EQ(unhooked.out,
            "detected: 0\n"
            "rule_id: 0\n"
            "recognizer: 0 (none)\n"
            "action: (none)\n"
            "block_mode: 0\n"
            "description: (none)\n"
            "not judged: function not hooked\n");
  const ToolResult hooked = run_program(OVRA_CHECK_BIN, dir.path(), {"--rules", dir.file(".rules"), "system", "rm x"});
  EXPECT_EQ(hooked.status, 1) << hooked.err;
  EXPECT_NE(hooked.out.find("rule_id: 1\n"), std::string::npos) << hooked.out;
  EXPECT_NE(hooked.out.find("action: block\n"), std::string::npos) << hooked.out;
}

TEST(Mkbin, CompleteSourcesBuildSilentlyAndInstallAVerifiedImage) {
  for (const char* source : {"minimal", "complete"}) {
    SCOPED_TRACE(source);
    TempDir dir;
    copy_dir(fixture(source), dir.path());
    ToolResult r = run_tool(dir.path(), {"mkbin", "ignored", "words"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file(".rules.raw")));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(".rules").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // 21 + 16 N + L bytes, L the image length in the header.
    const std::string bytes = read_text(dir.file(".rules"));
    // Guards the reads below: the last header field takes 8 bytes from offset 13 and so ends at
    // byte 21.
    ASSERT_GE(bytes.size(), 21u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 28);
    const uint64_t length = le64(bytes, 1), records = le64(bytes, 13);
    // For example, 3 records and a 1000-byte image need 21 + 48 + 1000 = 1069 bytes, so both a
    // truncated file and trailing bytes fail here.
    EXPECT_EQ(bytes.size(), 21 + 16 * records + length);

    // The caller owns the restored buffer. The root pointer below points into it, so the free
    // comes last.
    void* image = brp_restore_dump(dir.file(".rules").c_str(), kImageKey);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(brp_get_region_size(image), length);
    // The root record is the first chunk of the region.
    EXPECT_EQ(brp_get_pointer_with_number(image, 0), static_cast<unsigned char*>(image) + 67);
    auto* root = static_cast<GlobalData*>(brp_get_pointer_with_number(image, 0));
    // These two slots must be zero for the complete fixture too, not just for the minimal one.
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(root) + offsetof(GlobalData, rules_whitelist), sizeof(StrMap)));
    EXPECT_TRUE(all_zero(reinterpret_cast<unsigned char*>(root) + offsetof(GlobalData, reserved_set), sizeof(RevOrderedSet)));
    EXPECT_NE(brp_map_get_(&root->hooked_funcs, "system", image), nullptr);
    std::free(image);
  }
}

TEST(Mkbin, OnlyRulesYamlLeavesTheListSlotsEmpty) {
  TempDir dir;
  copy_dir(fixture("minimal"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mkbin"}).status, 0);
  void* image = brp_restore_dump(dir.file(".rules").c_str(), kImageKey);
  ASSERT_NE(image, nullptr);
  auto* root = static_cast<GlobalData*>(brp_get_pointer_with_number(image, 0));
  const auto* bytes = reinterpret_cast<const unsigned char*>(root);
  EXPECT_TRUE(all_zero(bytes + offsetof(GlobalData, rce_patterns), 8));
  EXPECT_TRUE(all_zero(bytes + offsetof(GlobalData, black_urls), sizeof(StrMap)));
  EXPECT_TRUE(all_zero(bytes + offsetof(GlobalData, exclude_files), sizeof(RevOrderedSet)));
  std::free(image);
}

struct Expected {
  std::string dir, stream, message;
};

// A table that cannot be opened gives an empty vector rather than an error, which is why the
// caller asserts that it is not empty.
std::vector<Expected> expected_failures() {
  std::vector<Expected> cases;
  std::ifstream in(fixture("EXPECTED.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Expected e;
    std::getline(fields, e.dir, '\t');
    std::getline(fields, e.stream, '\t');
    // Reads to the end of the line without a tab delimiter, so a message may itself contain tabs.
    std::getline(fields, e.message);
    // Turns each two-character backslash-n into a real newline, since a row must stay on one line.
    // Each replacement removes a backslash, so the loop ends.
    for (size_t at; (at = e.message.find("\\n")) != std::string::npos;) e.message.replace(at, 2, "\n");
    cases.push_back(e);
  }
  return cases;
}

TEST(Mkbin, FailingSourcesStopWithTheirMessageAndKeepTheOldImage) {
  const std::vector<Expected> cases = expected_failures();
  ASSERT_FALSE(cases.empty());
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.dir);
    TempDir dir;
    copy_dir(fixture(c.dir), dir.path());
    // Any recognisable text will do, because the file is only compared afterwards and never
    // restored.
    const std::string old_image = "an older image that must survive";
    write_text(dir.file(".rules"), old_image);
    ToolResult r = run_tool(dir.path(), {"mkbin"});
    EXPECT_EQ(r.status, 255);
    // The whole text of the failing stream is the message; a reader failure
    // in the child is followed by the parent's report on stdout, a failed
    // image check in the parent prints nothing there.
    ASSERT_EQ(c.stream, "stderr");
    EXPECT_EQ(r.err, c.message);
    // A leftover .rules.raw tells the two failures apart: it remains when the parent rejects the
    // finished image, and is absent when the child failed.
    const bool in_child = !std::filesystem::exists(dir.file(".rules.raw"));
    EXPECT_EQ(r.out, in_child ? "[0157] Child exited with code 255\n" : "");
    EXPECT_EQ(read_text(dir.file(".rules")), old_image);
  }
}

TEST(Mkbin, DirectoryWithoutRulesYamlFailsInTheChild) {
  TempDir dir;
  // Another source file is present, so the failure comes from the missing rules.yaml and not from
  // an empty directory.
  write_text(dir.file("black_urls_list"), "evil.example\n");
  ToolResult r = run_tool(dir.path(), {"mkbin"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0085] Failed to open file!\n");
  EXPECT_EQ(r.out, "[0157] Child exited with code 255\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file(".rules")));
}

TEST(Mkbin, PlantedLinkAtTheRawNameIsNotFollowed) {
  TempDir dir;
  copy_dir(fixture("minimal"), dir.path());
  write_text(dir.file("victim"), "precious");
  // The link leads to an existing file with known content, so a write through it would show as a
  // change to that text.
  std::filesystem::create_symlink(dir.file("victim"), dir.file(".rules.raw"));
  ToolResult r = run_tool(dir.path(), {"mkbin"});
  EXPECT_EQ(read_text(dir.file("victim")), "precious");
  EXPECT_EQ(r.status, 255);
  // Searches for the message instead of comparing the whole stream, so other text on stderr is
  // accepted.
  EXPECT_NE(r.err.find("[0156] Something wrong on bin creation\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".rules")));
}

}  // namespace

namespace {

// Rules of group 1: one whose detection PCRE refuses as too large, one with
// the side expressions `side`, one that compiles; `script` (when not empty)
// makes them per-script rules for mksbins.
std::string refused_rules_yaml(const std::string& side, const std::string& script) {
  std::string huge = "r:(?:w0";
  for (int i = 1; i < 50000; ++i) huge += "|w" + std::to_string(i);
  huge += ")";
  const std::string where = script.empty() ? "" : "      script: " + script + "\n";
  return "preffix:\n  - x: [system, include, fopen]\n"
         "rules_group:\n  - group:\n      group_id: 1\n      group_name: main\n"
         "      app_name_id: 0\n      enabled: yes\n"
         "rules:\n"
         "  - rule:\n      id: 1\n      description: too large\n      detection: '" + huge + "'\n"
         "      group_id: 1\n" + where +
         "  - rule:\n      id: 2\n      description: broken side expressions\n"
         "      detection: 's:passthru'\n" + side + "      group_id: 1\n" + where +
         "  - rule:\n      id: 3\n      description: sound\n      detection: 'r:system\\('\n"
         "      group_id: 1\n" + where;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const char kTooLarge[] =
    "[0227] Rule 1: PCRE refuses its detection expression (regular expression is too large at offset ";
const char kScriptExt[] =
    "[0227] Rule 2: PCRE refuses its script_ext expression (missing terminating ] for character class "
    "at offset 3); the rule never matches it";
const char kCheckBuf[] =
    "[0227] Rule 2: PCRE refuses its check_buf expression (missing ) at offset 9); the rule never "
    "matches it";
const char kFileOpName[] =
    "[0227] Rule 2: PCRE refuses its file_op_name expression (nothing to repeat at offset 0); the "
    "rule never matches it";

}  // namespace

// A rule whose expression PCRE refuses used to ship silently and never fire.
// Each refused expression is now named with PCRE's reason, once (mkbin reads
// the rules three times). That is no build error by itself: the build goes on,
// unless the read-back check fails the rule for it (a side expression that
// must compile, [0043]).
TEST(Mkbin, ExpressionsThatPcreRefusesAreNamedOnce) {
  const std::string side_ext = "      script_ext: 'r:[a-'\n";
  const std::string side_all = side_ext + "      check_buf: 'r:(unclosed'\n      file_op_name: 'r:*x'\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string side;
    std::string script;
    int status;
    std::vector<std::string> lines;  // the first one is a prefix
    const char* installed;
  } cases[] = {
      {"mkbin builds", {"mkbin"}, side_ext, "", 0, {kTooLarge, kScriptExt}, ".rules"},
      {"mkbin fails at the read-back check",
       {"mkbin"},
       side_all,
       "",
       255,
       {kTooLarge, kCheckBuf, kFileOpName, kScriptExt,
        "[0043] Something wrong with yaml paser. Can't find check_buf r:(unclosed. For id 2"},
       nullptr},
      {"mksbins builds",
       {"mksbins", "rules.yaml"},
       side_all,
       "/var/www/index.php",
       0,
       {kTooLarge, kCheckBuf, kFileOpName, kScriptExt},
       "autorules.slist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir.file("rules.yaml"), refused_rules_yaml(c.side, c.script));
    const ToolResult r = run_tool(dir.path(), c.args);
    EXPECT_EQ(r.status, c.status);
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), c.lines.size()) << r.err;
    EXPECT_EQ(lines[0].rfind(c.lines[0], 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); the rule never matches it")) << lines[0];
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], c.lines[i]);
    if (c.installed != nullptr) {
      EXPECT_TRUE(std::filesystem::exists(dir.file(c.installed)));
    }
  }
}
