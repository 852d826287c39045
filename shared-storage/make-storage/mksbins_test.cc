// Tests of the mksbins building blocks: the base names of the rule files, the
// two fill steps in regions of every size (a fill either reports that it did
// not fit or leaves complete content, never an incomplete image that claims
// success), and the side dump with its name limit, its mode and its clean-up.
#include "make-storage/mksbins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "make-storage/commands.h"
#include "make-storage/fp_rules.h"
#include "make-storage/rules.h"
#include "support/fixture.h"

namespace {

using namespace test_support;

// Runs in its scratch directory, the current directory of mksbins.
class MksbinsTest : public ScratchDirTest {
 protected:
  MksbinsTest() : ScratchDirTest(Cwd::kEnter) {}

  // The per-script lists of `yaml`, as mksbins reads them. Released by TearDown.
  StrMap* read_scripts(const std::string& yaml) {
    write("rules.yaml", yaml);
    make_detectors("rules.yaml", nullptr, &scripts_);
    return &scripts_;
  }
  Rule* script_rules(const char* script) {
    void* value = map_get_(&scripts_, script);
    Rule* head = nullptr;
    if (value != nullptr) std::memcpy(&head, value, sizeof head);
    return head;
  }

  ~MksbinsTest() override {
    StrMapIter it = map_iter_();
    while (map_next_(&scripts_, &it) != nullptr) {
      Rule* rule = nullptr;
      std::memcpy(&rule, map_value_(&it), sizeof rule);
      while (rule != nullptr) {
        Rule* next = rule->next;
        free_rule(rule);
        rule = next;
      }
    }
    map_deinit_(&scripts_);
  }

  StrMap scripts_{};
};

// Region of exactly `size` bytes in a zero-filled heap block.
struct OwnedRegion {
  explicit OwnedRegion(size_t size) : block(std::calloc(1, size)) {
    ok = block != nullptr && brp_malloc_init2(block, size) == 0;
  }
  ~OwnedRegion() { std::free(block); }
  void* block;
  bool ok;
};

std::vector<int64_t> ids_from(const Rule* first) {
  std::vector<int64_t> ids;
  for (const Rule* r = first; r != nullptr; r = r->next) {
    const int64_t id = r->id;  // a copy: the field is unaligned
    ids.push_back(id);
  }
  return ids;
}

// ---- base names ------------------------------------------------------------------

TEST_F(MksbinsTest, BaseNameIsTheDigestOfTheNameWithItsNul) {
  // Digests of the bytes of each name followed by one zero byte.
  const struct {
    const char* script;
    const char* hex;
  } cases[] = {
      {"", "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
      {"abc", "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc"},
      {"/var/www/html/index.php", "bef7029d2fc4b217fcd11ab0cf2a18ba4edae0b0c01880aeebc4a6236a3a1923"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string name = script_base_name(c.script);
    EXPECT_EQ(name, std::string("autorules.") + c.hex);
    EXPECT_EQ(name.size(), kScriptBaseNameLength);
  }
  EXPECT_EQ(script_base_name(std::string(5000, 'x').c_str()).size(), kScriptBaseNameLength);
}

// ---- fill steps in regions of every size -------------------------------------------

TEST_F(MksbinsTest, RuleFileFillFailsRatherThanLeaveAnIncompleteList) {
  read_scripts(
      "rules:\n"
      "  - rule:\n      id: 1\n      description: first\n      detection: 'r:eval\\('\n"
      "      funcname: eval, assert\n      script: /a.php\n"
      "  - rule:\n      id: 2\n      detection: 's:popen'\n      script: /a.php\n"
      "  - rule:\n      id: 3\n      detection: 'c:/'\n      funcname: fopen\n      script: /a.php\n");
  const Rule* head = script_rules("/a.php");
  ASSERT_NE(head, nullptr);

  Region* arena = ovra_sizing_arena_new(0x100000);
  ASSERT_TRUE(fill_rule_file(arena, head));
  EXPECT_EQ(ids_from(static_cast<Rule*>(brp_get_pointer_with_number(arena, 0))),
            (std::vector<int64_t>{1, 2, 3}));
  const uint64_t measured = brp_summary_allocation_size(arena);
  std::free(arena);

  int failed = 0;
  for (uint64_t size = 68; size <= measured + measured / 10; ++size) {
    OwnedRegion region(size);
    ASSERT_TRUE(region.ok);
    if (!fill_rule_file(region.block, head)) {
      ++failed;
      continue;
    }
    // Success means the whole list, in rules-file order, behind pointer 0.
    ASSERT_EQ(ids_from(static_cast<Rule*>(brp_get_pointer_with_number(region.block, 0))),
              (std::vector<int64_t>{1, 2, 3}))
        << "region of " << size << " bytes";
  }
  EXPECT_GT(failed, 0);
  // The size the command builds with always fits.
  OwnedRegion exact(measured + measured / 10);
  EXPECT_TRUE(fill_rule_file(exact.block, head));
}

TEST_F(MksbinsTest, ScriptListFillFailsRatherThanLeaveAnIncompleteMap) {
  const std::vector<std::string> scripts = {"/srv/a.php", "/srv/b.php", "/srv/a.php5",
                                            std::string(300, 'p')};
  StrMap bases{};
  std::vector<std::string> names;
  for (const std::string& s : scripts) names.push_back(script_base_name(s.c_str()));
  for (size_t i = 0; i < scripts.size(); ++i) {
    const char* base = names[i].c_str();
    ASSERT_EQ(map_set_(&bases, scripts[i].c_str(), &base, sizeof base), 0);
  }

  auto complete = [&](Region* region) {
    auto* map = static_cast<StrMap*>(brp_get_pointer_with_number(region, 0));
    if (map == nullptr || map->nnodes != scripts.size()) return false;
    for (size_t i = 0; i < scripts.size(); ++i) {
      void* value = brp_map_get_(map, scripts[i].c_str(), region);
      if (value == nullptr) return false;
      const char* base = nullptr;
      std::memcpy(&base, value, sizeof base);
      // The text is a copy in the region, not the heap name.
      if (base == names[i].c_str() || names[i] != base) return false;
    }
    return true;
  };

  Region* arena = ovra_sizing_arena_new((scripts.size() + 1024) * 1024);
  auto* header = static_cast<StrMap*>(brp_calloc(arena, 1, sizeof(StrMap)));
  ASSERT_NE(header, nullptr);
  ASSERT_TRUE(fill_script_list(arena, header, &bases));
  EXPECT_TRUE(complete(arena));
  const uint64_t measured = brp_summary_allocation_size(arena);
  std::free(arena);

  int failed = 0;
  for (uint64_t size = 68 + sizeof(StrMap) + 11; size <= measured + measured / 10; ++size) {
    OwnedRegion region(size);
    ASSERT_TRUE(region.ok);
    auto* h = static_cast<StrMap*>(brp_calloc(region.block, 1, sizeof(StrMap)));
    ASSERT_NE(h, nullptr);
    if (!fill_script_list(region.block, h, &bases)) {
      ++failed;
      continue;
    }
    ASSERT_TRUE(complete(region.block)) << "region of " << size << " bytes";
  }
  EXPECT_GT(failed, 0);
  map_deinit_(&bases);
}

// ---- side dump ------------------------------------------------------------------------

// Writes a small valid image file at `path`.
void write_image(const char* path) {
  std::vector<unsigned char> a(512), b(512);
  ASSERT_EQ(brp_malloc_init2(a.data(), a.size()), 0);
  ASSERT_EQ(brp_malloc_init2(b.data(), b.size()), 0);
  for (auto* region : {a.data(), b.data()}) {
    char* text = brp_strdup(region, "payload");
    ASSERT_NE(text, nullptr);
    brp_make_pointers_table(region, 1);
    brp_set_pointer_to_number(region, 0, text);
  }
  ASSERT_EQ(brp_dump_area(a.data(), b.data(), path, kImageKey), 0);
}

TEST_F(MksbinsTest, SideDumpIsMadeWithMode0644WhateverTheUmask) {
  write_image("list.slist");
  const mode_t old = umask(077);
  testing::internal::CaptureStdout();
  mk_side_mmap_dump("list.slist");
  const std::string out = testing::internal::GetCapturedStdout();
  umask(old);
  EXPECT_EQ(out, "Create list.slistdump [list.slistdump.tmp] file... done\n");
  struct stat st {};
  ASSERT_EQ(stat("list.slistdump", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists("list.slistdump.tmp"));
}

TEST_F(MksbinsTest, FailedSideDumpIsReportedAndRemovesTheOlderDump) {
  // Dump names of 4095 characters fit the dump buffer but not their temporary
  // name; longer ones do not fit at all.
  const std::string fits = std::string(4091, 'f');
  const std::string too_long = std::string(4092, 'g');
  const struct {
    const char* name;
    std::string file;
    std::string err;
    std::string out;
  } cases[] = {
      {"not an image", "broken.srule",
       "[0180] Cannot create the mmap dump broken.sruledump, workers will fall back to the plain "
       "file\n",
       "Create broken.sruledump [broken.sruledump.tmp] file... fail\n"},
      {"temporary name too long", fits,
       "[0182] Name too long for a temporary dump of " + fits + "dump\n" +
           "[0180] Cannot create the mmap dump " + fits +
           "dump, workers will fall back to the plain file\n",
       ""},
      {"dump name too long", too_long, "[0179] Name too long for a dump of " + too_long + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool short_name = c.file.size() < 200;
    if (short_name) {
      write(c.file, "not an image");
      write(c.file + "dump", "an older dump");
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mk_side_mmap_dump(c.file.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(out, c.out);
    if (short_name) {
      EXPECT_FALSE(std::filesystem::exists(c.file + "dump"));
      EXPECT_FALSE(std::filesystem::exists(c.file + "dump.tmp"));
    }
  }
}

}  // namespace
