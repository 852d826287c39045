// mksbins through the real binary: which rules land in which per-script file
// and in what order, the file names, the script list that leads to them, the
// dumps beside them (mapped in this process as a worker would), the messages
// of the parent, and the failures that must install nothing.
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "containers/strmap.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "layout/rule.h"
#include "run_tool.h"
#include "runtime/include/ovra_ext.h"

namespace fs = std::filesystem;

namespace {

std::string fixture(const std::string& name) { return std::string(E2E_FIXTURES) + "/" + name; }

// The base name computed independently of the tool, with the runtime's own
// SHA-256 over the name and its NUL.
std::string expected_base(const std::string& script) {
  char hex[64];
  ovra_make_sha256_ex(script.c_str(), script.size() + 1, hex);
  return "autorules." + std::string(hex, 64);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> files_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A restored rule as "<id> <kind>:<detection>", the detection being the
// anchored pattern, the plain string or the single character of the rule.
std::string describe(const Rule* rule) {
  const int64_t id = rule->id;
  const int32_t kind = rule->detection_kind;
  std::string text = std::to_string(id) + " ";
  if (kind == 0) return text + "r:" + (rule->pattern != nullptr ? rule->pattern : "(null)");
  if (kind == 1) return text + "s:" + std::string(rule->detection_string, rule->detection_string_len);
  return text + "c:" + std::string(1, rule->detection_char);
}

std::vector<std::string> walk(const Rule* first) {
  std::vector<std::string> rules;
  for (const Rule* r = first; r != nullptr; r = r->next) rules.push_back(describe(r));
  return rules;
}

// The script's base name as stored in the script list `map` of `region`, or ""
// when the script is missing.
std::string listed_base(StrMap* map, const std::string& script, Region* region) {
  void* value = brp_map_get_(map, script.c_str(), region);
  if (value == nullptr) return "";
  const char* base = nullptr;
  std::memcpy(&base, value, sizeof base);
  return base != nullptr ? base : "(null)";
}

// Maps a dump as a worker does. Returns null and sets *occupied when the
// dump's address range is already taken in this process, which is a normal
// outcome that says nothing about the file.
void* map_dump(const std::string& path, DumpRelease* release, bool* occupied) {
  *occupied = false;
  void* image = brp_restore_mmap_dump(path.c_str(), release);
  if (image != nullptr) return image;
  const std::string bytes = read_text(path);
  if (bytes.size() < sizeof(MmapDumpHeader)) return nullptr;
  MmapDumpHeader h;
  std::memcpy(&h, bytes.data(), sizeof h);
  void* probe = mmap(reinterpret_cast<void*>(h.mapping_address), bytes.size(), PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (probe == MAP_FAILED) {
    *occupied = errno == EEXIST;
  } else {
    munmap(probe, bytes.size());
  }
  return nullptr;
}

// The restored image of an image file with every address slot holding its
// target offset instead of an address: what two builds of the same content
// must agree on byte for byte, wherever their buffers were.
std::string position_independent_image(const std::string& path) {
  void* image = brp_restore_dump(path.c_str(), kImageKey);
  if (image == nullptr) return "(does not restore)";
  const std::string file = read_text(path);
  uint64_t length = 0, records = 0;
  std::memcpy(&length, file.data() + 1, 8);
  std::memcpy(&records, file.data() + 13, 8);
  std::string bytes(static_cast<const char*>(image), length);
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t record[2];
    std::memcpy(record, file.data() + 21 + 16 * i, sizeof record);
    std::memcpy(bytes.data() + record[0], &record[1], 8);
  }
  std::free(image);
  return bytes;
}

// What the fixture "mksbins-scripts" must produce, in rules-file order.
const std::map<std::string, std::vector<std::string>> kScriptsFixture = {
    {"/var/www/html/index.php", {"10 r:^eval\\(", "40 s:base64_decode", "60 c:/"}},
    {"/var/www/html/index.php5", {"30 r:^shell_exec"}},
};

// Runs mksbins in `dir` and checks everything a successful run must leave:
// one "Create" line per dump (the script list first), each "done"; the script
// list mapping every script to its 74-character base name; per script a rule
// file holding `expected` rules; dumps that map; modes 0644; no temporary file.
void expect_installed(const TempDir& dir, const std::map<std::string, std::vector<std::string>>& expected) {
  ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  std::set<std::string> bases;
  for (const auto& [script, rules] : expected) {
    const std::string base = expected_base(script);
    EXPECT_EQ(base.size(), 74u);
    bases.insert(base);
  }
  ASSERT_EQ(bases.size(), expected.size()) << "two scripts share a base name";

  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), expected.size() + 1) << r.out;
  std::set<std::string> dumped;
  for (size_t i = 0; i < lines.size(); ++i) {
    // "Create <dump> [<dump>.tmp] file... done"
    const std::string& line = lines[i];
    const size_t space = line.find(' ', 7);
    ASSERT_TRUE(line.starts_with("Create ") && space != std::string::npos) << line;
    const std::string dump = line.substr(7, space - 7);
    EXPECT_EQ(line.substr(space), " [" + dump + ".tmp] file... done");
    if (i == 0) {
      EXPECT_EQ(dump, "autorules.slistdump");
    } else {
      dumped.insert(dump);
    }
  }
  std::set<std::string> rule_dumps;
  for (const std::string& base : bases) rule_dumps.insert(base + ".sruledump");
  EXPECT_EQ(dumped, rule_dumps);

  // Exactly the installed files, nothing temporary.
  std::set<std::string> want = {"rules.yaml", "autorules.slist", "autorules.slistdump"};
  for (const std::string& base : bases) {
    want.insert(base + ".srule");
    want.insert(base + ".sruledump");
  }
  EXPECT_EQ(files_in(dir.path()), want);
  for (const std::string& name : want) {
    if (name != "rules.yaml") {
      EXPECT_EQ(mode_of(dir.file(name)), 0644u) << name;
    }
  }

  // The script list: first chunk = map header, one entry per script.
  void* list = brp_restore_dump(dir.file("autorules.slist").c_str(), kImageKey);
  ASSERT_NE(list, nullptr);
  auto* map = static_cast<StrMap*>(brp_get_pointer_with_number(list, 0));
  EXPECT_EQ(static_cast<void*>(map), static_cast<unsigned char*>(list) + 67);
  const uint32_t nnodes = map->nnodes;
  const void* ref = map->ref;
  EXPECT_EQ(nnodes, expected.size());
  EXPECT_EQ(ref, nullptr);
  std::set<std::string> values;
  StrMapIter it = brp_map_iter_();
  while (brp_map_next_(map, &it, list) != nullptr) {
    const char* base = nullptr;
    std::memcpy(&base, brp_map_value_(&it, list), sizeof base);
    values.insert(base);
  }
  // `tmp` holds the value of the last insertion, one of the stored texts.
  EXPECT_EQ(values.count(static_cast<const char*>(map->tmp.ptr)), 1u);
  for (const auto& [script, rules] : expected) {
    SCOPED_TRACE(script.substr(0, 80));
    const std::string base = expected_base(script);
    EXPECT_EQ(listed_base(map, script, list), base);

    void* image = brp_restore_dump(dir.file(base + ".srule").c_str(), kImageKey);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(walk(static_cast<Rule*>(brp_get_pointer_with_number(image, 0))), rules);
    std::free(image);

    DumpRelease release = nullptr;
    bool occupied = false;
    void* mapped = map_dump(dir.file(base + ".sruledump"), &release, &occupied);
    if (mapped != nullptr) {
      EXPECT_EQ(walk(static_cast<Rule*>(brp_get_pointer_with_number(mapped, 0))), rules);
      release(mapped);
    } else {
      EXPECT_TRUE(occupied) << "the rule dump does not map";
    }
  }
  std::free(list);

  DumpRelease release = nullptr;
  bool occupied = false;
  void* mapped = map_dump(dir.file("autorules.slistdump"), &release, &occupied);
  if (mapped != nullptr) {
    auto* mapped_map = static_cast<StrMap*>(brp_get_pointer_with_number(mapped, 0));
    for (const auto& [script, rules] : expected) {
      EXPECT_EQ(listed_base(mapped_map, script, mapped), expected_base(script));
    }
    release(mapped);
  } else {
    EXPECT_TRUE(occupied) << "the script list dump does not map";
  }
}

// ---- success --------------------------------------------------------------------

TEST(Mksbins, NoScriptRulesWritesNothing) {
  TempDir dir;
  copy_dir(fixture("mksbins-none"), dir.path());
  ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[0160] No host scripts rules find\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"rules.yaml"});
}

// One file per script with its rules in rules-file order; two scripts that
// share their first 16 characters (and differ by one trailing character) get
// separate entries and files; rules without a script are not written.
TEST(Mksbins, RulesAreSortedByScriptInRulesFileOrder) {
  TempDir dir;
  copy_dir(fixture("mksbins-scripts"), dir.path());
  expect_installed(dir, kScriptsFixture);
}

// The names depend only on the script name: a second run in another directory
// gives the same names and the same images, and a rerun over existing files
// replaces them. A name one character longer gives an unrelated name.
TEST(Mksbins, NamesAndImagesAreStableAcrossRuns) {
  TempDir first, second;
  copy_dir(fixture("mksbins-scripts"), first.path());
  copy_dir(fixture("mksbins-scripts"), second.path());
  ASSERT_EQ(run_tool(first.path(), {"mksbins", "rules.yaml"}).status, 0);
  expect_installed(second, kScriptsFixture);
  expect_installed(second, kScriptsFixture);  // over its own files
  EXPECT_EQ(files_in(first.path()), files_in(second.path()));
  for (const std::string& name : files_in(first.path())) {
    if (name.ends_with(".slist") || name.ends_with(".srule")) {
      EXPECT_EQ(position_independent_image(first.file(name)),
                position_independent_image(second.file(name)))
          << name;
    }
  }

  const std::string a = expected_base("/var/www/html/index.php");
  const std::string b = expected_base("/var/www/html/index.php5");
  int differing = 0;
  for (size_t i = 10; i < 74; ++i) differing += a[i] != b[i];
  EXPECT_GT(differing, 40) << a << " " << b;
}

// File names are fixed-length whatever the script path: a path far longer than
// a file name may be stays a key of the list and gets a 74-character name.
TEST(Mksbins, LongScriptPathGetsAFixedLengthName) {
  TempDir dir;
  std::string path = "/srv/tenant";
  while (path.size() < 3000) path += "/deeply-nested-directory";
  path += "/index.php";
  write_text(dir.file("rules.yaml"),
             "rules:\n  - rule:\n      id: 7\n      detection: 'r:passthru'\n      script: " + path +
                 "\n  - rule:\n      id: 8\n      detection: 's:popen'\n      script: /short.php\n");
  expect_installed(dir, {{path, {"7 r:^passthru"}}, {"/short.php", {"8 s:popen"}}});
}

// A rule's false-positive rules come along with it into its script's file.
TEST(Mksbins, ScriptRuleKeepsItsFalsePositiveRules) {
  TempDir dir;
  copy_dir(fixture("mksbins-scripts"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mksbins", "rules.yaml"}).status, 0);
  const std::string base = expected_base("/var/www/html/index.php");
  void* image = brp_restore_dump(dir.file(base + ".srule").c_str(), kImageKey);
  ASSERT_NE(image, nullptr);
  const Rule* rule = static_cast<Rule*>(brp_get_pointer_with_number(image, 0));
  ASSERT_NE(rule, nullptr);
  StrMap* funcs = rule->funcs;  // copies: the fields are unaligned
  ASSERT_NE(funcs, nullptr);
  EXPECT_NE(brp_map_get_(funcs, "eval", image), nullptr);
  EXPECT_NE(brp_map_get_(funcs, "assert", image), nullptr);
  const int32_t action = rule->action;
  EXPECT_EQ(action, 1);
  rule = rule->next;
  ASSERT_NE(rule, nullptr);
  const int32_t count = rule->fp.count;
  ASSERT_EQ(count, 1);
  const RuleLink* lists = rule->fp.lists;
  ASSERT_NE(lists, nullptr);
  const Rule* record = lists[0].rule;
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->pattern, "base64_decode\\(\\$cached");
  const Rule* after = record->next;
  EXPECT_EQ(after, nullptr);
  std::free(image);
}

// ---- dumps ----------------------------------------------------------------------

// A dump that cannot be made is reported and skipped: the older dump goes (it
// would no longer match its file), the file itself is installed, and the
// other files and dumps are made.
TEST(Mksbins, FailedDumpIsSkippedAndLeavesNoDump) {
  TempDir dir;
  copy_dir(fixture("mksbins-scripts"), dir.path());
  write_text(dir.file("autorules.slistdump"), "an older dump");
  fs::create_directory(dir.file("autorules.slistdump.tmp"));
  ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Create autorules.slistdump [autorules.slistdump.tmp] file... fail");
  EXPECT_TRUE(lines[1].ends_with("done"));
  EXPECT_TRUE(lines[2].ends_with("done"));
  EXPECT_NE(r.err.find("[0180] Cannot create the mmap dump autorules.slistdump, workers will fall "
                       "back to the plain file\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir.file("autorules.slistdump")));
  void* list = brp_restore_dump(dir.file("autorules.slist").c_str(), kImageKey);
  EXPECT_NE(list, nullptr);
  std::free(list);
  for (const auto& [script, rules] : kScriptsFixture) {
    EXPECT_TRUE(fs::exists(dir.file(expected_base(script) + ".sruledump")));
  }
}

// ---- failures ---------------------------------------------------------------------

// A child that cannot write an image ends the command before anything is
// installed: the older files stay, a link planted at a temporary name is not
// followed.
TEST(Mksbins, PlantedLinkAtATemporaryNameFailsTheBuild) {
  struct Case {
    std::string raw, message;
  };
  const std::vector<Case> cases = {
      {"autorules.slist.raw", "[0169] Something wrong on bin creation\n"},
      {expected_base("/var/www/html/index.php5") + ".srule.raw",
       "[0174] Something wrong on bin creation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    TempDir dir;
    copy_dir(fixture("mksbins-scripts"), dir.path());
    write_text(dir.file("victim"), "precious");
    write_text(dir.file("autorules.slist"), "older list");
    fs::create_symlink(dir.file("victim"), dir.file(c.raw));
    ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "[0175] Child exited with code 255\n");
    EXPECT_EQ(read_text(dir.file("victim")), "precious");
    EXPECT_EQ(read_text(dir.file("autorules.slist")), "older list");
    for (const auto& [script, rules] : kScriptsFixture) {
      EXPECT_FALSE(fs::exists(dir.file(expected_base(script) + ".srule")));
    }
  }
}

// A final name that cannot be replaced (here a directory) ends the command
// with the rename message of its kind of file; the tested temporary file is
// left behind and the directory is not touched.
TEST(Mksbins, FailedRenameEndsTheCommandAndLeavesTheTemporaryFile) {
  const std::string rule_base = expected_base("/var/www/html/index.php5");
  struct Case {
    std::string final_name, message;
  };
  const std::vector<Case> cases = {
      {"autorules.slist",
       "[0203] Can't rename autorules.slist.raw to autorules.slist (Errno:21, Is a directory)\n"},
      {rule_base + ".srule", "[0181] Can't rename " + rule_base + ".srule.raw to " + rule_base +
                                 ".srule (Errno:21, Is a directory)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.final_name);
    TempDir dir;
    copy_dir(fixture("mksbins-scripts"), dir.path());
    fs::create_directory(dir.file(c.final_name));
    write_text(dir.file(c.final_name + "/keep"), "kept");
    ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, c.message);
    EXPECT_TRUE(fs::is_directory(dir.file(c.final_name)));
    EXPECT_EQ(read_text(dir.file(c.final_name + "/keep")), "kept");
    void* raw = brp_restore_dump(dir.file(c.final_name + ".raw").c_str(), kImageKey);
    EXPECT_NE(raw, nullptr) << "the temporary file is gone or damaged";
    std::free(raw);
  }
}

TEST(Mksbins, FailuresBeforeAnyFileIsWritten) {
  // A script name too long for the script list's sizing arena of
  // (scripts + 1024) * 1024 bytes: the list cannot be complete.
  const std::string huge = "/srv/" + std::string(1100000, 'a') + ".php";
  struct Case {
    const char* name;
    std::string rules;  // empty: no rules file at all
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"missing rules file", "", "", "[0010] Failed to open file!\n"},
      {"script list does not fit", "rules:\n  - rule:\n      id: 1\n      script: " + huge + "\n",
       "[0175] Child exited with code 255\n", "[0162] Something wrong on list entries allocation\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.rules.empty()) write_text(dir.file("rules.yaml"), c.rules);
    ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    std::set<std::string> left = files_in(dir.path());
    left.erase("rules.yaml");
    EXPECT_EQ(left, std::set<std::string>{});
  }
  // A FIFO as the rules file used to hang the command.
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("rules.yaml").c_str(), 0600), 0);
  ToolResult r = run_tool(dir.path(), {"mksbins", "rules.yaml"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "[0220] rules.yaml is not a regular file\n");
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"rules.yaml"});
}

}  // namespace

namespace {

// A worker maps the script list dump and the dumps of its scripts side by
// side, each at its recorded address: the ranges of one run must not overlap.
TEST(Mksbins, DumpsOfOneRunLieAtDisjointAddresses) {
  TempDir dir;
  copy_dir(fixture("mksbins-scripts"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mksbins", "rules.yaml"}).status, 0);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const std::string& name : files_in(dir.path())) {
    if (!name.ends_with("dump")) continue;
    const std::string bytes = read_text(dir.file(name));
    ASSERT_GE(bytes.size(), sizeof(MmapDumpHeader)) << name;
    MmapDumpHeader h;
    std::memcpy(&h, bytes.data(), sizeof h);
    ranges.emplace_back(h.mapping_address, h.mapping_address + h.header_size + h.image_length);
  }
  ASSERT_EQ(ranges.size(), 1 + kScriptsFixture.size());
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "dumps " << i - 1 << " and " << i << " overlap";
  }
}

}  // namespace

// The dump commands check each per-script dump as the worker that maps it
// walks it: a sound one passes both tests, a changed byte fails its checksum.
// A worker of the same run may hold a dump's range in this process, never in
// the tool's fresh one, so the tool is asked, not this process.
TEST(Mksbins, DumpTestsPassOnEveryPerScriptDumpAndFailOnADamagedOne) {
  TempDir dir;
  copy_dir(fixture("mksbins-scripts"), dir.path());
  ASSERT_EQ(run_tool(dir.path(), {"mksbins", "rules.yaml"}).status, 0);
  std::vector<std::string> dumps;
  for (const std::string& name : files_in(dir.path())) {
    if (name.ends_with("dump")) dumps.push_back(name);
  }
  ASSERT_EQ(dumps.size(), 1 + kScriptsFixture.size());
  for (const std::string& name : dumps) {
    for (const auto& [command, label] : {std::pair{"qtest", "quick"}, std::pair{"test", "integrity"}}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const ToolResult r = run_tool(dir.path(), {command, name});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, std::string(label) + " test mmap " + name + " file... success\n");
      EXPECT_EQ(r.err, "");
    }
    // One byte of the image changed after writing.
    std::string bytes = read_text(dir.file(name));
    bytes[bytes.size() - 1] ^= 0x40;
    TempDir damaged;
    write_text(damaged.file(name), bytes);
    const ToolResult r = run_tool(damaged.path(), {"qtest", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "quick test mmap " + name + " file... fail\n");
  }
}
