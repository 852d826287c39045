// The whole source pipeline on the bundled example rules: two builds in two
// buffers differ only at address slots (what makes the image writer sound),
// and the read-back verification notices a single changed stored value.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "make-storage/root.h"
#include "support/fixture.h"
#include "make-storage/verify.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

// Runs in a scratch copy of examples/rules, the current directory of every
// reader.
class PipelineTest : public ScratchDirTest {
 protected:
  PipelineTest() : ScratchDirTest(Cwd::kEnter) {}
  void SetUp() override { fs::copy(fs::path(EXAMPLE_RULES), dir_, fs::copy_options::recursive); }

  // One build of the sources in a zero-filled buffer of `size` bytes.
  static std::vector<unsigned char> build(size_t size) {
    std::vector<unsigned char> buffer(size, 0);
    EXPECT_EQ(brp_malloc_init2(buffer.data(), size), 0);
    EXPECT_NE(build_storage(buffer.data()), nullptr);
    return buffer;
  }

  // The measured image size, as mkbin computes it.
  static size_t measured_size() {
    Region* arena = ovra_sizing_arena_new(0x1400000);
    EXPECT_NE(build_storage(arena), nullptr);
    const uint64_t s = brp_summary_allocation_size(arena);
    std::free(arena);
    return s + s / 10;
  }

  // Writes two builds as an image and restores it into a fresh heap block.
  void* restored_image() {
    const size_t size = measured_size();
    std::vector<unsigned char> a = build(size), b = build(size);
    EXPECT_EQ(brp_dump_area(a.data(), b.data(), "image.rules", kImageKey), 0);
    return brp_restore_dump("image.rules", kImageKey);
  }
};

uint64_t slot_value(const std::vector<unsigned char>& buffer, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, buffer.data() + at, 8);
  return v;
}

TEST_F(PipelineTest, TwoBuildsDifferOnlyAtAddressSlotsWithTheSameTarget) {
  const size_t size = measured_size();
  const std::vector<unsigned char> a = build(size), b = build(size);
  const uint64_t base_a = reinterpret_cast<uint64_t>(a.data());
  const uint64_t base_b = reinterpret_cast<uint64_t>(b.data());
  size_t slots = 0;
  for (size_t i = 0; i < size;) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    // The differing byte belongs to an 8-byte address slot that starts at
    // most 7 bytes before it; both builds point at the same offset of their
    // own buffer there.
    bool explained = false;
    for (size_t back = 0; back < 8 && back <= i && !explained; ++back) {
      const size_t at = i - back;
      if (at + 8 > size) continue;
      const uint64_t va = slot_value(a, at), vb = slot_value(b, at);
      if (va >= base_a && va < base_a + size && vb >= base_b && vb < base_b + size &&
          va - base_a == vb - base_b) {
        explained = true;
        ++slots;
        i = at + 8;
      }
    }
    ASSERT_TRUE(explained) << "byte " << i << " differs but is no address slot";
  }
  EXPECT_GT(slots, 100u) << "the example rules hold many linked records";
  EXPECT_EQ(brp_get_free(const_cast<unsigned char*>(a.data())), brp_get_free(const_cast<unsigned char*>(b.data())));
}

TEST_F(PipelineTest, RestoredImagePassesTheFullTest) {
  void* image = restored_image();
  ASSERT_NE(image, nullptr);
  test_restore_data(image, image);  // returns only when everything matches
  test_restore_data(image, nullptr);
  std::free(image);
}

// Without the full test (the dump test) the YAML sections are not compared,
// but the lists, the three hooked functions, the rules and the groups are.
TEST_F(PipelineTest, TestWithoutTheFullPartStillChecksRulesAndHookedFunctions) {
  void* image = restored_image();
  ASSERT_NE(image, nullptr);
  auto* root = static_cast<GlobalData*>(brp_get_pointer_with_number(image, 0));
  char* letter = static_cast<char*>(brp_map_get_(&root->hooked_funcs, "system", image));
  ASSERT_NE(letter, nullptr);
  letter[0] ^= 0x01;  // only the "preffix" check would see it
  EXPECT_EXIT(
      {
        test_restore_data(image, nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(test_restore_data(image, image), testing::ExitedWithCode(255),
              "^\\[0141\\] Something wrong in STRING PREPARE\n");
  root->rules->description[0] ^= 0x20;
  EXPECT_EXIT(test_restore_data(image, nullptr), testing::ExitedWithCode(255),
              "^\\[0033\\] Something wrong with yaml paser. Can't find ");
  std::free(image);
}

// Changes one stored value of a restored image; the full test must stop with
// the message that names it.
TEST_F(PipelineTest, ChangedStoredValuesAreCaught) {
  struct Case {
    const char* what;
    void (*change)(GlobalData* root, Region* image);
    const char* message;  // regular expression for the death message
  };
  const Case cases[] = {
      {"a description", [](GlobalData* root, Region*) { root->rules->description[0] ^= 0x20; },
       "^\\[0033\\] Something wrong with yaml paser. Can't find "},
      {"a detection pattern", [](GlobalData* root, Region*) { root->rules->pattern[1] ^= 0x01; },
       "^\\[0035\\] Something wrong with yaml paser. Can't find "},
      {"an action",
       [](GlobalData* root, Region*) { root->rules->action = root->rules->action == 4 ? 1 : 4; },
       "Incorrect action"},
      {"a level", [](GlobalData* root, Region*) { root->rules->level += 1; },
       "^\\[0053\\] Something wrong with yaml paser. Can't find "},
      {"a group id of a rule", [](GlobalData* root, Region*) { root->rules->group_id += 1000; },
       "^\\[0057\\] Something wrong with yaml paser. Can't find "},
      {"a group name", [](GlobalData* root, Region*) { root->rule_groups->group_name[0] ^= 0x20; },
       "^\\[0079\\] Something wrong with yaml paser. Can't find "},
      {"the signature", [](GlobalData* root, Region*) { root->signs += 1; },
       "^\\[0190\\] Something wrong in signs\n"},
      {"a black URL",
       [](GlobalData* root, Region* image) {
         // Rename one key of the map in place: the list entry is then missing.
         StrMapIter it = brp_map_iter_();
         char* key = const_cast<char*>(brp_map_next_(&root->black_urls, &it, image));
         key[0] ^= 0x20;
       },
       "^\\[0132\\] Something wrong on finding of .*filename: 'black_urls_list'\n"},
      {"an exclude-files entry",
       [](GlobalData* root, Region*) {
         char* text = nullptr;
         std::memcpy(&text, root->exclude_files.items, sizeof text);
         text[0] ^= 0x20;
       },
       "^\\[0130\\] Something wrong on finding of "},
      {"an rce pattern", [](GlobalData* root, Region*) { root->rce_patterns->pattern[0] ^= 0x20; },
       "^\\[0139\\] Something wrong on rce checking "},
      {"a hook code letter",
       [](GlobalData* root, Region* image) {
         static_cast<char*>(brp_map_get_(&root->hooked_funcs, "system", image))[0] ^= 0x01;
       },
       "^\\[0141\\] Something wrong in STRING PREPARE\n"},
      {"a danger mark",
       [](GlobalData* root, Region* image) {
         static_cast<char*>(brp_map_get_(&root->hooked_funcs, "system", image))[1] = 's';
       },
       "^\\[0143\\] Something wrong in STRING DANGER PREPARE\n"},
      {"a server variable name",
       [](GlobalData* root, Region*) {
         // Slots are unaligned: read them as bytes.
         auto* slots = reinterpret_cast<unsigned char*>(root) + offsetof(GlobalData, env_names);
         for (int i = 0; i < 256; ++i) {
           char* name = nullptr;
           std::memcpy(&name, slots + 8 * i, sizeof name);
           if (name != nullptr) {
             name[0] ^= 0x20;
             break;
           }
         }
       },
       "^\\[0121\\] Something wrong on env table test wrong value "},
      {"a letter's group name",
       [](GlobalData* root, Region* image) {
         static_cast<char*>(brp_map_get_(&root->groups, "e", image))[0] = 'X';
       },
       "^\\[0142\\] Something wrong in STRING PREPARE\nArray --"},
      {"a writelogger",
       [](GlobalData* root, Region* image) {
         StrMapIter it = brp_map_iter_();
         const_cast<char*>(brp_map_next_(&root->writeloggers, &it, image))[0] ^= 0x20;
       },
       "^\\[0144\\] Something wrong in WRITELOGGERS PREPARE\nArray --.*-- --> --1--\n"},
      {"a black URL probe that answers",
       [](GlobalData* root, Region* image) {
         StrMapIter it = brp_map_iter_();
         const std::string probe =
             std::string(brp_map_next_(&root->black_urls, &it, image)) + "1______1";
         const int32_t one = 1;
         ASSERT_EQ(brp_map_set_(&root->black_urls, probe.c_str(), &one, sizeof one, image), 0);
       },
       "^\\[0133\\] Something wrong on finding of .*1______1\\(should be absent\\), filename: "
       "'black_urls_list'\n"},
      {"a rule linked into a group of another id",
       [](GlobalData* root, Region* image) {
         RuleGroup* first = root->rule_groups;
         Rule* other = root->rules;
         while (other != nullptr && other->group_id == first->group_id) other = other->next;
         ASSERT_NE(other, nullptr);
         auto* cell = static_cast<RuleGroupCell*>(brp_calloc(image, 1, sizeof(RuleGroupCell)));
         ASSERT_NE(cell, nullptr);
         cell->rule = other;
         cell->next = first->rules;
         first->rules = cell;
       },
       "^\\[0128\\] Something wrong in rule id [0-9]+ and group\\. Should be in [0-9]+ but it is "
       "in 1\n"},
      {"rules left out of every group",
       [](GlobalData* root, Region*) {
         for (RuleGroup* g = root->rule_groups; g != nullptr; g = g->next) g->rules = nullptr;
       },
       "^\\[0129\\] Something wrong in rule id [0-9]+ and group [0-9]+ does not exists\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* image = restored_image();
    ASSERT_NE(image, nullptr);
    auto* root = static_cast<GlobalData*>(brp_get_pointer_with_number(image, 0));
    c.change(root, image);
    EXPECT_EXIT(test_restore_data(image, image), testing::ExitedWithCode(255), c.message);
    std::free(image);
  }
}

}  // namespace
