// Tests of RevOrderedSet: the two comparisons, ordering and duplicates, full
// and failed sets, exact and suffix lookups (checked against a brute-force
// suffix scan), on the heap and in a region.
#include "containers/rev_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"

namespace {

// Undoes the back-to-front storage. A stored char* converts implicitly to std::string up to its
// first NUL, so this suits only texts without embedded NULs.
std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// Does not check i against count, which lets tests look at slots that no insert has filled.
char* item(const RevOrderedSet& set, uint32_t i) {
  char* p;
  std::memcpy(&p, reinterpret_cast<const unsigned char*>(set.items) + i * sizeof p, sizeof p);
  return p;
}

// The length travels separately, so a probe may contain NULs and needs no terminator.
int find(const RevOrderedSet& set, const std::string& probe) {
  return ovra_rev_ordered_find(&set, probe.data(), static_cast<uint32_t>(probe.size()));
}
int find_partial(const RevOrderedSet& set, const std::string& probe) {
  return ovra_rev_ordered_find_partial(&set, probe.data(), static_cast<uint32_t>(probe.size()));
}
int insert(RevOrderedSet* set, const std::string& text) {
  return ovra_rev_ordered_set_insert(set, text.data(), static_cast<uint32_t>(text.size()));
}

// The set as the texts that were inserted, in array order.
std::vector<std::string> contents(const RevOrderedSet& set) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < set.count; i++) out.push_back(reversed(item(set, i)));
  return out;
}

// Heap sets, or sets in a region owned by the fixture.
class RevSetTest : public ::testing::TestWithParam<bool> {
 protected:
  // The buffer is prepared for heap runs too, though only region runs hand it out. It must not be
  // resized afterwards, because region sets keep addresses inside it.
  RevSetTest() : buffer_(1 << 16) {
    EXPECT_EQ(brp_malloc_init2(buffer_.data(), buffer_.size()), 0);
  }
  ~RevSetTest() override {
    // Releasing comes before the in-use check, which would otherwise count the live arrays and
    // texts. The records themselves are still alive here, since members are destroyed after this
    // body.
    for (RevOrderedSet* s : made_) ovra_deallocated_rev_ordered_set(s);
    if (GetParam()) {
      EXPECT_EQ(brp_get_inuse(buffer_.data()), 0u) << "region chunks left in use";
    }
  }
  Region* region() { return GetParam() ? buffer_.data() : nullptr; }

  // Only the array and texts go into the region; the record is a separate heap object, so its
  // address holds when sets_ grows. A set enters made_ after initialisation, because release reads
  // its count and items.
  RevOrderedSet* make(int32_t capacity, std::initializer_list<std::string> texts = {}) {
    sets_.push_back(std::make_unique<RevOrderedSet>());
    RevOrderedSet* s = sets_.back().get();
    ovra_initialize_rev_ordered_set(s, capacity, region());
    made_.push_back(s);
    // A repeated text passes too, since insert returns the existing index; a capacity too small
    // for the distinct texts fails here.
    for (const std::string& t : texts) EXPECT_GE(insert(s, t), 0) << t;
    return s;
  }

  std::vector<unsigned char> buffer_;
  // Owns the records only. RevOrderedSet has no destructor, so arrays and texts are released
  // through the borrowed pointers in made_.
  std::vector<std::unique_ptr<RevOrderedSet>> sets_;
  std::vector<RevOrderedSet*> made_;
};

INSTANTIATE_TEST_SUITE_P(Storage, RevSetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Region" : "Heap"; });

// ---- comparisons -----------------------------------------------------------------

TEST(RevCompare, FullAndPartialRules) {
  struct Case {
    const char* stored;  // already reversed
    std::string probe;   // read from its end
    int full;
    int partial;
  };
  // For "php" against "x.php", three bytes match, then the stored text ends at i = 3 < 5: the full
  // rule gives -1, the partial rule 0. In the signed case, 0x7F is 127 and 0x80 is -128, hence 1.
  const Case cases[] = {
      {"", "", 0, 0},
      {"", "a", -1, 0},
      {"a", "", 1, 1},
      {"cba", "abc", 0, 0},
      {"php", "x.php", -1, 0},     // stored text ends the probe
      {"php.x", "php", 1, 1},      // stored text is longer
      {"php.x", "y.php", -1, -1},  // 'x' < 'y'
      {"php.y", "x.php", 1, 1},
      {"a", "b", -1, -1},
      {"\xE9", "a", -1, -1},  // bytes compare signed: 0xE9 < 'a'
      {"a", "\xE9", 1, 1},
      {"\x7F", "\x80", 1, 1},
      {"ab", std::string("b\0a", 3), 1, 1},  // an embedded NUL in the probe is a low byte
  };
  for (const Case& c : cases) {
    // An empty probe has no last character, and subtracting 1 would form a pointer before its
    // start.
    const char* last = c.probe.empty() ? c.probe.data() : c.probe.data() + c.probe.size() - 1;
    const auto n = static_cast<uint32_t>(c.probe.size());
    EXPECT_EQ(ovra_default_rev_compare_keys(c.stored, last, n), c.full) << c.stored;
    EXPECT_EQ(ovra_partial_rev_compare_keys(c.stored, last, n), c.partial) << c.stored;
  }
}

// ---- both storages -----------------------------------------------------------------

TEST_P(RevSetTest, InitMakesAnEmptyZeroedArray) {
  RevOrderedSet* s = make(5);
  EXPECT_EQ(s->count, 0u);
  EXPECT_EQ(s->capacity, 5u);
  EXPECT_EQ(s->region, region());
  ASSERT_NE(s->items, nullptr);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(item(*s, i), nullptr);
}

TEST_P(RevSetTest, TextsAreStoredReversedInAscendingOrder) {
  // Reversed, "cafe" is "efac" and "name" is "eman", so 'f' < 'm' decides; "eman" is a prefix of
  // "emanelif" and precedes it. The eight texts fill the set exactly.
  RevOrderedSet* s = make(8, {"index.php", "name", "filename", "b", "a", "caf\xE9", "cafe", ""});
  // Shorter first among texts with the same ending; 0xE9 before ASCII.
  EXPECT_EQ(contents(*s), (std::vector<std::string>{"", "caf\xE9", "a", "b", "cafe", "name",
                                                    "filename", "index.php"}));
  EXPECT_STREQ(item(*s, 7), "php.xedni");
  // A strict -1 between neighbours shows both the order and the absence of duplicates. An empty
  // text can only be at index 0, so next has a last character.
  for (uint32_t i = 0; i + 1 < s->count; i++) {
    const std::string next = reversed(item(*s, i + 1));
    EXPECT_EQ(ovra_default_rev_compare_keys(item(*s, i), next.data() + next.size() - 1,
                                            static_cast<uint32_t>(next.size())),
              -1);
  }
}

TEST_P(RevSetTest, DuplicatesAreStoredOnce) {
  RevOrderedSet* s = make(4);
  const int first = insert(s, "dup.php");
  ASSERT_GE(first, 0);
  EXPECT_EQ(insert(s, "dup.php"), first);
  EXPECT_EQ(s->count, 1u);
  // "php.a" sorts before "php.pud", so the new text takes index 0 and shifts the old one to 1. An
  // index is therefore good only until the next insert of a new text.
  EXPECT_EQ(insert(s, "a.php"), 0);
  EXPECT_EQ(insert(s, "dup.php"), 1);
  EXPECT_EQ(s->count, 2u);
}

TEST_P(RevSetTest, FullSetRefusesNewTextsOnly) {
  RevOrderedSet* s = make(2, {"one", "two"});
  EXPECT_EQ(insert(s, "three"), -1);
  EXPECT_EQ(s->count, 2u);
  EXPECT_EQ(find(*s, "three"), -1);
  // Insert searches before it tests the capacity, so a full set still answers for a text it holds.
  EXPECT_EQ(insert(s, "two"), find(*s, "two"));
  EXPECT_GE(find(*s, "one"), 0);

  // With zero slots, count already equals capacity, so insert refuses whether or not the
  // allocation returned an array, and the search loop never reads items.
  RevOrderedSet* none = make(0);
  EXPECT_EQ(insert(none, "x"), -1);
  EXPECT_EQ(find(*none, "x"), -1);
}

TEST_P(RevSetTest, ExactFind) {
  RevOrderedSet* s = make(4, {"php", "x.php", "etc/passwd"});
  struct Case {
    std::string probe;
    const char* found;  // null: not found
  };
  const Case cases[] = {
      {"php", "php"},   {"x.php", "x.php"}, {"etc/passwd", "etc/passwd"},
      {"/x.php", nullptr}, {"hp", nullptr},   {"", nullptr},
  };
  for (const Case& c : cases) {
    const int idx = find(*s, c.probe);
    if (c.found == nullptr) {
      EXPECT_EQ(idx, -1) << c.probe;
    } else {
      ASSERT_GE(idx, 0) << c.probe;
      EXPECT_EQ(reversed(item(*s, idx)), c.found);
    }
  }
  // The probe is a piece of a longer text, without a NUL after it.
  const char text[] = "/srv/x.php?q=1";
  // Offset 5 skips "/srv/", so length 5 reads "x.php" and length 4 reads "x.ph". Reading past the
  // given length would meet "?q=1" and break the match.
  EXPECT_EQ(ovra_rev_ordered_find(s, text + 5, 5), find(*s, "x.php"));
  EXPECT_EQ(ovra_rev_ordered_find(s, text + 5, 4), -1);
}

TEST_P(RevSetTest, EmptyProbe) {
  RevOrderedSet* without = make(2, {"a", "b"});
  // Preset to the opposite of the expected answer, so the check proves that the search wrote it.
  int not_found = 0;
  EXPECT_EQ(ovra_rev_ordered_sub_find(without, "", 0, &not_found), 0u);
  EXPECT_EQ(not_found, 1);
  EXPECT_EQ(find(*without, ""), -1);
  EXPECT_EQ(find_partial(*without, ""), -1);

  RevOrderedSet* with = make(3, {"a", "", "b"});
  EXPECT_EQ(find(*with, ""), 0);
  EXPECT_EQ(ovra_rev_ordered_sub_find(with, "", 0, &not_found), 0u);
  EXPECT_EQ(not_found, 0);
  // An empty stored text ends every probe.
  EXPECT_GE(find_partial(*with, "zzz"), 0);
}

TEST_P(RevSetTest, SubFindGivesTheInsertionIndex) {
  RevOrderedSet* s = make(4, {"b", "d", "f"});
  struct Case {
    const char* probe;
    uint32_t index;
    int not_found;
  };
  // "ab" is compared as "ba": "b" is a proper prefix of it and sorts first, giving insertion index
  // 1. The probes are all non-empty, which keeps c.probe + n - 1 in bounds.
  const Case cases[] = {{"a", 0, 1}, {"b", 0, 0}, {"c", 1, 1}, {"d", 1, 0},
                        {"e", 2, 1}, {"f", 2, 0}, {"g", 3, 1}, {"ab", 1, 1}};
  for (const Case& c : cases) {
    int not_found = -1;
    const auto n = static_cast<uint32_t>(strlen(c.probe));
    EXPECT_EQ(ovra_rev_ordered_sub_find(s, c.probe + n - 1, n, &not_found), c.index) << c.probe;
    EXPECT_EQ(not_found, c.not_found) << c.probe;
  }
}

TEST_P(RevSetTest, PartialFindMatchesSuffixes) {
  RevOrderedSet* s = make(2, {"php", "x.php"});
  const int php = find(*s, "php");
  const int xphp = find(*s, "x.php");
  ASSERT_EQ(php, 0);
  ASSERT_EQ(xphp, 1);
  struct Case {
    std::string probe;
    int index;
  };
  // For "x.phpx" the reversal starts with 'x', above both entries; nothing is shared with "php.x",
  // so the shortened search for length 0 lands at index 0 and yields -1.
  const Case cases[] = {
      {"/var/www/x.php", xphp}, {"php", php}, {"x.php", xphp},
      {"hp", -1},               {"", -1},     {"x.phpx", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(find_partial(*s, c.probe), c.index) << c.probe;
}

// The halving search alone turns away from a stored suffix when a longer
// entry sorts between it and the probe: "php" must still be found for
// "/x.php" next to "a.php" and "b.php".
TEST_P(RevSetTest, PartialFindDoesNotMissAShorterSuffix) {
  RevOrderedSet* s = make(4, {"php", "a.php", "b.php", "zz"});
  const int php = find(*s, "php");
  // The reversal "php.x/" lands at 3, after "php.b", with which it shares 4 bytes. Searching again
  // for "php." lands at 1, just after "php", which ends within the shared part, so index 0 is
  // returned.
  EXPECT_EQ(find_partial(*s, "/x.php"), php);
  EXPECT_EQ(find_partial(*s, "/var/www/y.php"), php);
  EXPECT_EQ(find_partial(*s, "/var/www/.php"), php);
  EXPECT_EQ(find_partial(*s, "/b.php"), find(*s, "b.php"));
  EXPECT_EQ(find_partial(*s, "/x.phq"), -1);
}

TEST_P(RevSetTest, PartialFindAgreesWithASuffixScan) {
  // A fixed seed repeats the same words on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  auto word = [&](int max_len) {
    std::string w;
    const int len = static_cast<int>(rng() % (max_len + 1));
    // Four symbols make shared endings and duplicates frequent, and \xE9 brings in a negative
    // signed byte. The modulus stops short of the literal's terminating NUL.
    for (int i = 0; i < len; i++) w.push_back("ab.\xE9"[rng() % 4]);
    return w;
  };
  for (int round = 0; round < 40; round++) {
    RevOrderedSet* s = make(12);
    for (int i = 0; i < 12; i++) insert(s, word(4));
    for (int probe_no = 0; probe_no < 200; probe_no++) {
      const std::string probe = word(7);
      bool any = false;
      for (const std::string& t : contents(*s)) {
        // The size test must come first: the subtraction would otherwise wrap, and compare throws
        // on a position past the end.
        any |= t.size() <= probe.size() && probe.compare(probe.size() - t.size(), t.size(), t) == 0;
      }
      const int idx = find_partial(*s, probe);
      ASSERT_EQ(idx >= 0, any) << "probe " << probe;
      // Several stored texts may end the probe and the search may return a shorter one, so the
      // check accepts a suffix of any length.
      if (idx >= 0) {
        const std::string t = reversed(item(*s, idx));
        EXPECT_TRUE(probe.size() >= t.size() &&
                    probe.compare(probe.size() - t.size(), t.size(), t) == 0);
      }
      // Whatever the set holds, exact lookup agrees with the contents.
      const auto all = contents(*s);
      const bool present = std::find(all.begin(), all.end(), probe) != all.end();
      EXPECT_EQ(find(*s, probe) >= 0, present);
    }
  }
}

TEST_P(RevSetTest, NegativeCapacityGivesAnUnusableSet) {
  // Initialisation returns before the capacity is converted to size_t, where -3 would become a
  // huge count. Release then finds count 0 and null items and frees nothing.
  RevOrderedSet* s = make(-3);
  EXPECT_EQ(s->capacity, 0u);
  EXPECT_EQ(s->items, nullptr);
  EXPECT_EQ(insert(s, "x"), -1);
  EXPECT_EQ(find_partial(*s, "x"), -1);
}

// ---- region failures -------------------------------------------------------------

TEST(RegionRevSet, FailedArrayAllocationReportsFull) {
  std::vector<unsigned char> buffer(512);
  Region* region = buffer.data();
  ASSERT_EQ(brp_malloc_init2(region, buffer.size()), 0);
  // Packing lowers the record's alignment to 1; alignas(8) aligns the fields, which EXPECT_EQ
  // takes by reference.
  alignas(8) RevOrderedSet s;
  // The garbage fill shows that initialisation sets every field itself, even when the array fails:
  // 1000 slots need 8000 bytes, against a 512-byte buffer.
  std::memset(&s, 0xAB, sizeof s);
  ovra_initialize_rev_ordered_set(&s, 1000, region);
  EXPECT_EQ(s.items, nullptr);
  EXPECT_EQ(s.capacity, 0u);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.region, region);
  EXPECT_EQ(insert(&s, "a.php"), -1);
  EXPECT_EQ(find(s, "a.php"), -1);
  EXPECT_EQ(find_partial(s, "/a.php"), -1);
  ovra_deallocated_rev_ordered_set(&s);
  EXPECT_EQ(brp_get_inuse(region), 0u);
}

TEST(RegionRevSet, FailedTextAllocationLeavesTheSetAsItWas) {
  std::vector<unsigned char> buffer(400);
  Region* region = buffer.data();
  ASSERT_EQ(brp_malloc_init2(region, buffer.size()), 0);
  alignas(8) RevOrderedSet s{};
  ovra_initialize_rev_ordered_set(&s, 8, region);
  ASSERT_EQ(s.capacity, 8u);
  ASSERT_EQ(insert(&s, "m"), 0);
  ASSERT_EQ(insert(&s, "z"), 1);
  // Its copy needs 1001 bytes, more than the whole 400-byte buffer, while the 64-byte array and
  // short texts fit.
  const std::string huge(1000, 'a');
  EXPECT_EQ(insert(&s, huge), -1);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(contents(s), (std::vector<std::string>{"m", "z"}));
  // The huge text would have gone to index 0, and shifting first would have moved "z" into slot 2.
  // A null there shows the array was not touched.
  EXPECT_EQ(item(s, 2), nullptr);
  EXPECT_EQ(insert(&s, "b"), 0);  // there is still room for small texts
  EXPECT_EQ(contents(s), (std::vector<std::string>{"b", "m", "z"}));
  ovra_deallocated_rev_ordered_set(&s);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(brp_get_inuse(region), 0u);
}

}  // namespace
