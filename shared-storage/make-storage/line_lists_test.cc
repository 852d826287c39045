// Tests of the line-list readers: what each stores for small list files, the
// suffix filter of the suspicious-file list, PCRE blocks that are usable and
// identical between builds, and missing files that leave their slots empty.
#include "make-storage/line_lists.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "make-storage/stored_expr.h"
#include "support/fixture.h"
#include "support/region.h"
#include "support/values.h"

namespace {

using namespace test_support;

// ---- helpers -------------------------------------------------------------

template <typename T>
T load(const void* p) {
  // Copying the bytes lets a T be read from an address that is not aligned for it; T must be
  // trivially copyable.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Looks at raw bytes, padding included, so it shows that a struct was left exactly as it was
// zeroed. A length of 0 gives true.
bool all_zero(const void* p, size_t n) {
  auto* c = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (c[i] != 0) return false;
  }
  return true;
}

// Reads the value as NUL-terminated text, so the caller must have stored the terminator with it.
// The marker text keeps a missing key apart from an empty value.
std::string text_value(StrMap* m, const char* key, Region* region) {
  auto* v = static_cast<const char*>(brp_map_get_(m, key, region));
  return v == nullptr ? std::string("<absent>") : std::string(v);
}

// Copies the node texts, so the result stays valid after the list is changed or freed.
std::vector<std::string> susp_list() {
  std::vector<std::string> out;
  for (const SuspNode* n = susp_list_head(); n != nullptr; n = n->next) out.emplace_back(n->text);
  return out;
}

// The stored texts of a set, as stored (reversed).
std::vector<std::string> set_items(const RevOrderedSet& set) {
  // Treats `items` as raw bytes holding one 8-byte pointer per text and loads each by offset,
  // which needs no alignment. The copies keep the order of the set.
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.count; ++i) {
    out.emplace_back(load<char*>(reinterpret_cast<const unsigned char*>(set.items) + i * 8));
  }
  return out;
}

// ---- black URLs ------------------------------------------------------------

struct BlackUrlCase {
  const char* name;
  const char* content;
  std::map<std::string, int32_t> keys;
};

void PrintTo(const BlackUrlCase& c, std::ostream* os) { *os << c.name; }

class BlackUrls : public ::testing::TestWithParam<BlackUrlCase> {};

TEST_P(BlackUrls, StoresTrimmedLinesWithValueOne) {
  const BlackUrlCase& c = GetParam();
  TempDir dir;
  TestRegion region;
  StrMap map{};
  read_file_from_map(dir.write("black_urls_list", c.content).c_str(), &map, region.get());
  // Comparing the whole map makes an extra key fail just as a missing one does; the node counter
  // is then checked against the same number.
  EXPECT_EQ(int_entries(&map, region.get()), c.keys);
  EXPECT_EQ(val(map.nnodes), c.keys.size());
}

// Trimming comes before the key is stored, so in DuplicateKeepsOne both lines become "a.com" and
// share one node. The end of a line loses spaces, tabs, CR and LF, while the front loses spaces
// alone.
INSTANTIATE_TEST_SUITE_P(
    Lines, BlackUrls,
    ::testing::Values(
        BlackUrlCase{"PaddedCrLf", "  evil.example.com \r\n", {{"evil.example.com", 1}}},
        BlackUrlCase{"BlankLines", "   \n\n \t\r\n", {}},
        BlackUrlCase{"SingleCharacter", "x\n", {{"x", 1}}},
        BlackUrlCase{"NoFinalNewline", "a.com\nb.com", {{"a.com", 1}, {"b.com", 1}}},
        BlackUrlCase{"DuplicateKeepsOne", "a.com\n  a.com\t\n", {{"a.com", 1}}},
        // Only spaces are skipped in front; a leading tab is part of the key.
        BlackUrlCase{"LeadingTabKept", "\ta.com\n", {{"\ta.com", 1}}},
        BlackUrlCase{"InnerBlanksKept", "a b.com \n", {{"a b.com", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BlackUrlsLong, LineOverBufferArrivesInPieces) {
  TempDir dir;
  TestRegion region;
  StrMap map{};
  // The 4096-byte buffer keeps one byte for the NUL, so the first read takes exactly these 4095
  // letters and the next one starts at "tail". Each piece is then stored as a key of its own.
  const std::string first(4095, 'a');
  read_file_from_map(dir.write("l", first + "tail\n").c_str(), &map, region.get());
  EXPECT_EQ(int_entries(&map, region.get()),
            (std::map<std::string, int32_t>{{first, 1}, {"tail", 1}}));
}

TEST(BlackUrlsDeath, InsertFailureEndsTheBuild) {
  TempDir dir;
  const std::string path = dir.write("black_urls_list", "a-rather-long-domain.example.com\n");
  // The statement runs in a child process, so the exit does not end the test program. The key has
  // 32 characters and a region made with 80 has no room for what the insert needs; the pattern is
  // anchored at both ends, so the message must stand alone on stderr.
  EXPECT_EXIT(
      {
        TestRegion tiny(80);
        StrMap map{};
        read_file_from_map(path.c_str(), &map, tiny.get());
      },
      ::testing::ExitedWithCode(255), "^\\[0001\\] Something wrong on file or url init\n$");
}

// ---- function-parameter patterns ----------------------------------------

struct ParamsCase {
  const char* name;
  const char* content;
  // The character is '0' plus the sum of the list bits, so it leaves the decimal digits once the
  // sum exceeds 9.
  char fopen_flags;  // byte 2 of fopen's hook code afterwards
};

void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class ParamsPatterns : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(ParamsPatterns, SetsFlagsOfHookedFunctionsOnly) {
  const ParamsCase& c = GetParam();
  TempDir dir;
  TestRegion region;
  StrMap hooked{};
  // The size of 4 covers three characters and the NUL, which text_value relies on. Byte 2, here
  // '0', is the one the reader may rewrite.
  ASSERT_EQ(brp_map_set_(&hooked, "fopen", "fs0", 4, region.get()), 0);
  ASSERT_EQ(brp_map_set_(&hooked, "system", "ed0", 4, region.get()), 0);
  // Taken after the two inserts, so that their own requests do not count against the reader.
  const uint64_t before = region.requests();

  read_file_params_from_map(dir.write("params_pattern_list", c.content).c_str(), &hooked,
                            region.get());

  EXPECT_EQ(text_value(&hooked, "fopen", region.get()), std::string("fs") + c.fopen_flags);
  // No case names "system", so its code must come through unchanged whatever the line says about
  // other functions.
  EXPECT_EQ(text_value(&hooked, "system", region.get()), "ed0");
  EXPECT_EQ(val(hooked.nnodes), 2u) << "functions that preffix did not create stay out";
  EXPECT_EQ(region.requests(), before) << "the reader only rewrites hook codes";
}

// The bits are 1 for suspicious files, 2 for black URLs, 4 for code-execution patterns and 8 for
// the log check. Black URLs with the log check give '0' + 10, which is ':', and all four give '0'
// + 15, which is '?'. An item must match a list name in full, so "black_urls_lis" adds nothing. A
// line whose items are all unknown writes nothing, which is why LaterLineWithoutItemsKeeps still
// shows '2' rather than '0'.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParamsPatterns,
    ::testing::Values(
        ParamsCase{"BlackUrlsAndLogCheck", "fopen:black_urls_list,log_check_list\n", ':'},
        ParamsCase{"SpaceSeparator", "fopen black_urls_list\n", '2'},
        ParamsCase{"LeadingSpacesAndBlanksBetween",
                   "   fopen : suspicious_files_list, rce_patterns_list\r\n", '5'},
        ParamsCase{"AllFourLists",
                   "fopen:suspicious_files_list,black_urls_list,rce_patterns_list,log_check_list",
                   '?'},
        ParamsCase{"DoubledColon", "fopen::rce_patterns_list\n", '4'},
        ParamsCase{"UnknownItemsIgnored", "fopen:black_urls_lis,other,black_urls_list\n", '2'},
        ParamsCase{"NoKnownItemLeavesCode", "fopen:whatever_list\n", '0'},
        ParamsCase{"NameWithoutSeparatorIgnored", "fopen\n", '0'},
        ParamsCase{"LaterLineReplaces", "fopen:black_urls_list\nfopen:rce_patterns_list\n", '4'},
        ParamsCase{"LaterLineWithoutItemsKeeps", "fopen:black_urls_list\nfopen:nothing\n", '2'},
        ParamsCase{"UnhookedFunctionChangesNothing", "curl_exec:black_urls_list\n", '0'}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParamsLineParse, NameAndFlags) {
  ParamsLine p{};
  const char line[] = "  fopen:black_urls_list,log_check_list\n";
  // The length leaves out the terminating NUL of the array.
  ASSERT_TRUE(parse_params_line(line, sizeof line - 1, &p));
  EXPECT_EQ(std::string(p.name, p.name_len), "fopen");
  EXPECT_EQ(p.flags, kListBlackUrls | kListLogCheck);

  // The length bounds the parse: the second item lies beyond it.
  ASSERT_TRUE(parse_params_line(line, 24, &p));
  // Two spaces, "fopen" and the colon take 8 bytes, the first item 15 and the comma 1, so 24 bytes
  // end right after the comma.
  EXPECT_EQ(p.flags, kListBlackUrls);

  // The first line has a name but no separator after it; the second consists of leading spaces,
  // which are skipped and cannot serve as the separator.
  EXPECT_FALSE(parse_params_line("fopen\n", 6, &p));
  EXPECT_FALSE(parse_params_line("   ", 3, &p));
}

// ---- remote-code-execution patterns ------------------------------------

struct StoredPattern {
  std::string pattern;
  int32_t log;
  int32_t status;
  // Compares the pattern text and both numbers, so one comparison of two vectors checks content
  // and order together. Compiled blocks are left to other checks because their bytes are not
  // predictable here.
  bool operator==(const StoredPattern&) const = default;
};

void PrintTo(const StoredPattern& p, std::ostream* os) {
  *os << "{\"" << p.pattern << "\", log " << p.log << ", status " << p.status << "}";
}

// Follows `next` until null, so a null head gives an empty vector, the expected result for an
// empty file.
std::vector<StoredPattern> walk(const RcePattern* p) {
  std::vector<StoredPattern> out;
  for (; p != nullptr; p = p->next) out.push_back({p->pattern, p->log, p->status});
  return out;
}

// Runs a stored expression the way the runtime does: blocks copied to aligned
// memory, study data through an extra record. Returns the pcre_exec result.
int run_stored(const RcePattern* p, const std::string& subject) {
  // Call this for a record with status kRceCompiled: a failed one has a null code pointer and size
  // 0, and there would be nothing to execute.
  void* code = std::malloc(p->code_size);
  std::memcpy(code, p->code, p->code_size);
  void* study = nullptr;
  pcre_extra extra{};
  if (p->study != nullptr) {
    study = std::malloc(p->study_size);
    std::memcpy(study, p->study, p->study_size);
    // pcre_exec looks at a field of the extra record when its flag is set, so the study pointer
    // has no effect without this line.
    extra.flags = PCRE_EXTRA_STUDY_DATA;
    extra.study_data = study;
  }
  int ovector[30];
  // Anchoring permits a match at the first byte alone. Without it "zsh -c id" would match from its
  // second character, where "sh -c" begins. The 30 ints give room for ten offset pairs; a match
  // without groups returns 1.
  const int rc = pcre_exec(static_cast<pcre*>(code), study != nullptr ? &extra : nullptr,
                           subject.data(), static_cast<int>(subject.size()), 0,
                           PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, 30);
  std::free(study);
  std::free(code);
  return rc;
}

struct RceCase {
  const char* name;
  const char* content;
  std::vector<StoredPattern> stored;
};

void PrintTo(const RceCase& c, std::ostream* os) { *os << c.name; }

class RcePatterns : public ::testing::TestWithParam<RceCase> {};

TEST_P(RcePatterns, StoresPatternsInFileOrder) {
  const RceCase& c = GetParam();
  TempDir dir;
  TestRegion region;
  const RcePattern* first =
      read_file_from_storage(dir.write("rce_patterns_list", c.content).c_str(), region.get());
  EXPECT_EQ(walk(first), c.stored);
  for (const RcePattern* p = first; p != nullptr; p = p->next) {
    // Both the record and its text must lie in the region, as nothing stored may point to the
    // heap.
    EXPECT_TRUE(region.owns(p) && region.owns(p->pattern));
    if (p->status == kRceCompiled) {
      EXPECT_TRUE(region.owns(p->code));
      EXPECT_GT(val(p->code_size), 0u);
      // PCRE may find nothing worth recording when it studies a pattern, so a compiled record
      // without study data is valid. Pointer and size must agree in either case.
      EXPECT_EQ(val(p->study) == nullptr, val(p->study_size) == 0);
    } else {
      // A record that failed keeps its pattern text but must have empty blocks, so that no reader
      // follows a leftover pointer or size.
      EXPECT_EQ(val(p->code), nullptr);
      EXPECT_EQ(val(p->code_size), 0u);
      EXPECT_EQ(val(p->study), nullptr);
      EXPECT_EQ(val(p->study_size), 0u);
    }
  }
}

// A line is split at its first two bars: the first field is dropped, the middle one sets log to 1
// when it is exactly "log", and the rest is the pattern. So "x|log|a|b" gives "a|b" with log 1,
// while "a|b" has too few bars to split and is a pattern as a whole with log 0. A pattern that
// does not compile stays in the list with status -1, keeping the order of the others.
INSTANTIATE_TEST_SUITE_P(
    Lines, RcePatterns,
    ::testing::Values(
        RceCase{"LogField", "rce1|log|eval\\s*\\(\n", {{"eval\\s*\\(", 1, 1}}},
        RceCase{"OtherMiddleField", "rce1|quiet|system\n", {{"system", 0, 1}}},
        RceCase{"LogIsCaseSensitive", "x|LOG|a\n", {{"a", 0, 1}}},
        RceCase{"LogMustBeWhole", "x|logs|a\n", {{"a", 0, 1}}},
        RceCase{"EmptyMiddleField", "x||a\n", {{"a", 0, 1}}},
        RceCase{"PatternKeepsFurtherBars", "x|log|a|b\n", {{"a|b", 1, 1}}},
        RceCase{"SingleBarIsWholePattern", "a|b\n", {{"a|b", 0, 1}}},
        RceCase{"BlankLinesAnywhere", "\n   \nabc\n\n  def \t\r\n\n",
                {{"abc", 0, 1}, {"def", 0, 1}}},
        RceCase{"NotCompilingKept", "(unclosed\nok\n", {{"(unclosed", 0, -1}, {"ok", 0, 1}}},
        RceCase{"EmptyFile", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RcePatternsRun, StoredExpressionMatchesLikeTheSource) {
  TempDir dir;
  TestRegion region;
  const RcePattern* p = read_file_from_storage(
      dir.write("rce", "a|log|(?:sh|bash)\\s+-c\nb|x|[0-9]{3}z\n").c_str(), region.get());
  ASSERT_NE(p, nullptr);
  // The second record is used below, so the test stops here rather than follow a null pointer.
  ASSERT_NE(val(p->next), nullptr);
  EXPECT_GE(run_stored(p, "bash -c id"), 1);
  EXPECT_EQ(run_stored(p, "zsh -c id"), PCRE_ERROR_NOMATCH);
  EXPECT_GE(run_stored(p->next, "123z"), 1);
  EXPECT_EQ(run_stored(p->next, "12z"), PCRE_ERROR_NOMATCH);

  // The stored sizes are the ones PCRE reports for the same pattern.
  const char* err;
  int off;
  pcre* re = pcre_compile("(?:sh|bash)\\s+-c", 0, &err, &off, nullptr);
  ASSERT_NE(re, nullptr);
  size_t size = 0;
  // PCRE_INFO_SIZE covers the compiled block without study data, hence the null extra argument;
  // the result must go into a size_t.
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  EXPECT_EQ(val(p->code_size), size);
  pcre_free(re);
}

TEST(RcePatternsRegion, RecordThatDoesNotFitDropsTheList) {
  TempDir dir;
  const std::string path = dir.write("rce", "abc\nabd\n");
  // Room for the first record and its text, not for the second record.
  TestRegion small(200);
  // The first record was already built, yet the result is null: callers get a complete list or
  // none.
  EXPECT_EQ(read_file_from_storage(path.c_str(), small.get()), nullptr);

  // A single record whose compiled block does not fit keeps status -1.
  const std::string one = dir.write("rce1", "abc\n");
  TestRegion small1(200);
  const RcePattern* p = read_file_from_storage(one.c_str(), small1.get());
  ASSERT_NE(p, nullptr);
  // Running out of room for the compiled block is handled like a pattern that does not compile:
  // the record stays, marked as failed. Only a missing record or text drops the list.
  EXPECT_EQ(val(p->status), kRceFailed);
  EXPECT_EQ(val(p->code), nullptr);
  EXPECT_EQ(val(p->code_size), 0u);
}

// ---- PCRE blocks are the same in every build -----------------------------

unsigned char g_fill = 0;
// Has the signature of pcre_malloc and fills each block with g_fill, so a byte that PCRE never
// writes shows the fill value. The memory comes from malloc, so free can release it.
void* dirty_malloc(size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) std::memset(p, g_fill, n);
  return p;
}

TEST(StoreCompiledPcre, BlocksDoNotDependOnHeapContents) {
  // A named group leaves unwritten padding in the compiled block.
  const char* pattern = "(?<word>x+)\\k<word>y";
  TestRegion a;
  TestRegion b;
  void* code[2];
  void* study[2];
  uint64_t code_size[2];
  uint64_t study_size[2];
  Region* regions[2] = {a.get(), b.get()};
  // pcre_malloc is a global of the library, so the old value has to be put back for the tests that
  // follow.
  void* (*saved)(size_t) = pcre_malloc;
  for (int i = 0; i < 2; ++i) {
    // The two values are bitwise complements, so an unwritten byte that reached the stored block
    // would differ between the two rounds.
    g_fill = i == 0 ? 0x55 : 0xAA;
    pcre_malloc = dirty_malloc;
    // A non-fatal check is used inside the loop so that a failure still reaches the line that
    // restores the allocator.
    EXPECT_EQ(store_compiled_pcre(regions[i], pattern, 0, &code[i], &code_size[i], &study[i],
                                  &study_size[i]),
              1);
    EXPECT_EQ(pcre_malloc, dirty_malloc) << "the caller's allocator is restored";
    pcre_malloc = saved;
  }
  // Equal sizes are required before the bytes are compared, since memcmp would otherwise run past
  // the shorter block.
  ASSERT_EQ(code_size[0], code_size[1]);
  EXPECT_EQ(std::memcmp(code[0], code[1], code_size[0]), 0);
  ASSERT_EQ(study_size[0], study_size[1]);
  // With size 0 there is no study block to compare.
  if (study_size[0] != 0) {
    EXPECT_EQ(std::memcmp(study[0], study[1], study_size[0]), 0);
  }
}

TEST(StoreCompiledPcre, FailureLeavesOutputsEmpty) {
  TestRegion region;
  // The outputs start out non-null and non-zero, so the checks below show that the failing call
  // clears them itself and does not merely leave them alone.
  void* code = &region;
  void* study = &region;
  uint64_t code_size = 7;
  uint64_t study_size = 7;
  EXPECT_EQ(store_compiled_pcre(region.get(), "a(", 0, &code, &code_size, &study, &study_size),
            -1);
  EXPECT_EQ(code, nullptr);
  EXPECT_EQ(study, nullptr);
  EXPECT_EQ(code_size, 0u);
  EXPECT_EQ(study_size, 0u);
}

// True when two regions of n bytes hold the same bytes except in 8-byte slots
// that hold addresses of the same offset inside their own region.
bool same_but_addresses(const unsigned char* a, const unsigned char* b, size_t n,
                        int* address_slots) {
  *address_slots = 0;
  // The two regions lie at different addresses, so stored pointers are compared as offsets from
  // these bases.
  const auto base_a = reinterpret_cast<uintptr_t>(a);
  const auto base_b = reinterpret_cast<uintptr_t>(b);
  for (size_t i = 0; i < n;) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    bool matched = false;
    // The first differing byte need not be the first byte of the address, because the low bytes
    // can agree. With bases 0x10000 and 0x20000 and offset 0x40, a little-endian slot starts 40 00
    // 01 against 40 00 02, so it begins two bytes before i. All starts from i - 7 to i are tried,
    // cut off at both ends of the region.
    for (size_t j = i >= 7 ? i - 7 : 0; j <= i && j + 8 <= n; ++j) {
      const auto va = load<uint64_t>(a + j);
      const auto vb = load<uint64_t>(b + j);
      // The upper bound is tested for `va` alone; equal offsets then put `vb` within n bytes of
      // its own base too.
      if (va >= base_a && va < base_a + n && vb >= base_b && va - base_a == vb - base_b) {
        matched = true;
        ++*address_slots;
        // Continues behind the slot. As j + 8 is greater than i, the scan moves forward each time.
        i = j + 8;
        break;
      }
    }
    // A difference that no address explains, such as leftover heap bytes, ends the comparison.
    if (!matched) return false;
  }
  return true;
}

TEST(LineListsDeterminism, TwoBuildsDifferOnlyInAddresses) {
  TempDir dir;
  // The three lines cover a named group, a pattern that fails to compile and one that compiles
  // without groups, so both outcomes of a record are compared.
  const std::string rce =
      dir.write("rce", "a|log|(?<w>x+)\\k<w>\nbroken(\nb|x|[a-z]+\\d{2}\n");
  const std::string urls = dir.write("urls", "a.com\nb.com\nc.com\n");
  const std::string excl = dir.write("excl", "x/a.php\nb.php\na.php\n");
  TestRegion a(1 << 16);
  TestRegion b(1 << 16);
  for (TestRegion* r : {&a, &b}) {
    // The map, the set and the list head are placed in the region as well, so the pointers they
    // hold are part of the compared bytes. Both rounds must make their requests in the same order,
    // or the offsets would differ.
    auto* map = static_cast<StrMap*>(brp_calloc(r->get(), 1, sizeof(StrMap)));
    auto* set = static_cast<RevOrderedSet*>(brp_calloc(r->get(), 1, sizeof(RevOrderedSet)));
    auto** head = static_cast<RcePattern**>(brp_calloc(r->get(), 1, sizeof(void*)));
    read_file_from_map(urls.c_str(), map, r->get());
    RcePattern* first = read_file_from_storage(rce.c_str(), r->get());
    std::memcpy(head, &first, sizeof first);
    read_rev_ordered_set_from_file(excl.c_str(), set, r->get());
  }
  EXPECT_EQ(a.requests(), b.requests());
  int slots = 0;
  EXPECT_TRUE(same_but_addresses(a.bytes(), b.bytes(), a.size(), &slots));
  EXPECT_GT(slots, 10) << "the comparison saw the stored addresses";
}

// ---- suspicious-file list ------------------------------------------------

struct SuspCase {
  const char* name;
  std::vector<std::string> files;  // read one after the other
  std::vector<std::string> list;   // the list afterwards, in order
};

void PrintTo(const SuspCase& c, std::ostream* os) { *os << c.name; }

class SuspList : public ::testing::TestWithParam<SuspCase> {
 protected:
  // The list outlives a test, so it is emptied here even when an assertion failed.
  void TearDown() override { free_susp_list(); }
};

TEST_P(SuspList, KeepsShortestSuffixes) {
  const SuspCase& c = GetParam();
  TempDir dir;
  // Starts from an empty list whatever ran before; a leftover entry would change which lines the
  // filter accepts.
  free_susp_list();
  for (size_t i = 0; i < c.files.size(); ++i) {
    add_susp_file_to_list(dir.write("suspicious_files_list." + std::to_string(i), c.files[i]).c_str());
  }
  EXPECT_EQ(susp_list(), c.list);
}

// Removal comes before the check for a covering suffix. In EqualEntryMovesToTail the second
// "x.php" therefore removes the first, finds nothing that covers it and is appended after "y.php".
// In ShorterNoDotStillFilters "php" gets in because the list is empty, and then drops "x.php",
// which ends with it. The list carries over from one file to the next, so in AcrossFiles the
// second file removes "a/x.php".
INSTANTIATE_TEST_SUITE_P(
    Files, SuspList,
    ::testing::Values(
        SuspCase{"LongerFirst", {"wp/x.php\nx.php\n"}, {"x.php"}},
        SuspCase{"ShorterFirst", {"x.php\nwp/x.php\n"}, {"x.php"}},
        SuspCase{"SeveralEndingWithNewOne", {"a/x.php\nb/x.php\nc.php\nx.php\n"},
                 {"c.php", "x.php"}},
        SuspCase{"UnrelatedKept", {"a.php\nb.php\n"}, {"a.php", "b.php"}},
        SuspCase{"EqualEntryMovesToTail", {"x.php\ny.php\nx.php\n"}, {"y.php", "x.php"}},
        SuspCase{"NoDotAcceptedWhileEmpty", {"php\n"}, {"php"}},
        SuspCase{"NoDotDroppedOnceNotEmpty", {"a.php\nphp\nnodot\n"}, {"a.php"}},
        SuspCase{"SameNoDotTextDropped", {"php\nphp\n"}, {"php"}},
        SuspCase{"ShorterNoDotStillFilters", {"php\nx.php\n"}, {"php"}},
        SuspCase{"CommentOnlyLine", {"# all.php\n   # note\n"}, {}},
        SuspCase{"CommentAfterName", {"  file.php \t # why\n"}, {"file.php"}},
        SuspCase{"TrimmedBothEnds", {"\t\r b.php \r\n"}, {"b.php"}},
        SuspCase{"BlankLinesSkipped", {"\n\n  \na.php\n\n"}, {"a.php"}},
        SuspCase{"AcrossFiles", {"a/x.php\nb.inc\n", "x.php\n"}, {"b.inc", "x.php"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The filter as a plain model: every entry that ends with the new one goes,
// then the new one goes in unless an entry left ends it. Random entries over
// a four-letter alphabet make many suffix relations, equal entries and
// entries without a dot, read from several files one after the other.
std::vector<std::string> filter_model(const std::vector<std::string>& entries) {
  std::vector<std::string> list;
  auto ends = [](const std::string& text, const std::string& suffix) {
    // The size test has to come first, because the unsigned subtraction would wrap for a suffix
    // longer than the text.
    return suffix.size() <= text.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  for (const std::string& e : entries) {
    // An entry without a dot is skipped before anything is removed, so it cannot clear out the
    // list; the first entry is exempt.
    if (!list.empty() && e.find('.') == std::string::npos) continue;
    // Doing this after the coverage check would leave an equal entry at its old place, and the
    // order would no longer match the list.
    std::erase_if(list, [&](const std::string& x) { return ends(x, e); });
    bool covered = false;
    for (const std::string& x : list) covered = covered || ends(e, x);
    if (!covered) list.push_back(e);
  }
  return list;
}

TEST(SuspListFile, AgreesWithPlainModelOnRandomEntries) {
  TempDir dir;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    uint32_t state = seed;
    auto next = [&] {
      // A fixed generator makes each seed repeatable. Unsigned overflow is well defined, and the
      // upper 16 bits are used because the low bits of such a generator repeat quickly.
      state = state * 1103515245u + 12345u;
      return state >> 16;
    };
    std::vector<std::string> entries;
    std::vector<std::string> files(3);
    for (auto& file : files) {
      for (int i = 0; i < 150; ++i) {
        std::string e;
        // Gives 1 to 6 characters. The alphabet has no blank and no '#', so trimming and comment
        // cutting leave the entries alone and the model can ignore both.
        for (uint32_t n = 1 + next() % 6; n > 0; --n) e += "ab./"[next() % 4];
        entries.push_back(e);
        file += e + "\n";
      }
    }
    // Each seed needs an empty list, as the model starts from one.
    free_susp_list();
    for (size_t i = 0; i < files.size(); ++i) {
      add_susp_file_to_list(dir.write("suspicious_files_list." + std::to_string(i), files[i]).c_str());
    }
    EXPECT_EQ(susp_list(), filter_model(entries)) << "seed " << seed;
  }
  free_susp_list();
}

TEST(SuspListFile, MissingFileLeavesListAsItIs) {
  TempDir dir;
  free_susp_list();
  add_susp_file_to_list(dir.write("l", "a.php\n").c_str());
  add_susp_file_to_list(dir.missing().c_str());
  // A missing file adds nothing and also removes nothing that an earlier file brought in.
  EXPECT_EQ(susp_list(), std::vector<std::string>{"a.php"});
  free_susp_list();
  EXPECT_EQ(susp_list_head(), nullptr);
}

// ---- sets built from the list --------------------------------------------

TEST(RevOrderedSetFromFile, BuildsReversedSortedSetAndEmptiesList) {
  TempDir dir;
  TestRegion region;
  RevOrderedSet set{};
  free_susp_list();
  read_rev_ordered_set_from_file(
      dir.write("exclude_files_list", "cache/x.php\nb.php # old\nx.php\n\n").c_str(), &set,
      region.get());
  EXPECT_EQ(susp_list_head(), nullptr);
  // Three names are read, but "x.php" removes "cache/x.php", so two nodes remain and the set gets
  // exactly two slots.
  EXPECT_EQ(val(set.count), 2u);
  EXPECT_EQ(val(set.capacity), 2u);
  EXPECT_EQ(val(set.region), region.get());
  EXPECT_TRUE(region.owns(set.items));
  EXPECT_EQ(set_items(set), (std::vector<std::string>{"php.b", "php.x"}));
  // The 20-character path ends with the stored "x.php", which is enough for a partial match. The
  // full search for "cache/x.php" fails because the filter dropped that entry.
  EXPECT_GE(ovra_rev_ordered_find_partial(&set, "/var/www/cache/x.php", 20), 0);
  EXPECT_EQ(ovra_rev_ordered_find(&set, "cache/x.php", 11), -1);
}

TEST(RevOrderedSetFromFile, MissingOrEmptyFileLeavesSetZero) {
  TempDir dir;
  // A file of comments and blank lines leaves the list empty, so it must behave like a missing
  // file: no initialisation and no region request.
  for (const std::string& path : {dir.missing(), dir.write("empty", "# nothing\n\n")}) {
    TestRegion region;
    RevOrderedSet set{};
    read_rev_ordered_set_from_file(path.c_str(), &set, region.get());
    EXPECT_TRUE(all_zero(&set, sizeof set)) << path;
    EXPECT_EQ(region.requests(), 0u) << path;
  }
}

TEST(RevOrderedSetFromList, HeapSetWhenNoRegion) {
  TempDir dir;
  free_susp_list();
  add_susp_file_to_list(dir.write("l", "a.inc\nb.inc\n").c_str());
  RevOrderedSet set{};
  read_rev_ordered_set_from_list(&set, nullptr);
  EXPECT_EQ(susp_list().size(), 2u) << "building a set does not empty the list";
  // The list goes away before the texts are read, which shows that the set holds its own copies
  // and not pointers into the nodes.
  free_susp_list();
  EXPECT_EQ(val(set.region), nullptr);
  EXPECT_EQ(set_items(set), (std::vector<std::string>{"cni.a", "cni.b"}));
  // A set built without a region owns heap memory and has to be released explicitly.
  ovra_deallocated_rev_ordered_set(&set);
}

TEST(CopyRevOrderedSet, DuplicatesEveryTextIntoTheRegion) {
  RevOrderedSet src{};
  // Four slots for two texts make the capacity differ from the count, so the check below can tell
  // which of the two was copied.
  ovra_initialize_rev_ordered_set(&src, 4, nullptr);
  ovra_rev_ordered_set_insert(&src, "a.php", 5);
  ovra_rev_ordered_set_insert(&src, "b/c.inc", 7);

  TestRegion region;
  RevOrderedSet dst{};
  ASSERT_EQ(copy_rev_ordered_set_from_list(&dst, &src, region.get()), 0);
  EXPECT_EQ(val(dst.count), 2u);
  EXPECT_EQ(val(dst.capacity), 4u);
  EXPECT_EQ(val(dst.region), region.get());
  // The texts are already reversed in the source and must be copied as they are; inserting them
  // again would turn them round.
  EXPECT_EQ(set_items(dst), set_items(src));
  for (uint32_t i = 0; i < dst.count; ++i) {
    // Each text must be a duplicate inside the region, since the source is freed separately.
    EXPECT_TRUE(region.owns(load<char*>(reinterpret_cast<unsigned char*>(dst.items) + i * 8)));
  }
  EXPECT_GE(ovra_rev_ordered_find(&dst, "b/c.inc", 7), 0);

  RevOrderedSet heap{};
  ASSERT_EQ(copy_rev_ordered_set_from_list(&heap, &src, nullptr), 0);
  EXPECT_EQ(val(heap.region), nullptr);
  EXPECT_EQ(set_items(heap), set_items(src));
  // Both sets are released, which works because they share no text.
  ovra_deallocated_rev_ordered_set(&heap);
  ovra_deallocated_rev_ordered_set(&src);
}

TEST(CopyRevOrderedSet, EmptySourceAndFailedCopy) {
  TestRegion region;
  RevOrderedSet zero{};
  RevOrderedSet dst{};
  EXPECT_EQ(copy_rev_ordered_set_from_list(&dst, &zero, region.get()), 0);
  EXPECT_TRUE(all_zero(&dst, sizeof dst));
  EXPECT_EQ(region.requests(), 0u);

  RevOrderedSet src{};
  ovra_initialize_rev_ordered_set(&src, 2, nullptr);
  // Reversed, "a.php" is "php.a" and sorts before the run of 'q', so it is copied first and fits.
  // The 300 characters then exceed the small region, and the copy stops with a count of 1.
  const std::string long_text(300, 'q');
  ovra_rev_ordered_set_insert(&src, "a.php", 5);
  ovra_rev_ordered_set_insert(&src, long_text.c_str(), static_cast<uint32_t>(long_text.size()));
  TestRegion small(200);
  RevOrderedSet part{};
  EXPECT_EQ(copy_rev_ordered_set_from_list(&part, &src, small.get()), -1);
  EXPECT_EQ(val(part.count), 1u) << "count covers only the texts copied";
  ovra_deallocated_rev_ordered_set(&src);
}

// ---- missing files -------------------------------------------------------

TEST(MissingListFiles, LeaveEverySlotEmpty) {
  TempDir dir;
  TestRegion region;
  StrMap urls{};
  StrMap hooked{};
  // The maps start zeroed and the region unused, so any key, counter or request that a reader made
  // before noticing the missing file would show up below.
  read_file_from_map(dir.missing().c_str(), &urls, region.get());
  read_file_params_from_map(dir.missing().c_str(), &hooked, region.get());
  EXPECT_EQ(read_file_from_storage(dir.missing().c_str(), region.get()), nullptr);
  EXPECT_TRUE(all_zero(&urls, sizeof urls));
  EXPECT_TRUE(all_zero(&hooked, sizeof hooked));
  EXPECT_EQ(region.requests(), 0u);
}

}  // namespace
