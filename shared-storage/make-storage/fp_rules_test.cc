// Tests of the "fp_rules" reader: counting, the FpIndex it builds (records by
// file name, most recent first), the scope of a file name across rules, the
// process-wide entry list, and check mode on a built and on a restored image,
// with every check failure's exact message.
#include "make-storage/fp_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "containers/rev_set.h"
#include "dumper/image.h"
#include "make-storage/rules.h"
#include "make-storage/stored_expr.h"
#include "support/fixture.h"
#include "support/region.h"
#include "support/values.h"

namespace {

using namespace test_support;

// ---- fixtures ------------------------------------------------------------

// The process-wide entry list is empty before and after every test.
class FpRulesTest : public ScratchDirTest {
 protected:
  // The tests of one run can share a process, so entries left by an earlier test would shift the
  // counts and could win the first-match lookups of the next one.
  void SetUp() override { free_fp_entry_list(); }
  void TearDown() override { free_fp_entry_list(); }
};

// One "fp_rule" with the given "key: value" lines.
std::string fp_rule(const std::vector<std::string>& lines) {
  // The indentation makes the given lines a mapping under "fp_rule": {"filename: a"} becomes "  -
  // fp_rule:" followed by "      filename: a". Values that YAML would read differently must be
  // quoted by the caller.
  std::string s = "  - fp_rule:\n";
  for (const std::string& l : lines) s += "      " + l + "\n";
  return s;
}

// Joins rules made by fp_rule under the section key, keeping their order, which matters because a
// file name can carry over from one rule to the next.
std::string section(const std::vector<std::string>& rules) {
  std::string s = "fp_rules:\n";
  for (const std::string& r : rules) s += r;
  return s;
}

// Returns the patterns in list order, newest first. The marker "<no key>" tells a name missing
// from the set apart from a name whose list is empty, which gives an empty vector.
std::vector<std::string> patterns_of(const FpIndex& index, const char* filename) {
  std::vector<std::string> out;
  int i =
      ovra_rev_ordered_find(&index.keys, filename, static_cast<uint32_t>(std::strlen(filename)));
  if (i < 0) return {"<no key>"};
  for (Rule* rec = index.lists[i].rule; rec != nullptr; rec = rec->next)
    out.push_back(val(rec->pattern));
  return out;
}

// ---- counting and build mode ---------------------------------------------

TEST_F(FpRulesTest, CountsTheKeysThatStartARule) {
  struct Case {
    std::string yaml;
    int32_t count;
  } cases[] = {
      {section({fp_rule({"filename: a"}), fp_rule({"filename: b"}), fp_rule({"fp_id: 3"})}), 3},
      {"rules:\n  - rule:\n      id: 1\n", 0},
      // A key "fp_rule" inside a rule does not start another one.
      {section({fp_rule({"filename: a", "fp_rule: x"})}), 1},
  };
  // The first case counts 3 although its last rule has only an id: rules are counted, not file
  // names. The second has "rule" records only and gives 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(make_fp_list_count(write("rules.yaml", c.yaml).c_str()), c.count);
  }
}

// Three rules share two file names, and the last one puts its id before its name, so the grouping
// must not depend on key order within a rule.
TEST_F(FpRulesTest, BuildGroupsRecordsByFileNameMostRecentFirst) {
  const std::string path =
      write("rules.yaml", section({
                              fp_rule({"filename: wp/admin.php", "detection: first", "fp_id: 1"}),
                              fp_rule({"filename: other.php", "detection: 'x(?<n>y)'", "fp_id: 2"}),
                              fp_rule({"fp_id: 3", "filename: wp/admin.php", "detection: second"}),
                          }));
  TestRegion region;
  FpIndex index{};
  EXPECT_EQ(make_fp_list(path.c_str(), &index, region.get(), kFpBuild), 0);
  // `count` is the number of rules, while the set holds just the two distinct names. The third
  // slot therefore exists but keeps its null head, as checked below.
  EXPECT_EQ(val(index.count), 3);
  EXPECT_EQ(val(index.keys.count), 2u);
  EXPECT_EQ(val(index.keys.region), region.get());
  EXPECT_EQ(patterns_of(index, "wp/admin.php"), (std::vector<std::string>{"second", "first"}));
  EXPECT_EQ(patterns_of(index, "other.php"), (std::vector<std::string>{"x(?<n>y)"}));
  EXPECT_EQ(val(index.lists[2].rule), nullptr);
  // The keys serve suffix lookups of running file paths.
  EXPECT_GE(ovra_rev_ordered_find_partial(&index.keys, "/var/www/wp/admin.php", 21), 0);

  // Two distinct names fill slots 0 and 1, so these two lists hold all three records.
  for (int i = 0; i < 2; ++i) {
    for (Rule* rec = index.lists[i].rule; rec != nullptr; rec = rec->next) {
      SCOPED_TRACE(val(rec->pattern));
      EXPECT_TRUE(region.owns(rec));
      EXPECT_TRUE(region.owns(rec->pattern));
      EXPECT_EQ(val(rec->status), 1);
      EXPECT_TRUE(region.owns(rec->code));
      EXPECT_GT(val(rec->code_size), 0u);
      EXPECT_EQ(val(rec->funcs), nullptr);
      // The id of the rule goes to the heap entry and not to the record, which keeps the zero it
      // was allocated with.
      EXPECT_EQ(val(rec->id), 0);
      // Stored as written, without an anchor.
      EXPECT_NE(val(rec->pattern[0]), '^');
    }
  }
  // The head of this list is "second", so its next record is "first". The sample "first!" shows
  // that text after the match is allowed: only the start is anchored.
  Rule* first = index.lists[ovra_rev_ordered_find(&index.keys, "wp/admin.php", 12)].rule->next;
  EXPECT_EQ(
      exec_stored_sample(first->code, first->code_size, first->study, first->study_size, "first!"),
      1);
}

// A file without the section is valid input: a capacity of zero must neither stop the build with
// [0091] nor leave an entry behind.
TEST_F(FpRulesTest, NoSectionGivesAnEmptyIndex) {
  const std::string path = write("rules.yaml", "rules:\n  - rule:\n      id: 1\n");
  TestRegion region;
  FpIndex index{};
  make_fp_list(path.c_str(), &index, region.get(), kFpBuild);
  EXPECT_EQ(val(index.count), 0);
  EXPECT_EQ(val(index.keys.count), 0u);
  EXPECT_EQ(fp_entry_list(), nullptr);
}

TEST_F(FpRulesTest, FileNameScopeRunsUntilCheckWrong) {
  const std::string path =
      write("rules.yaml",
            section({
                // No file name yet: no record, but the entry keeps the detection.
                fp_rule({"detection: orphan", "fp_id: 1"}),
                fp_rule({"filename: a.php", "detection: first", "check_right: first", "fp_id: 2"}),
                // No "check_wrong" above, so a.php is still current here.
                fp_rule({"detection: inherits", "check_wrong: zzz", "fp_id: 3"}),
                // "check_wrong" ended the scope: this detection stores no record.
                fp_rule({"detection: dropped", "fp_id: 4"}),
                fp_rule({"filename: b.php", "detection: '(broken'", "fp_id: 5"}),
            }));
  TestRegion region;
  FpIndex index{};
  make_fp_list(path.c_str(), &index, region.get(), kFpBuild);
  EXPECT_EQ(val(index.count), 5);
  // "inherits" comes from a rule without a file name of its own. It lands under a.php because the
  // rule before it had no "check_wrong", and it stands first as the newer record.
  EXPECT_EQ(patterns_of(index, "a.php"), (std::vector<std::string>{"inherits", "first"}));
  EXPECT_EQ(patterns_of(index, "b.php"), (std::vector<std::string>{"(broken"}));
  Rule* broken = index.lists[ovra_rev_ordered_find(&index.keys, "b.php", 5)].rule;
  // The unclosed parenthesis cannot compile, yet the build goes on and keeps the record with its
  // text, marked by status -1.
  EXPECT_EQ(val(broken->status), -1);
  EXPECT_EQ(val(broken->code), nullptr);

  struct Expected {
    int32_t id;
    const char* filename;
    // Entry 3 has no file name although its record went under a.php: an inherited name affects the
    // index only, and an entry gets a name only from a value read as "filename" in its own rule.
    const char* detection;
  } expected[] = {{1, nullptr, "orphan"},
                  {2, "a.php", "first"},
                  {3, nullptr, "inherits"},
                  {4, nullptr, "dropped"},
                  {5, "b.php", "(broken"}};
  const FpEntry* e = fp_entry_list();
  for (const Expected& x : expected) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(val(e->fp_id), x.id);
    // Null is replaced by a visible marker on both sides, since a std::string cannot be built from
    // a null pointer.
    EXPECT_EQ(e->filename == nullptr ? "<null>" : e->filename,
              std::string(x.filename == nullptr ? "<null>" : x.filename));
    EXPECT_STREQ(e->detection, x.detection);
    e = e->next;
  }
  // The list ends after five entries, so the rules that stored no record were still appended, and
  // none was appended twice.
  EXPECT_EQ(e, nullptr);
}

// The key code outlives a rule, as the current file name does: a rule given
// as a plain scalar takes the last key of the rule before. Both scans agree,
// so the detection after it lands under that name.
TEST_F(FpRulesTest, ScalarRuleValueTakesThePreviousKey) {
  // "filename" has to be the last key of the first rule: the plain value b.php is then taken as a
  // file name. With "fp_id" last, it would be read as an id instead.
  const std::string path = write("rules.yaml", "fp_rules:\n"
                                               "  - fp_rule:\n      fp_id: 1\n      filename: a.php\n"
                                               "  - fp_rule: b.php\n"
                                               "  - fp_rule:\n      detection: x\n      fp_id: 3\n");
  TestRegion region;
  FpIndex index{};
  make_fp_list(path.c_str(), &index, region.get(), kFpBuild);
  // This also shows that the key pass saw b.php as a name. Had it not, the detection would have
  // ended the build with [0100].
  EXPECT_EQ(patterns_of(index, "b.php"), (std::vector<std::string>{"x"}));
  // The name a.php is in the set but has no record, hence an empty vector and not "<no key>".
  EXPECT_EQ(patterns_of(index, "a.php"), (std::vector<std::string>{}));
  // The rule given as a plain value still starts a record and so gets an entry of its own, which
  // holds the name.
  const FpEntry* second = fp_entry_list()->next;
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->filename, "b.php");
}

TEST_F(FpRulesTest, EntryListOnlyGrowsAndLookupsTakeTheFirstEntry) {
  const std::string one =
      write("one.yaml", section({fp_rule({"filename: a.php", "detection: one", "fp_id: 7"})}));
  const std::string two =
      write("two.yaml", section({fp_rule({"filename: z.php", "detection: two", "fp_id: 7"})}));
  TestRegion region;
  FpIndex index1{}, index2{}, index3{};
  make_fp_list(one.c_str(), &index1, region.get(), kFpBuild);
  make_fp_list(two.c_str(), &index2, region.get(), kFpBuild);
  make_fp_list(one.c_str(), &index3, region.get(), kFpBuild);
  int n = 0;
  for (const FpEntry* e = fp_entry_list(); e != nullptr; e = e->next) ++n;
  EXPECT_EQ(n, 3);
  ASSERT_NE(find_fp_entry(7), nullptr);
  EXPECT_STREQ(find_fp_entry(7)->detection, "one");
  EXPECT_EQ(find_fp_entry(8), nullptr);
}

TEST_F(FpRulesTest, UnreadableFileEndsTheProcess) {
  const std::string missing = (dir_ / "absent.yaml").string();
  FpIndex index{};
  EXPECT_EXIT(make_fp_list_count(missing.c_str()), ::testing::ExitedWithCode(255),
              "^\\[0087\\] Failed to open file!\n$");
  // Check mode skips the key preparation, so the failure comes from the reader's own open, with
  // [0093]. Build mode would already die with [0087] while counting. Neither the index nor the
  // null region is touched before that.
  EXPECT_EXIT(make_fp_list(missing.c_str(), &index, nullptr, kFpCheck),
              ::testing::ExitedWithCode(255), "^\\[0093\\] Failed to open file!\n$");
}

// ---- check mode ------------------------------------------------------------

const std::vector<std::string> kGoodRules = {
    fp_rule({"filename: a.php", "detection: 'b+c'", "check_right: bbcd", "check_wrong: abbc",
             "fp_id: 1"}),
    // "check_wrong" and "check_right" without a current file name do nothing.
    fp_rule({"check_wrong: anything", "check_right: anything", "fp_id: 2"}),
    fp_rule({"filename: a.php", "detection: 'x[0-9]+'", "check_right: x12", "fp_id: 3"}),
    fp_rule({"detection: 'b+c'", "check_right: bc", "fp_id: 4"}),
};

TEST_F(FpRulesTest, CheckModeAcceptsTheFileItWasBuiltFrom) {
  const std::string path = write("rules.yaml", section(kGoodRules));
  TestRegion region;
  FpIndex index{};
  make_fp_list(path.c_str(), &index, region.get(), kFpBuild);
  // A null region will do because check mode allocates nothing there. The samples trace as
  // follows: "bbcd" matches `b+c` at its start, "abbc" does not, and the last rule still runs
  // under a.php, inherited from the rule before it.
  EXPECT_EQ(make_fp_list(path.c_str(), &index, nullptr, kFpCheck), 0);
}

TEST_F(FpRulesTest, CheckModeOnARestoredImage) {
  const std::string path = write("rules.yaml", section(kGoodRules));
  const uint64_t size = 1 << 16;
  TestRegion a(size), b(size);
  // Both regions get the same size and go through the same steps, as brp_dump_area is given the
  // pair to make one image. A step added for one must be added for the other.
  for (Region* r : {a.get(), b.get()}) {
    // The index itself lives in the region here, unlike in the other tests, because it has to
    // travel in the image. It is registered as pointer 0, the number it is fetched by after the
    // restore.
    FpIndex* index = static_cast<FpIndex*>(brp_calloc(r, 1, sizeof(FpIndex)));
    make_fp_list(path.c_str(), index, r, kFpBuild);
    ASSERT_EQ(brp_make_pointers_table(r, 1), 0);
    brp_set_pointer_to_number(r, 0, index);
  }
  const std::string image = (dir_ / ".rules.raw").string();
  ASSERT_EQ(brp_dump_area(a.get(), b.get(), image.c_str(), kImageKey), 0);
  void* restored = brp_restore_dump(image.c_str(), kImageKey);
  ASSERT_NE(restored, nullptr);
  FpIndex* index = static_cast<FpIndex*>(brp_get_pointer_with_number(restored, 0));
  ASSERT_NE(index, nullptr);
  // The records are now read from the restored copy, so this covers the lists, the pattern texts
  // and the compiled code after a dump and a restore.
  EXPECT_EQ(make_fp_list(path.c_str(), index, nullptr, kFpCheck), 0);

  // The pattern is the same as in the image, so its record is found. What fails is the sample:
  // "x1" is listed as one that must not match, but `x[0-9]+` matches it.
  const std::string changed =
      write("changed.yaml", section({fp_rule({"filename: a.php", "detection: 'x[0-9]+'",
                                              "check_wrong: x1", "fp_id: 3"})}));
  // The message contains brackets and a plus sign, which have to be escaped because EXPECT_EXIT
  // takes a regular expression.
  EXPECT_EXIT(make_fp_list(changed.c_str(), index, nullptr, kFpCheck),
              ::testing::ExitedWithCode(255),
              regex_escape("[0108] Something wrong with yaml generator check. Can't find info for "
                           "(wrong) x[0-9]+:        x1\n"));
  // The process that died was a child, so the restored image still belongs to this one and is
  // freed here.
  std::free(restored);
}

// Separate rule sets are needed because some failures cannot arise from one file: a detection that
// was built is also found again.
struct CheckFailure {
  std::vector<std::string> built;    // the image is built from these rules
  std::vector<std::string> checked;  // and checked against these
  const char* message;
};

// The first three cases change the name or the detection between build and check. The others use
// the same rules twice and fail on the sample: no detection read yet, a match or a miss against
// expectation, or a pattern that did not compile.
TEST_F(FpRulesTest, CheckModeFailures) {
  const std::string bc = "detection: 'b+c'";
  // The parenthesis is left open so that compiling fails and the record gets a negative status,
  // which [0106] and [0109] report.
  const std::string bad = "detection: '(bad'";
  const CheckFailure cases[] = {
      {{fp_rule({"filename: a.php", "detection: x"})},
       {fp_rule({"filename: b.php", "detection: x"})},
       "[0097] Something wrong with yaml generator check. Can't find info for b.php\n"},
      {{fp_rule({"filename: a.php", "fp_id: 1"})},
       {fp_rule({"filename: a.php", "detection: x"})},
       "[0098] Something wrong with yaml generator check. Can't find info for a.php. Empty list\n"},
      {{fp_rule({"filename: a.php", "detection: x"})},
       {fp_rule({"filename: a.php", "detection: y"})},
       "[0099] Something wrong with yaml generator check. Can't find info for a.php. Rule y\n"},
      {{fp_rule({"filename: a.php", "check_right: sample"})},
       {fp_rule({"filename: a.php", "check_right: sample"})},
       "[0104] Something wrong with yaml generator check. Can't find info for a.php:      "
       "sample\n"},
      // Execution is anchored: a sample that matches only in the middle fails.
      {{fp_rule({"filename: a.php", bc, "check_right: abbc"})},
       {fp_rule({"filename: a.php", bc, "check_right: abbc"})},
       "[0105] Something wrong with yaml generator check. Can't find info for b+c:        abbc\n"},
      {{fp_rule({"filename: a.php", bad, "check_right: x"})},
       {fp_rule({"filename: a.php", bad, "check_right: x"})},
       "[0106] Something wrong with yaml generator check. Can't find info for (bad:        x\n"},
      {{fp_rule({"filename: a.php", "check_wrong: sample"})},
       {fp_rule({"filename: a.php", "check_wrong: sample"})},
       "[0107] Something wrong with yaml generator check. Can't find info for (right) a.php:       "
       "sample\n"},
      {{fp_rule({"filename: a.php", bc, "check_wrong: bbcx"})},
       {fp_rule({"filename: a.php", bc, "check_wrong: bbcx"})},
       "[0108] Something wrong with yaml generator check. Can't find info for (wrong) b+c:        "
       "bbcx\n"},
      {{fp_rule({"filename: a.php", bad, "check_wrong: x"})},
       {fp_rule({"filename: a.php", bad, "check_wrong: x"})},
       "[0109] Something wrong with yaml generator check. Can't find info for (wrong) (bad:        "
       "x\n"},
  };
  for (const CheckFailure& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string built = write("built.yaml", section(c.built));
    const std::string checked = write("checked.yaml", section(c.checked));
    // Build and check both run inside the child, so the entries they append never reach this
    // process. Comparing the message, and not just the status, proves that the intended check
    // failed, as every failure exits with 255.
    EXPECT_EXIT(
        {
          TestRegion region;
          FpIndex index{};
          make_fp_list(built.c_str(), &index, region.get(), kFpBuild);
          make_fp_list(checked.c_str(), &index, nullptr, kFpCheck);
        },
        ::testing::ExitedWithCode(255), regex_escape(c.message));
  }
}

}  // namespace
