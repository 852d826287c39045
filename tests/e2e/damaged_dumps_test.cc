// Damaged mmap dumps under a worker and under the tool's test commands: the
// three kinds a worker maps (".rulesdump", the script list dump, a script's
// rule dump), each with stored addresses bent the ways a damaged disk or a
// careless copy bends them. A worker must refuse the dump (and fall back to
// the plain file) instead of following the address; `test` and `qtest` must
// answer "fail", whether the dump's checksum was left as it was or made to
// match the damage.
//
// The mutation loop at the end (DISABLED_, run by hand with
// --gtest_also_run_disabled_tests) changes 1 to 16 random bytes of each kind
// of dump a few hundred times, in a child process per case, and counts the
// cases that crash.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "layout/global_data.h"
#include "run_tool.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/script_rules.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kDumpHeader = 32;

uint64_t get_u64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}
void put_u64(std::string* bytes, size_t at, uint64_t v) { std::memcpy(bytes->data() + at, &v, 8); }
void put_u32(std::string* bytes, size_t at, uint32_t v) { std::memcpy(bytes->data() + at, &v, 4); }

// The dump's image as stored, read as the worker would see it mapped: the
// file is mapped at its mapping address, so a stored address A lies at file
// offset A - mapping address.
class DumpBytes {
 public:
  explicit DumpBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t base() const { return get_u64(bytes_, 8); }
  uint64_t length() const { return get_u64(bytes_, 24); }
  // File offset of the stored address A.
  size_t at(uint64_t address) const { return static_cast<size_t>(address - base()); }
  // The address stored in the 8 bytes at image offset `off`.
  uint64_t address_at(size_t image_off) const { return get_u64(bytes_, kDumpHeader + image_off); }
  // Image offset of pointer number 0 (the root record).
  size_t root() const {
    const uint64_t table = address_at(offsetof(RegionHeader, pointers_table));
    return static_cast<size_t>(get_u64(bytes_, at(table)) - base() - kDumpHeader);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One way of bending a dump: `change` rewrites the bytes; the CRC is then
// left as it was or recomputed over the changed image.
struct Damage {
  const char* name;
  std::function<void(const DumpBytes& d, std::string* out)> change;
};

std::string with_crc(std::string bytes, bool recompute) {
  if (recompute) {
    const uint64_t len = get_u64(bytes, 24);
    put_u32(&bytes, 4, ovra_crc32(bytes.data() + kDumpHeader, static_cast<int32_t>(len), 0));
  }
  return bytes;
}

// An options directory as a package installs it, from the example rules.
class Installed : public testing::Test {
 protected:
  void SetUp() override {
    const std::string opts = options_.path();
    ASSERT_EQ(install_rules(EXAMPLE_RULES, sources_.path(), opts), "");
    ASSERT_TRUE(ovra_internal::set_options_dir(opts.c_str()));
  }
  void TearDown() override {
    ovra_free_global_copy();
    ovra_internal::set_options_dir(nullptr);
  }
  std::string opts_file(const std::string& name) const { return (options_.path() / name).string(); }
  std::string scripts_dir() const { return (options_.path() / "phptarvosy.compiled.rules").string(); }
  // The first rule dump of the per-script directory and its script's name.
  std::string rule_dump() const {
    for (const auto& e : fs::directory_iterator(scripts_dir())) {
      if (e.path().string().ends_with(".sruledump")) return e.path();
    }
    return "";
  }

  TempDir sources_, options_;
};

// ---- the main dump --------------------------------------------------------------

size_t rules_slot(const DumpBytes& d) { return d.root() + offsetof(GlobalData, rules); }

std::vector<Damage> main_dump_damages() {
  return {
      {"pointer table outside the mapping",
       [](const DumpBytes& d, std::string* out) {
         put_u64(out, kDumpHeader + offsetof(RegionHeader, pointers_table), d.base() + (1u << 30));
       }},
      {"first rule outside the mapping",
       [](const DumpBytes& d, std::string* out) {
         put_u64(out, kDumpHeader + rules_slot(d), d.base() + d.length() + 4096);
       }},
      {"first rule three bytes off",
       [](const DumpBytes& d, std::string* out) {
         put_u64(out, kDumpHeader + rules_slot(d), d.address_at(rules_slot(d)) + 3);
       }},
      {"first rule's next is itself",
       [](const DumpBytes& d, std::string* out) {
         const uint64_t first = d.address_at(rules_slot(d));
         put_u64(out, d.at(first) + offsetof(Rule, next), first);
       }},
      {"first rule's expression outside",
       [](const DumpBytes& d, std::string* out) {
         const uint64_t first = d.address_at(rules_slot(d));
         put_u64(out, d.at(first) + offsetof(Rule, code), d.base() - 8192);
       }},
      {"hooked functions' buckets outside",
       [](const DumpBytes& d, std::string* out) {
         put_u64(out, kDumpHeader + d.root() + offsetof(GlobalData, hooked_funcs), 0x10);
       }},
      {"hooked functions with 2^30 buckets",
       [](const DumpBytes& d, std::string* out) {
         put_u32(out, kDumpHeader + d.root() + offsetof(GlobalData, hooked_funcs) + 8, 1u << 30);
       }},
      {"false-positive index of 2^30 lists",
       [](const DumpBytes& d, std::string* out) {
         put_u32(out, kDumpHeader + d.root() + offsetof(GlobalData, fp_index) + offsetof(FpIndex, count),
                 1u << 30);
       }},
      {"excluded files count above capacity",
       [](const DumpBytes& d, std::string* out) {
         put_u32(out, kDumpHeader + d.root() + offsetof(GlobalData, exclude_files) + 8, 1u << 20);
       }},
  };
}

// Every damage, with the checksum as it was and made to match: the worker
// maps the dump, refuses it and loads the plain ".rules" instead, and the
// tool's test commands answer "fail" without crashing.
TEST_F(Installed, DamagedMainDumpFallsBackToTheFileAndFailsTheTests) {
  const DumpBytes pristine(read_text(opts_file(".rulesdump")));
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  const uint64_t mapped = reinterpret_cast<uintptr_t>(loaded_image());
  EXPECT_EQ(mapped, pristine.base() + kDumpHeader) << "the sound dump is used in place";
  ovra_free_global_copy();

  for (const Damage& damage : main_dump_damages()) {
    for (bool recompute : {false, true}) {
      SCOPED_TRACE(std::string(damage.name) + (recompute ? ", CRC made to match" : ""));
      std::string bytes = pristine.bytes();
      damage.change(pristine, &bytes);
      write_text(opts_file(".rulesdump"), with_crc(bytes, recompute));
      ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
      EXPECT_NE(reinterpret_cast<uintptr_t>(loaded_image()), mapped) << "the damaged dump was used";
      ovra_free_global_copy();
      for (const char* command : {"qtest", "test"}) {
        ToolResult r = run_tool(sources_.path(), {command, opts_file(".rulesdump")});
        EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with("file... fail\n")) << command << "\n" << r.out;
      }
    }
  }
}

// A mapped dump is checked at its first use, not at the load. When the dump is
// damaged and its ".rules" file cannot stand in (here: cut short), nothing
// stays loaded: every user finds no image, and the host sees it.
TEST_F(Installed, DamagedDumpWithoutASoundFileLeavesNoImage) {
  const DumpBytes pristine(read_text(opts_file(".rulesdump")));
  // Damage behind the root record, which the load itself does not look at.
  const std::vector<Damage> damages = main_dump_damages();
  const auto deep = std::find_if(damages.begin(), damages.end(), [](const Damage& d) {
    return std::string(d.name) == "hooked functions with 2^30 buckets";
  });
  ASSERT_NE(deep, damages.end());
  const Damage& damage = *deep;
  std::string bytes = pristine.bytes();
  damage.change(pristine, &bytes);
  write_text(opts_file(".rulesdump"), with_crc(bytes, true));
  const std::string rules = read_text(opts_file(".rules"));
  write_text(opts_file(".rules"), rules.substr(0, rules.size() / 2));
  test_support::set_mtime(opts_file(".rules"), 1000);
  test_support::set_mtime(opts_file(".rulesdump"), 2000);

  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK) << "the load maps the dump unchecked";
  EXPECT_EQ(ovra_check_chain_ready(), 0);
  EXPECT_EQ(ovra_get_global_data(), nullptr);
  EXPECT_EQ(loaded_image(), nullptr);
  EXPECT_EQ(ovra_get_current_db_sig(), 0);
  ovra_free_global_copy();
}

// A dump written before the checksum field was used carries 0 there: it is
// still mapped and still passes the test commands.
TEST_F(Installed, DumpWithoutChecksumStillLoadsAndPasses) {
  std::string bytes = read_text(opts_file(".rulesdump"));
  const uint64_t base = get_u64(bytes, 8);
  put_u32(&bytes, 4, 0);
  write_text(opts_file(".rulesdump"), bytes);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(loaded_image()), base + kDumpHeader);
  ovra_free_global_copy();
  for (const char* command : {"qtest", "test"}) {
    ToolResult r = run_tool(sources_.path(), {command, opts_file(".rulesdump")});
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
  }
}

// One changed image byte is caught by the checksum alone.
TEST_F(Installed, ChangedByteFailsTheChecksum) {
  std::string bytes = read_text(opts_file(".rulesdump"));
  bytes[bytes.size() / 2] ^= 0x01;
  write_text(opts_file(".rulesdump"), bytes);
  for (const char* command : {"qtest", "test"}) {
    ToolResult r = run_tool(sources_.path(), {command, opts_file(".rulesdump")});
    EXPECT_EQ(r.status, 1) << command << "\n" << r.out << r.err;
  }
}

// ---- the per-script dumps ----------------------------------------------------------

// The script list's map and one rule dump's first rule, bent: the worker
// refuses the dump and reads the plain file, so every script still gets its
// rules.
TEST_F(Installed, DamagedScriptDumpsFallBackToTheFiles) {
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  StrMap* list = script_list_map();
  ASSERT_NE(list, nullptr);
  std::vector<std::string> scripts;
  StrMapIter it = brp_map_iter_();
  while (const char* s = brp_map_next_(list, &it, nullptr)) scripts.emplace_back(s);
  ASSERT_FALSE(scripts.empty());
  std::vector<int64_t> expected;
  for (const std::string& s : scripts) {
    ScriptRuleSet* set = ovra_get_script_rules(s.c_str(), &s, 0);
    ASSERT_NE(set, nullptr) << s;
    const int64_t id = set->first_rule->id;  // packed field: copied before push_back binds to it
    expected.push_back(id);
  }
  ovra_free_global_copy();

  const std::string list_path = scripts_dir() + "/autorules.slistdump";
  const std::string rule_path = rule_dump();
  ASSERT_FALSE(rule_path.empty());
  const DumpBytes list_dump(read_text(list_path)), rule_file_dump(read_text(rule_path));
  struct Case {
    const char* name;
    std::string path;
    const DumpBytes* pristine;
    std::function<void(const DumpBytes& d, std::string* out)> change;
  } cases[] = {
      {"list buckets outside", list_path, &list_dump,
       [](const DumpBytes& d, std::string* out) { put_u64(out, kDumpHeader + d.root(), 0x1000); }},
      {"list with 2^31 buckets", list_path, &list_dump,
       [](const DumpBytes& d, std::string* out) {
         put_u32(out, kDumpHeader + d.root() + 8, 1u << 31);
       }},
      {"list root outside", list_path, &list_dump,
       [](const DumpBytes& d, std::string* out) {
         const uint64_t table = d.address_at(offsetof(RegionHeader, pointers_table));
         put_u64(out, d.at(table), d.base() + d.length() * 2);
       }},
      {"first rule's next is itself", rule_path, &rule_file_dump,
       [](const DumpBytes& d, std::string* out) {
         const uint64_t first = d.base() + kDumpHeader + d.root();
         put_u64(out, d.at(first) + offsetof(Rule, next), first);
       }},
      {"first rule's description outside", rule_path, &rule_file_dump,
       [](const DumpBytes& d, std::string* out) {
         const uint64_t first = d.base() + kDumpHeader + d.root();
         const size_t slot = d.at(first) + offsetof(Rule, description);
         put_u64(out, slot, d.base() + d.length() + 100);
       }},
  };
  for (const Case& c : cases) {
    for (bool recompute : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (recompute ? ", CRC made to match" : ""));
      std::string bytes = c.pristine->bytes();
      c.change(*c.pristine, &bytes);
      write_text(c.path, with_crc(bytes, recompute));
      ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
      std::vector<int64_t> got;
      for (const std::string& s : scripts) {
        ScriptRuleSet* set = ovra_get_script_rules(s.c_str(), &s, 0);
        const int64_t id = set != nullptr ? set->first_rule->id : -1;
        got.push_back(id);
      }
      EXPECT_EQ(got, expected);
      ovra_free_global_copy();
      write_text(c.path, c.pristine->bytes());
    }
  }
}

// ---- mutation loop (by hand) -----------------------------------------------------------

// In a child: loads the copy as a worker does and asks for every script's
// rules. The child's end tells the story: a signal (or a sanitizer report,
// which ends it with a status other than 0 and 3) is a crash.
int worker_pass(const std::string& opts, const std::vector<std::string>& scripts) {
  const pid_t pid = fork();
  if (pid == 0) {
    ovra_internal::set_options_dir(opts.c_str());
    const int32_t rc = ovra_make_global_copy(nullptr);
    for (const std::string& s : scripts) ovra_get_script_rules(s.c_str(), &s, 0);
    ovra_free_global_copy();
    _exit(rc == OVRA_COPY_OK ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool crashed(int status) {
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3);
}

TEST_F(Installed, DISABLED_MutationLoop) {
  const int rounds = std::getenv("OVRA_MUTATION_ROUNDS") ? std::atoi(std::getenv("OVRA_MUTATION_ROUNDS")) : 400;
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  std::vector<std::string> scripts;
  StrMapIter it = brp_map_iter_();
  while (const char* s = brp_map_next_(script_list_map(), &it, nullptr)) scripts.emplace_back(s);
  ovra_free_global_copy();

  struct Kind {
    const char* name;
    std::string path;
  } kinds[] = {{".rulesdump", opts_file(".rulesdump")},
               {"script list dump", scripts_dir() + "/autorules.slistdump"},
               {"rule dump", rule_dump()}};
  for (const Kind& kind : kinds) {
    const std::string pristine = read_text(kind.path);
    int worker_crashes = 0, test_crashes = 0, test_successes = 0, test_refusals = 0;
    std::mt19937 rng(12345);
    for (int round = 0; round < rounds; ++round) {
      std::string bytes = pristine;
      const int changes = 1 + static_cast<int>(rng() % 16);
      for (int k = 0; k < changes; ++k) {
        // Header and image alike; never a change to nothing.
        bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
      }
      write_text(kind.path, bytes);
      worker_crashes += crashed(worker_pass(options_.path(), scripts));
      if (kind.path.ends_with(".rulesdump")) {
        ToolResult r = run_tool(sources_.path(), {"test", kind.path});
        // 1: "fail"; 255: a difference from the sources, reported with its
        // message; anything above 128 but that is a signal.
        test_crashes += r.status >= 128 && r.status != 255;
        test_refusals += r.status == 1 || r.status == 255;
        test_successes += r.status == 0;
      }
    }
    write_text(kind.path, pristine);
    std::printf("%s: %d rounds, worker crashes %d", kind.name, rounds, worker_crashes);
    if (kind.path.ends_with(".rulesdump")) {
      std::printf(", test crashes %d, test successes %d, test refusals %d", test_crashes,
                  test_successes, test_refusals);
    }
    std::printf("\n");
  }
}

}  // namespace
