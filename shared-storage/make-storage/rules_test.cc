// Tests of the "rules" section reader: the value handling of every key as
// tables of small rules files, the rule's own false-positive index, danger-file
// sets, the per-script mode, copy_rule's region copies (every address inside
// the region), stored expressions (anchored samples, zero padding) and two
// builds that differ only in their address slots.
#include "make-storage/rules.h"

#include <gtest/gtest.h>
#include <pcre.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "make-storage/fp_rules.h"
#include "make-storage/groups.h"
#include "make-storage/stored_expr.h"
#include "support/fixture.h"
#include "support/region.h"
#include "support/values.h"

namespace {

using namespace test_support;

// ---- fixtures ------------------------------------------------------------

// The scratch directory is also the current directory while the test runs,
// because "danger_files" opens its lists relative to it; the process-wide
// fp entry list is empty before and after every test.
class RulesTest : public ScratchDirTest {
 protected:
  RulesTest() : ScratchDirTest(Cwd::kEnter) {}
  // make_fp_list() appends to the process-wide list, so ids left by one test would still resolve
  // in the next and hide a [0020] or [0019] error.
  void SetUp() override { free_fp_entry_list(); }
  void TearDown() override { free_fp_entry_list(); }
};

// A rules file with one rule whose body is the given "key: value" lines.
std::string one_rule(const std::vector<std::string>& lines) {
  // The six spaces put each line under "rule:". The text ends inside the section, so a test can
  // append "  - rule:" to add another rule.
  std::string s = "rules:\n  - rule:\n";
  for (const std::string& l : lines) s += "      " + l + "\n";
  return s;
}

// Lets a null text be compared and printed like any other value, while staying distinct from an
// empty text.
std::string text_or_null(const char* p) { return p == nullptr ? "<null>" : p; }

// Returns the texts in the set's own order. Each is stored back to front, so "c99.php" lies in
// memory as "php.99c" and is turned round here.
std::vector<std::string> set_texts(const RevOrderedSet& set) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.count; ++i) {
    char* t;
    // Copies the pointer out of slot i by its byte offset, which makes no assumption about the
    // declared type or alignment of `items`.
    std::memcpy(&t, reinterpret_cast<const unsigned char*>(set.items) + i * sizeof(char*),
                sizeof t);
    std::string s(t);
    out.emplace_back(s.rbegin(), s.rend());
  }
  return out;
}

// Uses the region variants of the iterator, as the map lives in a region. A std::set is returned
// so that tests do not depend on the map's own order.
std::set<std::string> map_keys(StrMap* map, Region* region) {
  std::set<std::string> keys;
  StrMapIter it = brp_map_iter_();
  while (const char* k = brp_map_next_(map, &it, region)) keys.insert(k);
  return keys;
}

int32_t map_int(StrMap* map, const char* key, Region* region) {
  void* v = brp_map_get_(map, key, region);
  // A value that these tests do not store, so a missing key cannot pass for the expected 1.
  if (v == nullptr) return -999;
  int32_t x;
  std::memcpy(&x, v, sizeof x);
  return x;
}

// Ids 1 and 2 share a file name and id 3 has its own, so one list can show records that share a
// key and records with separate keys. The pattern of id 3 has group names of unequal length, which
// matters for the padding in PCRE's name table.
const char kFpSection[] =
    "fp_rules:\n"
    "  - fp_rule:\n"
    "      filename: wp-admin/admin.php\n"
    "      detection: eval\\(base64\n"
    "      fp_id: 1\n"
    "  - fp_rule:\n"
    "      filename: wp-admin/admin.php\n"
    "      detection: system\\(\n"
    "      fp_id: 2\n"
    "  - fp_rule:\n"
    "      filename: other.php\n"
    "      detection: '(?<a>x)(?<longer_name>y)'\n"
    "      fp_id: 3\n";

// ---- detection -------------------------------------------------------------

struct DetectionCase {
  const char* value;
  // Expected kind, which also tells which of the following fields the value should have filled.
  int32_t kind;
  const char* pattern;  // null: no pattern stored
  // 1 for a compiled pattern, -1 for one that PCRE rejected, 0 when nothing was compiled.
  int32_t status;
  const char* string;
  char ch;
  const char* matching;  // a sample the stored expression matches, or null
};

// Runs one small rules file per row through the reader and looks at the region copy, so both
// apply_detection() and copy_rule() are covered.
TEST_F(RulesTest, DetectionPrefixesSelectKindAndAnchor) {
  // The rows pair each regex form with and without a leading '^': the stored pattern has exactly
  // one anchor either way. The unclosed group shows that a rejected pattern is kept as text with
  // status -1.
  const DetectionCase cases[] = {
      {"r:eval\\(", kDetectionRegex, "^eval\\(", 1, nullptr, 0, "eval("},
      {"'r:^eval'", kDetectionRegex, "^eval", 1, nullptr, 0, "eval"},
      {"eval\\(", kDetectionRegex, "^eval\\(", 1, nullptr, 0, "eval(x"},
      {"'^eval'", kDetectionRegex, "^eval", 1, nullptr, 0, "eval"},
      {"s:base64_decode", kDetectionString, nullptr, 0, "base64_decode", 0, nullptr},
      {"c:$", kDetectionChar, nullptr, 0, nullptr, '$', nullptr},
      {"'r:(unclosed'", kDetectionRegex, "^(unclosed", -1, nullptr, 0, nullptr},
  };
  for (const DetectionCase& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string path =
        write("rules.yaml", one_rule({"id: 5", std::string("detection: ") + c.value}));
    // A new region per row makes the ownership test below refer to this row's copy alone.
    TestRegion region;
    Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(val(r->detection_kind), c.kind);
    EXPECT_EQ(text_or_null(r->pattern), text_or_null(c.pattern));
    EXPECT_EQ(val(r->status), c.status);
    EXPECT_EQ(text_or_null(r->detection_string), text_or_null(c.string));
    // Without a string the length has to be 0, which also shows that the regex and character forms
    // leave the field alone.
    EXPECT_EQ(val(r->detection_string_len), c.string == nullptr ? 0u : std::strlen(c.string));
    EXPECT_EQ(val(r->detection_char), c.ch);
    // Code is expected exactly when the status is 1; in the other rows neither a block nor a size
    // may be left behind.
    if (c.status == 1) {
      ASSERT_NE(val(r->code), nullptr);
      EXPECT_TRUE(region.owns(r->code));
      EXPECT_GT(val(r->code_size), 0u);
      // PCRE returns the number of captured pairs for a match, so 1 is the least value that proves
      // one.
      EXPECT_GE(exec_stored_sample(r->code, r->code_size, r->study, r->study_size, c.matching), 1);
    } else {
      EXPECT_EQ(val(r->code), nullptr);
      EXPECT_EQ(val(r->code_size), 0u);
      EXPECT_EQ(val(r->study), nullptr);
    }
    // The file holds one rule, so its copy also has to end the list.
    EXPECT_EQ(val(r->next), nullptr);
  }
}

// ---- scalar keys -----------------------------------------------------------

struct ScalarCase {
  // Lines added after "id: 1". A key may occur twice, which is how the rows show what a later
  // value does to an earlier one.
  std::vector<std::string> lines;
  // 4 is what new_heap_rule() presets, so it marks rows with no action or with one that is not
  // recognised.
  int32_t action;
  int32_t no_fp_check;
  int32_t check_block;
  uint32_t target;
};

// Each row states all four results, so a key that disturbs a field it should not touch fails as
// well.
TEST_F(RulesTest, ActionCheckFpCheckBlockAndTargetValues) {
  // "kill" in lower case gives the default 4, so action names are case-sensitive. For targets,
  // fpa_negative is 2, two other names together make 12 and all four make 15, so they are combined
  // as bits; blanks around a name and unknown names are ignored.
  const ScalarCase cases[] = {
      {{"action: LOG"}, 0, 0, 0, 0},
      {{"action: BLOCK"}, 1, 0, 0, 0},
      {{"action: KILL"}, 2, 0, 0, 0},
      {{"action: BLOCK_AND_LOG"}, 0, 0, 0, 0},
      {{"action: kill"}, 4, 0, 0, 0},
      {{}, 4, 0, 0, 0},
      {{"check_fp: 0"}, 4, 1, 0, 0},
      {{"check_fp: no"}, 4, 1, 0, 0},
      {{"check_fp: 'false'"}, 4, 1, 0, 0},
      {{"check_fp: 'yes'"}, 4, 1, 0, 0},
      {{"check_fp: 'true'"}, 4, 1, 0, 0},
      {{"check_fp: 1"}, 4, 0, 0, 0},
      {{"check_block: 'yes'"}, 4, 0, 1, 0},
      {{"check_block: 'true'"}, 4, 0, 1, 0},
      {{"check_block: 'yes'", "check_block: 'no'"}, 4, 0, 0, 0},
      {{"check_block: 'yes'", "check_block: 0"}, 4, 0, 0, 0},
      {{"check_block: 'yes'", "check_block: 3"}, 4, 0, 1, 0},
      {{"check_block_excl: 'true'"}, 4, 0, 2, 0},
      {{"check_block_excl: 'true'", "check_block: 7"}, 4, 0, 2, 0},
      {{"check_block_excl: 'no'"}, 4, 0, 0, 0},
      {{"target: fpa_negative, unknown_word"}, 4, 0, 0, 2},
      {{"target: ' before_execution_negative ,fpa_negative_only'"}, 4, 0, 0, 12},
      {{"target: fpa_notblock_postitive_script_negative,fpa_negative,fpa_negative_only,"
        "before_execution_negative"},
       4,
       0,
       0,
       15},
      {{"target: fpa_negative", "target: nothing"}, 4, 0, 0, 0},
  };
  for (const ScalarCase& c : cases) {
    std::vector<std::string> lines = {"id: 1"};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    // The trace prints the whole generated file, since several rows differ only in a repeated key.
    SCOPED_TRACE(one_rule(lines));
    const std::string path = write("rules.yaml", one_rule(lines));
    TestRegion region;
    Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(val(r->action), c.action);
    EXPECT_EQ(val(r->no_fp_check), c.no_fp_check);
    EXPECT_EQ(val(r->check_block), c.check_block);
    EXPECT_EQ(val(r->target), c.target);
  }
}

// Mixes stored keys with ones that have no effect: "check_right", "check_wrong" and an unknown key
// have to leave the rule as it is.
TEST_F(RulesTest, TextsAndIntegersAreStored) {
  const std::string path = write("rules.yaml", one_rule({
                                                   "id: 1234abc",
                                                   "description: 'Eval of decoded input'",
                                                   "check_ext: .php,.inc",
                                                   "level: 3",
                                                   "check_mail: -2",
                                                   "group_id: 17",
                                                   "check_right: eval(",
                                                   "check_wrong: evil",
                                                   "unknown_key: 99",
                                               }));
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  ASSERT_NE(r, nullptr);
  // Conversion stops at the first character that is not a digit, so "1234abc" gives 1234.
  EXPECT_EQ(val(r->id), 1234);
  EXPECT_EQ(text_or_null(r->description), "Eval of decoded input");
  EXPECT_EQ(text_or_null(r->check_ext), ".php,.inc");
  EXPECT_EQ(val(r->check_ext_len), 9u);
  EXPECT_EQ(val(r->level), 3);
  EXPECT_EQ(val(r->check_mail), -2);
  EXPECT_EQ(val(r->group_id), 17);
  // Without a "detection" key nothing is compiled: the pattern is null and the status is 0, not
  // -1.
  EXPECT_EQ(val(r->pattern), nullptr);
  EXPECT_EQ(val(r->status), 0);
  EXPECT_EQ(val(r->has_funcs), 0);
  // A detector copy has a map even if no function is named. The map is there with zero nodes, and
  // has_funcs carries the answer.
  ASSERT_NE(val(r->funcs), nullptr);
  EXPECT_EQ(val(r->funcs->nnodes), 0u);
  EXPECT_EQ(val(r->has_danger_files), 0);
  EXPECT_EQ(val(r->fp.count), 0);
  EXPECT_EQ(val(r->fp.lists), nullptr);
}

// 4294967295 is 2^32 - 1. Its low 32 bits are all ones, which is -1 as a signed number.
TEST_F(RulesTest, IdIsASigned32BitConversion) {
  const std::string path = write("rules.yaml", one_rule({"id: 4294967295"}));
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(val(r->id), -1);
}

// ---- matchers ----------------------------------------------------------------

struct MatcherCase {
  const char* value;
  // kMatchNone marks values that the reader ignores because they are shorter than three characters
  // or have no colon in second place.
  int32_t kind;
  const char* text;
  int32_t status;
};

// Puts the same values through the three RuleRe keys and "script_ext", whose code is separate but
// has to follow the same format.
TEST_F(RulesTest, PrecheckMatchersAndScriptExt) {
  // "x:abc" shows that a letter other than 'r' means plain text. "(bad" keeps its text with status
  // -1, while "r:" has two characters and stores nothing.
  const MatcherCase cases[] = {
      {"'r:ab+c'", kMatchRegex, "ab+c", 1},  {"'r:(bad'", kMatchRegex, "(bad", -1},
      {"s:needle", kMatchText, "needle", 0}, {"x:abc", kMatchText, "abc", 0},
      {"'r:'", kMatchNone, nullptr, 0},      {"rxabc", kMatchNone, nullptr, 0},
      {"ab", kMatchNone, nullptr, 0},
  };
  const char* keys[] = {"check_buf", "file_op_name", "file_op_content", "script_ext"};
  for (const char* key : keys) {
    for (const MatcherCase& c : cases) {
      SCOPED_TRACE(std::string(key) + ": " + c.value);
      const std::string path =
          write("rules.yaml", one_rule({"id: 1", std::string(key) + ": " + c.value}));
      TestRegion region;
      Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
      ASSERT_NE(r, nullptr);
      // The two layouts are read into common locals first, so that one set of expectations serves
      // all four keys.
      int32_t kind, status;
      const char* text;
      uint64_t len;
      const void* code;
      uint64_t code_size;
      const void* study;
      uint64_t study_size;
      // "script_ext" keeps its parts directly in the rule, so it cannot be read through a RuleRe.
      if (std::strcmp(key, "script_ext") == 0) {
        kind = r->script_ext_kind;
        text = r->script_ext;
        len = r->script_ext_len;
        status = r->script_ext_status;
        code = r->script_ext_code;
        code_size = r->script_ext_code_size;
        study = r->script_ext_study;
        study_size = r->script_ext_study_size;
      } else {
        // Binds to the part inside the region rule and copies nothing, so the addresses tested
        // below are the stored ones.
        const RuleRe& re = std::strcmp(key, "check_buf") == 0      ? r->check_buf
                           : std::strcmp(key, "file_op_name") == 0 ? r->file_op_name
                                                                   : r->file_op_content;
        kind = re.kind;
        text = re.text;
        // This length is a 32-bit signed field in RuleRe but wider in the rule, so it is converted
        // for the shared comparison.
        len = static_cast<uint64_t>(re.len);
        status = re.status;
        code = re.code;
        code_size = re.code_size;
        study = re.study;
        study_size = re.study_size;
      }
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(text_or_null(text), text_or_null(c.text));
      EXPECT_EQ(len, c.text == nullptr ? 0u : std::strlen(c.text));
      EXPECT_EQ(status, c.status);
      // Both directions count: a compiled value needs a block, and a failed or plain one may not
      // have any.
      EXPECT_EQ(code != nullptr, c.status == 1);
      if (c.status == 1) {
        // No anchor is added: "ab+c" must match inside the subject only when
        // it begins there (the sample run is anchored), and "abbc" does.
        EXPECT_GE(exec_stored_sample(code, code_size, study, study_size, "abbcx"), 1);
        // "xabbc" contains a match, but at offset 1, and the anchored run accepts one at offset 0
        // only.
        EXPECT_LT(exec_stored_sample(code, code_size, study, study_size, "xabbc"), 1);
      }
    }
  }
}

// The value splits into "eval", "system", "eval", "assert" and an empty last piece. Blanks are
// trimmed, the empty piece is dropped and the repeated name is stored once, which leaves three
// keys.
TEST_F(RulesTest, FuncnameListIsTrimmedAndDeduplicated) {
  const std::string path =
      write("rules.yaml", one_rule({"id: 1", "funcname: 'eval , system,eval,  assert ,'"}));
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(val(r->has_funcs), 1);
  ASSERT_NE(val(r->funcs), nullptr);
  // The map header has to be the region's own, because the heap map is freed together with its
  // rule.
  EXPECT_TRUE(region.owns(r->funcs));
  EXPECT_EQ(map_keys(r->funcs, region.get()), (std::set<std::string>{"assert", "eval", "system"}));
  EXPECT_EQ(map_int(r->funcs, "eval", region.get()), 1);
  EXPECT_EQ(map_int(r->funcs, "system", region.get()), 1);
}

// ---- structure of the section ------------------------------------------------

TEST_F(RulesTest, RulesComeOutInFileOrderAndLaterSequencesAddEmptyRules) {
  // The entry under "rules_group" comes before the "rules" key and starts no rule. The two entries
  // under "other" come after it and start one each.
  const std::string path = write("rules.yaml",
                                 "rules_group:\n"
                                 "  - group:\n"
                                 "      group_id: 1\n"
                                 "rules:\n"
                                 "  - rule:\n"
                                 "      id: 10\n"
                                 "  - rule:\n"
                                 "      id: 20\n"
                                 "  - rule:\n"
                                 "      id: 30\n"
                                 "other:\n"
                                 "  - a\n"
                                 "  - b\n");
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  std::vector<int64_t> ids;
  std::vector<int32_t> actions;
  for (; r != nullptr; r = r->next) {
    ids.push_back(val(r->id));
    actions.push_back(val(r->action));
  }
  // The last two ids are 0 because plain entries carry no keys. Their action is still the preset
  // 4, which shows that they were made by the same path as the others.
  EXPECT_EQ(ids, (std::vector<int64_t>{10, 20, 30, 0, 0}));
  EXPECT_EQ(actions, (std::vector<int32_t>{4, 4, 4, 4, 4}));
}

// The sequence entry under "signs" does not count as a rule, because no "rules" key was seen
// before it.
TEST_F(RulesTest, NoRulesSectionGivesNull) {
  const std::string path = write("rules.yaml", "signs:\n  - 12\n");
  TestRegion region;
  EXPECT_EQ(make_detectors(path.c_str(), region.get(), nullptr), nullptr);
}

TEST_F(RulesTest, MissingFileAndFullRegionEndTheProcess) {
  // The call ends the process, so it runs in a child. The region can be null here because the file
  // is opened before any copy is made.
  EXPECT_EXIT(make_detectors((dir_ / "absent.yaml").c_str(), nullptr, nullptr),
              ::testing::ExitedWithCode(255), "^\\[0010\\] Failed to open file!\n$");
  const std::string path = write("rules.yaml", one_rule({"id: 1", "description: long enough"}));
  // 200 bytes do not hold the copied rule. copy_rule() reports that with null, and
  // make_detectors() turns it into [0027] instead of returning a shorter list.
  EXPECT_EXIT(
      {
        TestRegion tiny(200);
        make_detectors(path.c_str(), tiny.get(), nullptr);
      },
      ::testing::ExitedWithCode(255),
      "^\\[0027\\] Something wrong on copy rules list to storage\n$");
}

// ---- danger files ------------------------------------------------------------

TEST_F(RulesTest, DangerFilesReadEveryNamedList) {
  // The fixture has made the scratch directory current, so these relative names are the ones
  // danger_list_path() yields. The comment after "r57.php" must not become part of the stored
  // name.
  write("suspicious_files_list.shells", "c99.php\nr57.php # comment\n");
  write("suspicious_files_list.mail", "mailer.php\n");
  // Three cases in one file: existing lists mixed with a missing one, a missing one alone, and no
  // key at all.
  const std::string path = write("rules.yaml",
                                 "rules:\n"
                                 "  - rule:\n"
                                 "      id: 1\n"
                                 "      danger_files: ' shells , nosuchlist,mail'\n"
                                 "  - rule:\n"
                                 "      id: 2\n"
                                 "      danger_files: nosuchlist\n"
                                 "  - rule:\n"
                                 "      id: 3\n");
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(val(r->has_danger_files), 1);
  std::vector<std::string> names = set_texts(r->danger_files);
  // Sorted because the set keeps an order of its own, which is not what is being tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c99.php", "mailer.php", "r57.php"}));
  // The set records where its items live. The heap set was built with a null region, so the copy
  // has to carry the new one.
  EXPECT_EQ(val(r->danger_files.region), region.get());
  // The partial search accepts a stored name that matches the end of a path: "c99.php" is found in
  // the 18 characters of the full path.
  EXPECT_GE(ovra_rev_ordered_find_partial(&r->danger_files, "/var/www/x/c99.php", 18), 0);

  Rule* r2 = r->next;
  ASSERT_NE(r2, nullptr);
  // The flag is 1 although the set is empty, which keeps this rule apart from the third one, where
  // the key is absent and the flag is 0.
  EXPECT_EQ(val(r2->has_danger_files), 1);
  EXPECT_EQ(val(r2->danger_files.items), nullptr);
  EXPECT_EQ(val(r2->danger_files.count), 0u);

  ASSERT_NE(val(r2->next), nullptr);
  EXPECT_EQ(val(r2->next->has_danger_files), 0);
}

// ---- check_fp_list -------------------------------------------------------

std::vector<std::string> fp_list_patterns(const FpIndex& fp, int i) {
  // Walks list `i` from its head; a null head gives an empty result. The index has to be below
  // fp.count.
  std::vector<std::string> out;
  for (Rule* rec = fp.lists[i].rule; rec != nullptr; rec = rec->next)
    out.push_back(val(rec->pattern));
  return out;
}

// The first rule covers two ids with one file name, the second a repeated id next to a different
// file.
TEST_F(RulesTest, CheckFpListBuildsTheRuleOwnIndex) {
  const std::string path =
      write("rules.yaml", std::string(kFpSection) + one_rule({"id: 1", "check_fp_list: '1, 2'"}) +
                              "  - rule:\n      id: 2\n      check_fp_list: 3,1,3\n");
  TestRegion region;
  FpIndex root{};
  // Fills the process-wide entry list that the rules look up. Its own index goes to `root`, which
  // the test does not read further.
  make_fp_list(path.c_str(), &root, region.get(), kFpBuild);
  Rule* r = make_detectors(path.c_str(), region.get(), nullptr);
  ASSERT_NE(r, nullptr);

  // Two ids that share a file name: count 2, one key, both records in list 0,
  // the later id first; the spare slot stays null.
  EXPECT_EQ(val(r->fp.count), 2);
  EXPECT_EQ(set_texts(r->fp.keys), (std::vector<std::string>{"wp-admin/admin.php"}));
  EXPECT_EQ(fp_list_patterns(r->fp, 0), (std::vector<std::string>{"system\\(", "eval\\(base64"}));
  EXPECT_EQ(val(r->fp.lists[1].rule), nullptr);
  for (Rule* rec = r->fp.lists[0].rule; rec != nullptr; rec = rec->next) {
    EXPECT_EQ(val(rec->status), 1);
    EXPECT_TRUE(region.owns(rec->code));
    // Records are allocated without a function map, and the record mode of copy_rule() does not
    // add an empty one.
    EXPECT_EQ(val(rec->funcs), nullptr);
    EXPECT_EQ(val(rec->fp.lists), nullptr);
  }
  // The pattern is stored as written: no anchor, so it runs where it starts.
  Rule* first = r->fp.lists[0].rule;
  EXPECT_GE(
      exec_stored_sample(first->code, first->code_size, first->study, first->study_size, "system("),
      1);

  // An id named twice yields two records.
  Rule* r2 = r->next;
  ASSERT_NE(r2, nullptr);
  // Three ids give three slots, but they name two files, so two keys exist and the last slot stays
  // null.
  EXPECT_EQ(val(r2->fp.count), 3);
  std::vector<std::string> keys = set_texts(r2->fp.keys);
  ASSERT_EQ(keys.size(), 2u);
  // The positions are looked up and not assumed, since they follow the set's own order. The
  // numbers 9 and 18 are the lengths of the two names.
  int other = ovra_rev_ordered_find(&r2->fp.keys, "other.php", 9);
  int admin = ovra_rev_ordered_find(&r2->fp.keys, "wp-admin/admin.php", 18);
  ASSERT_GE(other, 0);
  ASSERT_GE(admin, 0);
  // Id 3 stands twice in "3,1,3", and each mention makes a record of its own, so this list has two
  // and the other has one.
  EXPECT_EQ(fp_list_patterns(r2->fp, other).size(), 2u);
  EXPECT_EQ(fp_list_patterns(r2->fp, admin), (std::vector<std::string>{"eval\\(base64"}));
  EXPECT_EQ(val(r2->fp.lists[2].rule), nullptr);
}

struct FpListErrorCase {
  // False leaves out the "fp_rules" section, so the entry list is empty and the lookup fails with
  // [0020] before it gets to a single id.
  bool with_fp_rules;
  const char* list;
  const char* message;
};

// Three of the four lists begin with a usable id, so the message has to name the token that failed
// and not the first one. An id of 0 and a word both count as invalid numbers.
TEST_F(RulesTest, CheckFpListErrors) {
  const FpListErrorCase cases[] = {
      {true, "1, 0",
       "^\\[0021\\] Something wrong on functions list for rules creation. Incorrect "
       "fp_rules list 0\n$"},
      {true, "1,x",
       "^\\[0021\\] Something wrong on functions list for rules creation. Incorrect "
       "fp_rules list x\n$"},
      {false, "1",
       "^\\[0020\\] Something wrong on functions list for rules creation. Incorrect "
       "fp_rules list 1. But fps not exists\n$"},
      {true, "2, 9",
       "^\\[0019\\] Something wrong on functions list for rules creation. Incorrect "
       "fp_rules list 9. But fp not exists\n$"},
  };
  for (const FpListErrorCase& c : cases) {
    SCOPED_TRACE(c.list);
    const std::string path = write(
        "rules.yaml", std::string(c.with_fp_rules ? kFpSection : "") +
                          one_rule({"id: 1", std::string("check_fp_list: '") + c.list + "'"}));
    // Both readers run in the child process, so entries added there do not reach the parent and
    // each row starts with an empty list.
    EXPECT_EXIT(
        {
          TestRegion region;
          FpIndex root{};
          make_fp_list(path.c_str(), &root, region.get(), kFpBuild);
          make_detectors(path.c_str(), region.get(), nullptr);
        },
        ::testing::ExitedWithCode(255), c.message);
  }
}

// Entries that lack a text the rule's index needs stop the build; [0023]
// names the whole "check_fp_list" value.
TEST_F(RulesTest, CheckFpListOfAnIncompleteEntryFails) {
  // The first entry has no file name, the second no detection text. Both pass the id checks and
  // fail only when the index is built.
  struct Case {
    const char* entry;
    const char* list;
    const char* message;
  } cases[] = {
      {"      detection: abc\n", "'4, 4'",
       "[0023] Something wrong with yaml generator. Can't find info for , fp_rule 4, 4\n"},
      {"      filename: a.php\n", "4",
       "[0025] Something wrong with yaml paser. Not enough of memory for \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path =
        write("rules.yaml", std::string("fp_rules:\n  - fp_rule:\n") + c.entry + "      fp_id: 4\n" +
                                one_rule({"id: 1", std::string("check_fp_list: ") + c.list}));
    // The messages contain brackets, which are special in a regex. They are escaped and matched
    // from start to end, so the empty name before the comma is covered too.
    EXPECT_EXIT(
        {
          TestRegion region;
          FpIndex root{};
          make_fp_list(path.c_str(), &root, region.get(), kFpBuild);
          make_detectors(path.c_str(), region.get(), nullptr);
        },
        ::testing::ExitedWithCode(255), "^" + regex_escape(c.message) + "$");
  }
}

// ---- per-script mode -------------------------------------------------------

std::vector<int64_t> script_ids(StrMap* map, const char* script) {
  // Follows the list stored for one script from its head, most recent rule first. An unknown
  // script gives an empty result.
  std::vector<int64_t> ids;
  void* v = map_get_(map, script);
  if (v == nullptr) return ids;
  Rule* r;
  std::memcpy(&r, v, sizeof r);
  for (; r != nullptr; r = r->next) ids.push_back(val(r->id));
  return ids;
}

// The test owns the lists, and free_rule() does not follow `next`, so each list is walked here.
// The map header is a local of the caller and is not freed.
void free_script_map(StrMap* map) {
  StrMapIter it = map_iter_();
  while (map_next_(map, &it) != nullptr) {
    Rule* r;
    std::memcpy(&r, map_value_(&it), sizeof r);
    while (r != nullptr) {
      // Saved before the rule that holds the link is released.
      Rule* next = r->next;
      free_rule(r);
      r = next;
    }
  }
  // Comes last, because the loop reads the list heads out of the map's nodes.
  map_deinit_(map);
}

TEST_F(RulesTest, PerScriptModeListsRulesMostRecentFirst) {
  // Rule 2 has no script and rule 5 an empty one, so both stay in the general list. Rule 4 gives
  // its script before its id, and rule 6 names two scripts.
  const std::string path = write("rules.yaml",
                                 "rules:\n"
                                 "  - rule:\n      id: 1\n      script: /srv/a.php\n"
                                 "  - rule:\n      id: 2\n"
                                 "  - rule:\n      id: 3\n      script: /srv/b.php\n"
                                 "  - rule:\n      script: /srv/a.php\n      id: 4\n"
                                 "      description: after the script key\n"
                                 "  - rule:\n      id: 5\n      script: ''\n"
                                 "  - rule:\n      id: 6\n      script: /srv/a.php\n"
                                 "      script: /srv/b.php\n");
  StrMap by_script{};
  // With no region the general list is just freed, so the result is null even though two rules
  // were left in it.
  EXPECT_EQ(make_detectors(path.c_str(), nullptr, &by_script), nullptr);
  EXPECT_EQ(by_script.nnodes, 2u);
  // A second "script" key leaves the rule in the list of the first.
  EXPECT_EQ(script_ids(&by_script, "/srv/a.php"), (std::vector<int64_t>{6, 4, 1}));
  EXPECT_EQ(script_ids(&by_script, "/srv/b.php"), (std::vector<int64_t>{3}));

  // Keys after "script" still apply to the moved rule.
  Rule* r4;
  std::memcpy(&r4, map_get_(&by_script, "/srv/a.php"), sizeof r4);
  // The head of this list is rule 6, so the next one is rule 4.
  r4 = r4->next;
  EXPECT_EQ(text_or_null(r4->description), "after the script key");

  // The caller copies a list into a region in file order, as the per-script
  // files do.
  TestRegion region;
  Rule* first = nullptr;
  Rule* head;
  std::memcpy(&head, map_get_(&by_script, "/srv/a.php"), sizeof head);
  for (Rule* r = head; r != nullptr; r = r->next) {
    Rule* copy = copy_rule(region.get(), r, kCopyDetectorRule);
    ASSERT_NE(copy, nullptr);
    // Each copy goes in front of the earlier ones. The heap list 6, 4, 1 thus becomes 1, 4, 6, the
    // order in the file.
    copy->next = first;
    first = copy;
  }
  std::vector<int64_t> ids;
  for (Rule* r = first; r != nullptr; r = r->next) ids.push_back(val(r->id));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 4, 6}));
  free_script_map(&by_script);
}

// With both targets given, a rule goes to one of them: rule 1 moves to the script map and is not
// copied, while 2 and 3 reach the region.
TEST_F(RulesTest, RegionAndScriptMapTogetherSplitTheRules) {
  const std::string path = write("rules.yaml",
                                 "rules:\n"
                                 "  - rule:\n      id: 1\n      script: s.php\n"
                                 "  - rule:\n      id: 2\n"
                                 "  - rule:\n      id: 3\n");
  StrMap by_script{};
  TestRegion region;
  Rule* r = make_detectors(path.c_str(), region.get(), &by_script);
  std::vector<int64_t> ids;
  for (; r != nullptr; r = r->next) ids.push_back(val(r->id));
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(script_ids(&by_script, "s.php"), (std::vector<int64_t>{1}));
  free_script_map(&by_script);
}

// ---- copy_rule -----------------------------------------------------------

// Checks that every address reachable from a region rule lies in the region.
class AddressWalk {
 public:
  // Keeps a reference, so the region has to outlive the walk.
  explicit AddressWalk(const TestRegion& region) : region_(region) {}

  void check(const void* p, const char* what) {
    if (p != nullptr && !region_.owns(p)) ADD_FAILURE() << what << " points outside the region";
    // Counts the addresses that were set. A test can then show that the walk met real pointers and
    // did not pass on a record full of nulls.
    if (p != nullptr) ++seen_;
  }
  void set(const RevOrderedSet& s, const char* what) {
    check(s.items, what);
    for (uint32_t i = 0; i < s.count; ++i) {
      char* t;
      std::memcpy(&t, reinterpret_cast<const unsigned char*>(s.items) + i * sizeof(char*),
                  sizeof t);
      check(t, what);
    }
    // An empty set may be all zero, without a region, so the owner is compared only when there are
    // items.
    if (s.items != nullptr) {
      EXPECT_EQ(val(s.region), region_.get()) << what;
    }
  }
  void map(StrMap* m) {
    check(m, "funcs");
    if (m == nullptr) return;
    check(m->buckets, "funcs buckets");
    // Goes through the bucket array and each chain of nodes. An empty map has no buckets to visit,
    // and the loop ends at once.
    for (uint32_t b = 0; b < m->nbuckets; ++b) {
      MapNode* n;
      std::memcpy(&n, reinterpret_cast<unsigned char*>(m->buckets) + b * sizeof(MapNode*),
                  sizeof n);
      for (; n != nullptr; n = n->next) {
        check(n, "funcs node");
        check(n->value, "funcs value");
      }
    }
  }
  void re(const RuleRe& r) {
    check(r.text, "RuleRe text");
    check(r.code, "RuleRe code");
    check(r.study, "RuleRe study");
  }
  // Visits the rule's own parts and then its false-positive records by recursion. It ends because
  // those records have no lists of their own.
  void rule(const Rule* r) {
    check(r, "rule");
    check(r->description, "description");
    check(r->pattern, "pattern");
    check(r->code, "code");
    check(r->study, "study");
    re(r->check_buf);
    re(r->file_op_name);
    re(r->file_op_content);
    check(r->check_ext, "check_ext");
    check(r->script_ext, "script_ext");
    check(r->script_ext_code, "script_ext_code");
    check(r->script_ext_study, "script_ext_study");
    check(r->detection_string, "detection_string");
    map(r->funcs);
    set(r->danger_files, "danger_files");
    set(r->fp.keys, "fp keys");
    check(r->fp.lists, "fp lists");
    // Lists are followed only if the array exists. A slot without records has a null head and is
    // passed over.
    for (int32_t i = 0; r->fp.lists != nullptr && i < r->fp.count; ++i) {
      for (Rule* rec = r->fp.lists[i].rule; rec != nullptr; rec = rec->next) rule(rec);
    }
    // The link is tested as an address but not followed, so a caller sees exactly the rule it
    // asked for.
    check(r->next, "next");
  }
  int seen() const { return seen_; }

 private:
  const TestRegion& region_;
  int seen_ = 0;
};

// Just the body of a rule, without its "- rule:" line, so a test can place it behind any header
// and append more keys. Its values cover texts, regexes, a plain matcher, a function map, a file
// set and an fp index.
const char kRichRule[] =
    "      id: 77\n"
    "      description: every field\n"
    "      detection: 'r:(?<name>a)(?<other>b)+'\n"
    "      check_buf: 'r:buf[0-9]'\n"
    "      file_op_name: s:name\n"
    "      file_op_content: 'r:content(?<c>x)'\n"
    "      check_ext: .php\n"
    "      script_ext: 'r:\\.inc$'\n"
    "      funcname: eval,system,exec,assert,passthru\n"
    "      danger_files: shells\n"
    "      check_fp_list: 1,2,3\n"
    "      target: fpa_negative\n"
    "      group_id: 2\n";

TEST_F(RulesTest, CopyRuleKeepsEveryAddressInsideTheRegion) {
  write("suspicious_files_list.shells", "c99.php\nwso.php\n");
  const std::string path =
      write("rules.yaml", std::string(kFpSection) + "rules:\n  - rule:\n" + kRichRule);
  // The entry reader gets a region of its own. An address taken over from there by mistake would
  // then lie outside `region` and be reported.
  TestRegion fp_region;
  FpIndex root{};
  make_fp_list(path.c_str(), &root, fp_region.get(), kFpBuild);

  StrMap by_script{};
  // A heap rule can be had only through the script map, since the rules in the general list are
  // freed before make_detectors() returns. The added "script" key moves this one out.
  const std::string scripted = write(
      "scripted.yaml", std::string("rules:\n  - rule:\n") + kRichRule + "      script: x.php\n");
  make_detectors(scripted.c_str(), nullptr, &by_script);
  Rule* heap;
  std::memcpy(&heap, map_get_(&by_script, "x.php"), sizeof heap);
  ASSERT_NE(heap, nullptr);

  TestRegion region;
  Rule* copy = copy_rule(region.get(), heap, kCopyDetectorRule);
  ASSERT_NE(copy, nullptr);
  AddressWalk walk(region);
  walk.rule(copy);
  // A floor for the number of addresses met, so the walk cannot pass by finding next to nothing.
  EXPECT_GT(walk.seen(), 30);
  EXPECT_EQ(val(copy->next), nullptr);
  // Three ids give three slots, although ids 1 and 2 share a list and one slot is empty.
  EXPECT_EQ(val(copy->fp.count), 3);
  EXPECT_EQ(text_or_null(copy->pattern), "^(?<name>a)(?<other>b)+");
  EXPECT_EQ(val(copy->code_size), val(heap->code_size));
  // The compiled block is duplicated byte for byte, not compiled again, so it has to equal the
  // heap block over its full size.
  EXPECT_EQ(std::memcmp(copy->code, heap->code, heap->code_size), 0);
  EXPECT_EQ(val(copy->study_size), val(heap->study_size));
  EXPECT_EQ(map_keys(copy->funcs, region.get()).size(), 5u);
  EXPECT_EQ(set_texts(copy->danger_files).size(), 2u);
  // Each region fp list keeps the order of its heap list.
  for (int i = 0; i < copy->fp.count; ++i) {
    std::vector<std::string> heap_order, copy_order;
    if (heap->fp.lists[i].rule != nullptr) heap_order = fp_list_patterns(heap->fp, i);
    if (copy->fp.lists[i].rule != nullptr) copy_order = fp_list_patterns(copy->fp, i);
    EXPECT_EQ(copy_order, heap_order);
  }

  // Mode 1 copies a pattern record and stops before the fp index; a record
  // without a function map gets none.
  Rule* rec = heap->fp.lists[0].rule;
  ASSERT_NE(rec, nullptr);
  Rule* rec_copy = copy_rule(region.get(), rec, kCopyFpRecord);
  ASSERT_NE(rec_copy, nullptr);
  AddressWalk rec_walk(region);
  rec_walk.rule(rec_copy);
  EXPECT_EQ(val(rec_copy->funcs), nullptr);
  EXPECT_EQ(text_or_null(rec_copy->pattern), text_or_null(rec->pattern));
  EXPECT_TRUE(region.owns(rec_copy->code));

  // Mode 1 of a rule that has a map copies the map but not the fp index.
  Rule* partial = copy_rule(region.get(), heap, kCopyFpRecord);
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(map_keys(partial->funcs, region.get()).size(), 5u);
  EXPECT_EQ(val(partial->fp.lists), nullptr);
  // The record mode returns before the count is copied, so count, lists and keys all keep the
  // zeros of the new record.
  EXPECT_EQ(val(partial->fp.count), 0);
  EXPECT_EQ(val(partial->fp.keys.items), nullptr);

  // A region too small for the copy gives null, not a partial record.
  TestRegion small(600);
  EXPECT_EQ(copy_rule(small.get(), heap, kCopyDetectorRule), nullptr);
  free_script_map(&by_script);
}

// ---- stored expressions -------------------------------------------------

int g_fill = 0;
// PCRE passes its allocator a size and nothing else, so the fill byte has to come from a global.
void* filling_malloc(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) std::memset(p, g_fill, n);
  return p;
}

// Installs a PCRE allocator that fills every block with `fill`, so that bytes
// PCRE leaves unwritten differ between two builds unless the code under test
// zeroes them.
class GarbageFill {
 public:
  // pcre_malloc is one pointer for the whole process. It is saved here and put back by the
  // destructor, so the change ends with the scope. Objects that overlap would share one fill byte.
  explicit GarbageFill(int fill) : saved_(pcre_malloc) {
    g_fill = fill;
    pcre_malloc = filling_malloc;
  }
  ~GarbageFill() { pcre_malloc = saved_; }

 private:
  void* (*saved_)(size_t);
};

TEST(CompilePcre, BlocksAreIdenticalWhateverTheHeapHeld) {
  // Covers group names of unequal length, a named back reference, an anchored literal and a
  // leading ".*".
  const char* patterns[] = {"^(?<a>x)(?<longer_name>y)", "^(?P<n>a)(?P=n)", "^plain", "^.*"};
  for (const char* p : patterns) {
    SCOPED_TRACE(p);
    void* code[2];
    void* study[2];
    uint64_t code_size[2], study_size[2];
    for (int k = 0; k < 2; ++k) {
      // Lives for one pass of the loop, so each compilation gets its own fill byte. A byte that
      // nobody wrote would be 0xAB in the first block and 0xCD in the second.
      GarbageFill fill(k == 0 ? 0xAB : 0xCD);
      ASSERT_EQ(compile_pcre(p, &code[k], &code_size[k], &study[k], &study_size[k]), 1);
    }
    // The sizes have to agree before the comparison, which reads that many bytes from both blocks.
    ASSERT_EQ(code_size[0], code_size[1]);
    EXPECT_EQ(std::memcmp(code[0], code[1], code_size[0]), 0);
    ASSERT_EQ(study_size[0], study_size[1]);
    // A pattern may have no study data. That has to show as a null pointer together with size 0,
    // not as one without the other.
    EXPECT_EQ((study[0] == nullptr), (study_size[0] == 0));
    if (study_size[0] != 0) {
      EXPECT_EQ(std::memcmp(study[0], study[1], study_size[0]), 0);
    }

    // The blocks are what PCRE reports for the pattern.
    const char* err;
    int off;
    pcre* re = pcre_compile(p, 0, &err, &off, nullptr);
    // PCRE_INFO_SIZE writes a size_t through the pointer, so the variable must have that type.
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    EXPECT_EQ(code_size[0], size);
    pcre_free(re);
    for (int k = 0; k < 2; ++k) {
      // The blocks returned by compile_pcre() are ordinary heap memory and go to std::free(),
      // while the expression made directly above went back through pcre_free().
      std::free(code[k]);
      std::free(study[k]);
    }
  }
}

TEST(CompilePcre, FailureLeavesEmptyOutputs) {
  // The outputs start with values that no failure should leave, so the test sees whether the call
  // really resets them.
  void* code = reinterpret_cast<void*>(1);
  void* study = reinterpret_cast<void*>(1);
  uint64_t code_size = 9, study_size = 9;
  EXPECT_EQ(compile_pcre("a(b", &code, &code_size, &study, &study_size), -1);
  EXPECT_EQ(code, nullptr);
  EXPECT_EQ(study, nullptr);
  EXPECT_EQ(code_size, 0u);
  EXPECT_EQ(study_size, 0u);
}

TEST(CompilePcre, StoredExpressionRunsAnchoredWithItsStudyData) {
  void* code;
  void* study;
  uint64_t code_size, study_size;
  ASSERT_EQ(compile_pcre("b[0-9]", &code, &code_size, &study, &study_size), 1);
  // Study data is needed here; without it the two calls below that pass study_size would show
  // nothing about it.
  ASSERT_NE(study, nullptr);
  EXPECT_EQ(exec_stored_sample(code, code_size, study, study_size, "b7"), 1);
  // "ab7" has a match at offset 1, but the stored expression is run anchored at the start of the
  // sample.
  EXPECT_EQ(exec_stored_sample(code, code_size, study, study_size, "ab7"), PCRE_ERROR_NOMATCH);
  // Study data is optional: with null and size 0 the same expression still matches.
  EXPECT_EQ(exec_stored_sample(code, code_size, nullptr, 0, "b7"), 1);
  // A truncated block is refused instead of being read past its end.
  EXPECT_LT(exec_stored_sample(code, code_size - 1, study, study_size, "b7"), 0);
  // A study block one byte short is refused with an error code of its own and not treated as
  // absent.
  EXPECT_EQ(exec_stored_sample(code, code_size, study, study_size - 1, "b7"), PCRE_ERROR_BADMAGIC);
  EXPECT_LT(exec_stored_sample(nullptr, 0, nullptr, 0, "b7"), 0);
  std::free(code);
  std::free(study);
}

// ---- determinism -----------------------------------------------------------

// Builds fp index, rules and groups of one rules file into a region, as the
// image build does, and returns the region's first rule.
void build_all(const std::string& path, Region* region) {
  // The index is placed in the region like the slots of a root record, so its pointers take part
  // in the comparison too.
  FpIndex* fp = static_cast<FpIndex*>(brp_calloc(region, 1, sizeof(FpIndex)));
  make_fp_list(path.c_str(), fp, region, kFpBuild);
  Rule* rules = make_detectors(path.c_str(), region, nullptr);
  RuleGroup* groups = make_groups_detectors(path.c_str(), region);
  // A zero-filled header is an empty map, ready for make_groups() to add to.
  StrMap* letters = static_cast<StrMap*>(brp_calloc(region, 1, sizeof(StrMap)));
  make_groups(path.c_str(), letters, region, kGroupsBuild);
  fill_rules_groups_list(rules, groups, region);
}

// Builds the same image twice with different heap contents. Apart from pointers, the two regions
// have to be equal byte by byte.
TEST_F(RulesTest, TwoBuildsDifferOnlyInAddressSlots) {
  write("suspicious_files_list.shells", "c99.php\nwso.php\nadmin/up.php\n");
  const std::string path =
      write("rules.yaml", std::string(kFpSection) +
                              "rules_group:\n"
                              "  - group:\n      group_id: 2\n      group_name: web\n"
                              "      app_name_id: 0x10\n      enabled: 'yes'\n"
                              "groups:\n  - file: [f, g]\n  - exec: e\n"
                              "rules:\n  - rule:\n" +
                              kRichRule +
                              "  - rule:\n      id: 78\n      detection: s:x\n"
                              "      group_id: 2\n      funcname: a,b,c,d,e,f,g,h,i\n");
  // 1 << 20 is 1048576 bytes. Both regions have the same size, and the comparison runs over all of
  // it, used or not.
  const uint64_t size = 1 << 20;
  TestRegion a(size), b(size);
  {
    GarbageFill fill(0x11);
    build_all(path, a.get());
  }
  // The second build appends the same fp entries again, as a real build does.
  {
    GarbageFill fill(0xEE);
    build_all(path, b.get());
  }
  // The distance between the two regions. It is unsigned, so it also works when b lies below a:
  // the subtraction wraps, and so does the one for the pointers below.
  const uintptr_t delta =
      reinterpret_cast<uintptr_t>(b.bytes()) - reinterpret_cast<uintptr_t>(a.bytes());
  uint64_t differing_slots = 0;
  // The step is left to the body, as an equal byte advances by 1 and a pointer slot by up to 8.
  for (uint64_t i = 0; i < size;) {
    if (a.bytes()[i] == b.bytes()[i]) {
      ++i;
      continue;
    }
    // A difference must sit in an 8-byte slot that holds, in each build, an
    // address into that build's own region at the same offset.
    bool slot = false;
    // The differing byte can be any of the eight in a pointer, so each possible start is tried.
    // For i = 100 these are 93 to 100; near the beginning they start at 0, and a slot may not run
    // past the end.
    for (uint64_t s = i >= 7 ? i - 7 : 0; s <= i && s + 8 <= size; ++s) {
      uintptr_t pa, pb;
      std::memcpy(&pa, a.bytes() + s, 8);
      std::memcpy(&pb, b.bytes() + s, 8);
      // Three conditions have to hold at once: each value points into its own region, and the two
      // are the regions' distance apart, which means the same offset in both.
      if (a.owns(reinterpret_cast<void*>(pa)) && b.owns(reinterpret_cast<void*>(pb)) &&
          pb - pa == delta) {
        slot = true;
        ++differing_slots;
        // Continues behind the slot. As s is at least i - 7, this is always beyond i, so the loop
        // moves forward.
        i = s + 8;
        break;
      }
    }
    if (!slot) {
      ADD_FAILURE() << "byte " << i << " differs outside an address slot";
      // Stops at the first stray byte, since one difference is often followed by many more.
      return;
    }
  }
  // Makes sure the comparison met real pointers; two regions left almost empty would otherwise
  // pass too.
  EXPECT_GT(differing_slots, 50u);
}

}  // namespace
