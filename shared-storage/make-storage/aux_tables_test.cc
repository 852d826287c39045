// Tests of the auxiliary tables: the "preffix", "danger", "writeloggers" and
// "signs" readers in build and check mode, the function-code maps, and the
// CRC-8-addressed server-variable table.
#include "make-storage/aux_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "support/fixture.h"
#include "support/region.h"
#include "support/values.h"

namespace {

using namespace test_support;

// ---- helpers -------------------------------------------------------------

// A region map allocated inside its region, as the root record's maps are.
StrMap* new_map(const TestRegion& r) {
  // The map struct takes one request from the region itself, so tests count requests after this
  // call. Its zero-filled bytes serve as an empty map.
  return static_cast<StrMap*>(brp_calloc(r.get(), 1, sizeof(StrMap)));
}

// Reads each value as NUL-terminated text, so it suits maps of hook codes or names; maps with
// 32-bit values go through int_entries instead. Copying into a sorted std::map makes comparisons
// independent of the iteration order of the region map.
std::map<std::string, std::string> text_entries(StrMap* m, Region* region) {
  std::map<std::string, std::string> out;
  StrMapIter it = brp_map_iter_();
  // The step moves the iterator first, and brp_map_value_ then reads the value of the entry it
  // stands on; a null key ends the loop.
  while (const char* key = brp_map_next_(m, &it, region)) {
    out[key] = static_cast<const char*>(brp_map_value_(&it, region));
  }
  return out;
}

using Codes = std::map<std::string, std::string>;

// ---- "preffix" -------------------------------------------------------------

struct PrefixCase {
  // Becomes the suffix of the gtest name, so it must be alphanumeric and unique within the suite.
  const char* name;
  const char* yaml;
  // The complete content expected after the build; an empty map means that the file must create no
  // entry.
  Codes codes;
};

// gtest finds this overload by argument-dependent lookup and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class Transformators : public ::testing::TestWithParam<PrefixCase> {};

// Builds into an empty map and compares the whole content, so a surplus function fails the test
// just as a missing one does.
TEST_P(Transformators, BuildCreatesHookCodes) {
  const PrefixCase& c = GetParam();
  TempDir dir;
  TestRegion region;
  StrMap* hooked = new_map(region);
  EXPECT_EQ(make_transformators(dir.write("rules.yaml", c.yaml).c_str(), hooked, region.get(), 0), 0);
  EXPECT_EQ(text_entries(hooked, region.get()), c.codes);
  // Each value is the three-byte code and its NUL, nothing more.
  for (const auto& [name, code] : c.codes) {
    const auto* stored = static_cast<const char*>(brp_map_get_(hooked, name.c_str(), region.get()));
    // The assertion must stop the test here, because memcmp below would read through a null
    // pointer.
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::memcmp(stored, code.c_str(), kHookCodeSize), 0) << name;
  }
}

// In FirstLetterWins, base64_decode is listed under b and then under e: it keeps "bs0", while
// eval, new under e, gets "es0". In NameAsValueStartsNothing, "preffix" is a list item and not a
// key, so the f entry after it creates nothing.
INSTANTIATE_TEST_SUITE_P(
    Sections, Transformators,
    ::testing::Values(
        PrefixCase{"FlowAndScalarValues",
                   "preffix:\n  - b: [base64_decode, gzinflate]\n  - s: system\n",
                   {{"base64_decode", "bs0"}, {"gzinflate", "bs0"}, {"system", "ss0"}}},
        PrefixCase{"FirstLetterWins",
                   "preffix:\n  - b: [base64_decode]\n  - e: [base64_decode, eval]\n",
                   {{"base64_decode", "bs0"}, {"eval", "es0"}}},
        PrefixCase{"SectionEndsWithItsSequence",
                   "preffix:\n  - f: [fopen]\nrules:\n  - name: r1\n    detection: abc\n",
                   {{"fopen", "fs0"}}},
        PrefixCase{"SectionsInAnyOrder",
                   "writeloggers:\n  - error_log\ndanger:\n  - d: [system]\n"
                   "preffix:\n  - s: [system]\nsigns: 3\n",
                   {{"system", "ss0"}}},
        PrefixCase{"NameAsValueStartsNothing", "list:\n  - preffix\n  - f: [fopen]\n", {}},
        PrefixCase{"NoSection", "rules: []\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows that the check compares in one direction, from the file to the map, and looks at the
// letter in byte 0 of the hook code.
TEST(TransformatorsCheck, ComparesLettersOfPresentFunctionsOnly) {
  TempDir dir;
  TestRegion region;
  StrMap* hooked = new_map(region);
  const std::string built = dir.write("rules.yaml", "preffix:\n  - b: [base64_decode]\n  - s: [system]\n");
  ASSERT_EQ(make_transformators(built.c_str(), hooked, region.get(), 0), 0);
  // Taken after the build, so that a request made by one of the checks below shows up as a
  // difference.
  const uint64_t requests = region.requests();

  EXPECT_EQ(make_transformators(built.c_str(), hooked, region.get(), 1), 0);
  // The map holds system as "ss0" while this file lists it under e, so the letters differ and the
  // check returns 1.
  EXPECT_EQ(make_transformators(dir.write("other.yaml", "preffix:\n  - e: [system]\n").c_str(),
                                hooked, region.get(), 1),
            1);
  // A function missing from the restored map is not a difference.
  EXPECT_EQ(make_transformators(dir.write("more.yaml", "preffix:\n  - c: [curl_exec]\n").c_str(),
                                hooked, region.get(), 1),
            0);
  EXPECT_EQ(region.requests(), requests) << "check mode allocates nothing";
  // Still the two functions of the build: looking up curl_exec must not have inserted it.
  EXPECT_EQ(val(hooked->nnodes), 2u);
}

// ---- "danger" ------------------------------------------------------------

constexpr const char* kDangerYaml =
    "preffix:\n  - e: [system, exec]\n"
    "danger:\n  - d: [system, not_hooked]\n";

// make_transformators has to run first, since make_danger changes existing hook codes and creates
// none.
TEST(Danger, MarksOnlyHookedFunctions) {
  TempDir dir;
  TestRegion region;
  StrMap* hooked = new_map(region);
  const std::string path = dir.write("rules.yaml", kDangerYaml);
  ASSERT_EQ(make_transformators(path.c_str(), hooked, region.get(), 0), 0);
  const uint64_t requests = region.requests();
  EXPECT_EQ(make_danger(path.c_str(), hooked, region.get(), 0), 0);
  // system goes from "es0" to "ed0" by overwriting byte 1 in place; exec is hooked but not listed
  // under "danger", so it keeps 's'.
  EXPECT_EQ(text_entries(hooked, region.get()), (Codes{{"system", "ed0"}, {"exec", "es0"}}));
  EXPECT_EQ(region.requests(), requests) << "an unknown name creates nothing";
}

// Runs the check on both sides of the marking step: the same file and map give 1 while system is
// still "es0" and 0 once it is "ed0".
TEST(Danger, CheckModeFindsUnmarkedFunction) {
  TempDir dir;
  TestRegion region;
  StrMap* hooked = new_map(region);
  const std::string path = dir.write("rules.yaml", kDangerYaml);
  ASSERT_EQ(make_transformators(path.c_str(), hooked, region.get(), 0), 0);
  EXPECT_EQ(make_danger(path.c_str(), hooked, region.get(), 1), 1) << "system is not marked yet";
  ASSERT_EQ(make_danger(path.c_str(), hooked, region.get(), 0), 0);
  EXPECT_EQ(make_danger(path.c_str(), hooked, region.get(), 1), 0);
}

// ---- "writeloggers" ------------------------------------------------------

TEST(Writeloggers, BuildStoresEachNameOnceUntilBlockEnd) {
  // The file lists error_log twice, which must leave a single entry, and the key "after" closes
  // the section, so its value fopen must not become a name.
  TempDir dir;
  TestRegion region;
  StrMap* loggers = new_map(region);
  const std::string path = dir.write(
      "rules.yaml", "writeloggers:\n  - error_log\n  - fwrite\n  - error_log\nafter: fopen\n");
  EXPECT_EQ(make_writeloggers(path.c_str(), loggers, region.get(), 0), 0);
  EXPECT_EQ(int_entries(loggers, region.get()),
            (std::map<std::string, int32_t>{{"error_log", 1}, {"fwrite", 1}}));
}

// The map is built from the shorter file, then checked against three files. The one that also
// lists fwrite gives 1, as that name is absent from the map.
TEST(Writeloggers, CheckModeReportsMissingName) {
  TempDir dir;
  TestRegion region;
  StrMap* loggers = new_map(region);
  const std::string full = dir.write("full.yaml", "writeloggers:\n  - error_log\n  - fwrite\n");
  const std::string part = dir.write("part.yaml", "writeloggers:\n  - error_log\n");
  ASSERT_EQ(make_writeloggers(part.c_str(), loggers, region.get(), 0), 0);
  const uint64_t requests = region.requests();
  EXPECT_EQ(make_writeloggers(part.c_str(), loggers, region.get(), 1), 0);
  EXPECT_EQ(make_writeloggers(full.c_str(), loggers, region.get(), 1), 1);
  // The map still holds error_log, yet a file without the section passes: names that are in the
  // map but not in the file are no difference.
  EXPECT_EQ(make_writeloggers(dir.write("none.yaml", "rules: []\n").c_str(), loggers,
                              region.get(), 1),
            0);
  EXPECT_EQ(region.requests(), requests);
}

// ---- "signs" -------------------------------------------------------------

struct SignsCase {
  const char* name;
  const char* yaml;
  // The number expected in the slot after the build; for a file without the section it is the
  // preset that the test put there.
  int64_t value;
};

void PrintTo(const SignsCase& c, std::ostream* os) { *os << c.name; }

class Signs : public ::testing::TestWithParam<SignsCase> {};

// Builds over a preset slot, checks the untouched result, then alters the stored value and checks
// again.
TEST_P(Signs, BuildStoresFirstValueAndCheckCompares) {
  const SignsCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.write("rules.yaml", c.yaml);
  // The slot sits at an unaligned offset in the root record.
  unsigned char slot[16];
  // Also serves below to recognise the case without a section, so a case that has a "signs" value
  // must not use 77.
  const int64_t preset = 77;
  // Eight bytes at offset 3 end at byte 11, inside the 16-byte buffer. The copies go through
  // memcpy because an int64_t may not be accessed directly at an unaligned address.
  std::memcpy(slot + 3, &preset, sizeof preset);
  EXPECT_EQ(make_signs(path.c_str(), slot + 3, nullptr, 0), 0);
  int64_t stored;
  std::memcpy(&stored, slot + 3, sizeof stored);
  EXPECT_EQ(stored, c.value);

  EXPECT_EQ(make_signs(path.c_str(), slot + 3, nullptr, 1), 0);
  // Flipping the lowest bit gives a different value for any input and cannot overflow, even for
  // INT64_MAX; 12345 becomes 12344.
  const int64_t other = c.value ^ 1;
  std::memcpy(slot + 3, &other, sizeof other);
  // Without a section any stored value passes.
  EXPECT_EQ(make_signs(path.c_str(), slot + 3, nullptr, 1), c.value == preset ? 0 : 1);
}

// Base 0 makes "010" octal, hence 8, and "0x1F" 31. In SecondValueIgnored, "oops" would end the
// process with [0200] if it were converted, so passing shows that the reader stops converting
// after 7.
INSTANTIATE_TEST_SUITE_P(
    Values, Signs,
    ::testing::Values(SignsCase{"Decimal", "signs: 12345\n", 12345},
                      SignsCase{"Hex", "signs: 0x1F\n", 31},
                      SignsCase{"Octal", "signs: 010\n", 8},
                      SignsCase{"Negative", "signs: -42\n", -42},
                      SignsCase{"Largest", "signs: 9223372036854775807\n", INT64_MAX},
                      SignsCase{"SecondValueIgnored", "signs:\n  - 7\n  - oops\n", 7},
                      SignsCase{"LaterKeysIgnored", "rules: []\nsigns: 5\nother: 6\n", 5},
                      SignsCase{"NoSectionKeepsSlot", "rules: []\n", 77}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- function codes ------------------------------------------------------

TEST(FuncTable, FiftyNineEntriesWithDistinctCodes) {
  // A set drops repeats, so comparing it with 59 distinct expected codes also proves that no two
  // of the 59 entries share a code.
  std::set<int> codes;
  for (size_t i = 0; i < kFuncTableEntries; ++i) {
    EXPECT_EQ(kFuncTable[i].present, 1) << i;
    codes.insert(kFuncTable[i].code);
  }
  EXPECT_EQ(kFuncTable[kFuncTableEntries].present, 0);
  // 255 plus 0 to 57 makes 59 values, one for each entry.
  std::set<int> expected{255};
  for (int c = 0; c <= 57; ++c) expected.insert(c);
  EXPECT_EQ(codes, expected);
  // Position and code are different things: the entry at position 36 is NoCommand with code 255,
  // while code 36 belongs to BadRCE.
  EXPECT_STREQ(kFuncTable[36].name, "NoCommand");
  EXPECT_STREQ(kFuncTable[57].name, "gzuncompress");
}

// Three functions share the letter b, while s and e have one each, so the test covers both a
// choice among several names and a plain one.
TEST(OldFormat, FunctionCodesAndOneFunctionPerLetter) {
  TempDir dir;
  TestRegion region;
  StrMap* hooked = new_map(region);
  StrMap* codes = new_map(region);
  StrMap* prefixes = new_map(region);
  ASSERT_EQ(make_transformators(
                dir.write("rules.yaml",
                          "preffix:\n  - b: [base64_decode, gzinflate, str_rot13]\n"
                          "  - s: [system]\n  - e: [eval]\n")
                    .c_str(),
                hooked, region.get(), 0),
            0);
  // Both target maps must still be empty here, and `hooked` must already be filled, because the
  // prefixes are derived from it.
  make_old_format(codes, prefixes, hooked, region.get());

  const auto c = int_entries(codes, region.get());
  // 59 entries less the two repeated names, "exec" and "mail"; the next two lines confirm that
  // their later codes, 50 and 53, were kept.
  EXPECT_EQ(c.size(), 57u);
  EXPECT_EQ(c.at("exec"), 50);
  EXPECT_EQ(c.at("mail"), 53);
  EXPECT_EQ(c.at("Reserved"), 0);
  // The code is a uint8_t in the table and must widen to 255, not to -1, in the signed 32-bit
  // value.
  EXPECT_EQ(c.at("NoCommand"), 255);
  EXPECT_EQ(c.at("BadRCE"), 36);
  EXPECT_EQ(c.at("strrev"), 46);
  EXPECT_EQ(c.at("obf_ops"), 48);
  EXPECT_EQ(c.at("gzuncompress"), 47);
  EXPECT_EQ(c.at("move_uploaded_file"), 57);

  // Each letter names the first function carrying it in the map's order.
  Codes expected;
  // Which b function comes first depends on the map's iteration order, so the expectation is taken
  // from the map and not written out.
  StrMapIter it = brp_map_iter_();
  while (const char* name = brp_map_next_(hooked, &it, region.get())) {
    const char letter[2] = {static_cast<const char*>(brp_map_value_(&it, region.get()))[0], 0};
    // emplace leaves an existing key alone, which gives the same first-one-wins rule that
    // make_old_format follows.
    expected.emplace(letter, name);
  }
  EXPECT_EQ(text_entries(prefixes, region.get()), expected);
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected.at("s"), "system");
}

// `hooked` is empty, so there is no prefix to store and the failure must come from storing the
// function codes. The maps live on the stack, which leaves the small region to their entries. Exit
// status -1 is seen as 255.
TEST(OldFormatDeath, InsertFailure) {
  EXPECT_EXIT(
      {
        TestRegion tiny(600);
        StrMap codes{};
        StrMap prefixes{};
        StrMap hooked{};
        make_old_format(&codes, &prefixes, &hooked, tiny.get());
      },
      ::testing::ExitedWithCode(255), "^\\[0118\\] Something wrong on old format creation\n$");
}

// ---- server variables ----------------------------------------------------

TEST(EnvCrc, KnownValues) {
  // The empty text returns the initial value 0xFF. For "\xFF" the first XOR gives 0xFF ^ 0xFF = 0,
  // and shifting zero leaves 0x00; this also needs the byte to be taken as unsigned. QUERY_STRING
  // lands on 0xFF, the last slot of the table.
  const std::pair<const char*, unsigned> cases[] = {
      {"123456789", 0xF7}, {"", 0xFF},         {"REQUEST_METHOD", 0x9A},
      {"QUERY_STRING", 0xFF}, {"HTTP_HOST", 0x60}, {"\xFF", 0x00},
  };
  for (const auto& [text, crc] : cases) EXPECT_EQ(ovra_env_gencrc(text), crc) << text;
}

// An env table inside the region, at the unaligned address the root record
// gives it, with garbage in every slot.
EnvNameTable* new_env_table(const TestRegion& r) {
  auto* t = static_cast<EnvNameTable*>(brp_calloc(r.get(), 1, sizeof(EnvNameTable)));
  // The filler makes unset slots non-null, so a build that failed to clear the table would show up
  // as extra entries.
  std::memset(static_cast<void*>(t), 0x11, sizeof *t);
  return t;
}

// Slots are 8-byte pointers, so slot 0x9A (154) starts at byte 1232. memcpy is used because the
// table may be unaligned.
char* slot(const EnvNameTable* t, unsigned i) {
  char* p;
  std::memcpy(&p, reinterpret_cast<const unsigned char*>(t) + i * 8, sizeof p);
  return p;
}

// Lets the failure cases damage a finished table; the pointer is stored as given, without copying
// the text.
void set_slot(EnvNameTable* t, unsigned i, const char* p) {
  std::memcpy(reinterpret_cast<unsigned char*>(t) + i * 8, &p, sizeof p);
}

TEST(EnvTable, BuildPutsEachNameInItsSlot) {
  TestRegion region;
  EnvNameTable* table = new_env_table(region);
  ovra_make_env_table(region.get(), table, 0);
  std::map<unsigned, std::string> filled;
  for (unsigned i = 0; i < 256; ++i) {
    if (char* p = slot(table, i)) {
      // The slot must hold a copy inside the region, not a pointer to the constant in kEnvNames.
      EXPECT_TRUE(region.owns(p)) << i;
      filled[i] = p;
    }
  }
  std::map<unsigned, std::string> expected;
  // Two names with the same CRC would collapse into one key here, and the size comparison below
  // would then fail.
  for (const char* name : kEnvNames) expected[ovra_env_gencrc(name)] = name;
  EXPECT_EQ(filled, expected);
  EXPECT_EQ(filled.size(), kEnvNameCount);
  EXPECT_EQ(filled.at(0x9A), "REQUEST_METHOD");
  EXPECT_EQ(filled.at(0x60), "HTTP_HOST");

  const uint64_t requests = region.requests();
  ovra_make_env_table(nullptr, table, 1);  // passes, or the test process would end
  EXPECT_EQ(region.requests(), requests);
}

// ---- failures that end the build ---------------------------------------

struct DeathCase {
  const char* name;
  // Receives the path of a file that does not exist and is expected to end the process; returning
  // normally fails the test.
  std::function<void(const std::string& dir_path)> run;
  // A regular expression matched against stderr, which is why brackets and parentheses are
  // escaped.
  const char* message;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class AuxDeath : public ::testing::TestWithParam<DeathCase> {};

TEST_P(AuxDeath, PrintsNumberedMessageAndExits) {
  TempDir dir;
  const DeathCase& c = GetParam();
  const std::string missing = dir.missing();
  // EXPECT_EXIT runs the statement in a child process, so the test program survives the exit.
  EXPECT_EXIT(c.run(missing), ::testing::ExitedWithCode(255), c.message);
}

// Each runner gets the path of a file that does not exist; the ones that need
// a real file write it next to it.
std::string sibling(const std::string& missing, const char* content) {
  // Swaps the last path component, so the file lands in the directory of the test's TempDir.
  const std::string p = std::filesystem::path(missing).replace_filename("rules.yaml").string();
  // The stream is a temporary that closes at the end of this statement, so the content is written
  // out before a reader opens the path.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

// The slot is a throwaway local, since the callers expect the process to end before it is used.
// "12abc" fails although 12 converts, because text remains after the number.
void signs_of(const std::string& path) {
  int64_t v = 0;
  make_signs(path.c_str(), &v, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, AuxDeath,
    ::testing::Values(
        DeathCase{"PreffixNoFile",
                  [](const std::string& p) {
                    TestRegion r;
                    make_transformators(p.c_str(), new_map(r), r.get(), 0);
                  },
                  "^\\[0085\\] Failed to open file!\n$"},
        DeathCase{"DangerNoFile",
                  [](const std::string& p) {
                    TestRegion r;
                    // Uses check mode, showing that an unreadable file ends the process there too
                    // instead of counting as a difference.
                    make_danger(p.c_str(), new_map(r), r.get(), 1);
                  },
                  "^\\[0115\\] Failed to open file!\n$"},
        DeathCase{"WriteloggersNoFile",
                  [](const std::string& p) {
                    TestRegion r;
                    make_writeloggers(p.c_str(), new_map(r), r.get(), 0);
                  },
                  "^\\[0117\\] Failed to open file!\n$"},
        DeathCase{"SignsNoFile", [](const std::string& p) { signs_of(p); },
                  "^\\[0181\\] Failed to open file!\n$"},
        DeathCase{"SignsNotNumeric",
                  [](const std::string& p) { signs_of(sibling(p, "signs: abc\n")); },
                  "^\\[0200\\] Can't convert a abc signed long \\(Errno:22, Invalid argument\\)\n$"},
        DeathCase{"SignsTrailingText",
                  [](const std::string& p) { signs_of(sibling(p, "signs: 12abc\n")); },
                  "^\\[0200\\] Can't convert a 12abc signed long \\(Errno:22, "},
        DeathCase{"SignsOverflow",
                  [](const std::string& p) {
                    // One more than INT64_MAX, so the conversion reports ERANGE (34) and not
                    // EINVAL (22).
                    signs_of(sibling(p, "signs: 9223372036854775808\n"));
                  },
                  "^\\[0200\\] Can't convert a 9223372036854775808 signed long \\(Errno:34, "
                  "Numerical result out of range\\)\n$"},
        DeathCase{"PreffixInsertFailure",
                  [](const std::string& p) {
                    // The map is on the stack, so the region has to hold just the entry, which
                    // does not fit.
                    TestRegion tiny(120);
                    StrMap m{};
                    make_transformators(
                        sibling(p, "preffix:\n  - b: [a_function_with_a_long_name]\n").c_str(),
                        &m, tiny.get(), 0);
                  },
                  "^Something wrong on fields reading\n$"},
        DeathCase{"EnvMissingName",
                  [](const std::string&) {
                    TestRegion r;
                    EnvNameTable* t = new_env_table(r);
                    // The table starts out full of filler, so it has to be built before a single
                    // slot can be damaged meaningfully.
                    ovra_make_env_table(r.get(), t, 0);
                    set_slot(t, 0x9A, nullptr);
                    ovra_make_env_table(nullptr, t, 1);
                  },
                  "^\\[0120\\] Something wrong on env table test can't find REQUEST_METHOD\n$"},
        DeathCase{"EnvWrongText",
                  [](const std::string&) {
                    TestRegion r;
                    EnvNameTable* t = new_env_table(r);
                    ovra_make_env_table(r.get(), t, 0);
                    // The literal lies outside the region, which does not matter here: the check
                    // compares the text in the slot, and the extra X makes it differ.
                    set_slot(t, ovra_env_gencrc("QUERY_STRING"), "QUERY_STRINGX");
                    ovra_make_env_table(nullptr, t, 1);
                  },
                  "^\\[0121\\] Something wrong on env table test wrong value "
                  "QUERY_STRING=>QUERY_STRINGX\n$"},
        DeathCase{"EnvCopyFailure",
                  [](const std::string&) {
                    // The table alone takes 256 * 8 = 2048 bytes, leaving at most 152 for the
                    // copies of 21 names. The pattern leaves open which name fails.
                    TestRegion tiny(2200);
                    EnvNameTable* t = new_env_table(tiny);
                    ovra_make_env_table(tiny.get(), t, 0);
                  },
                  "^\\[0123\\] Something wrong with mem alloc for env table for string "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
