// Tests of StrMap: the hash, growth, lookups, updates, removal, release and
// iteration order, run against both the heap and the region flavour through
// one adapter, plus region out-of-memory behaviour and a fixed-seed comparison
// of the heap map with std::map.
#include "containers/strmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"

namespace {

// ---- flavours --------------------------------------------------------------

struct HeapFlavour {
  void* get(StrMap* m, const char* k) { return map_get_(m, k); }
  int set(StrMap* m, const char* k, const void* v, int32_t n) { return map_set_(m, k, v, n); }
  // The value size is fixed at 4 because map_increment_int_ treats the stored bytes as a signed
  // 32-bit integer; maps in the shared tests therefore hold 4-byte values wherever increment is
  // used.
  int increment(StrMap* m, const char* k) { return map_increment_int_(m, k, 4); }
  void remove(StrMap* m, const char* k) { map_remove_(m, k); }
  void deinit(StrMap* m) { map_deinit_(m); }
  StrMapIter iter() { return map_iter_(); }
  const char* next(StrMap* m, StrMapIter* it) { return map_next_(m, it); }
  void* value(StrMapIter* it) { return map_value_(it); }
};

// Owns the memory that its region lives in. buffer must be declared before region, since members
// are initialised in declaration order and region takes its address from buffer. A copy of this
// object would still point at the source's buffer, so tests keep the object in place.
struct RegionFlavour {
  std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 20);
  Region* region = buffer.data();
  // EXPECT rather than ASSERT: a fatal gtest assertion returns from the function it is in, which a
  // constructor does not allow.
  RegionFlavour() { EXPECT_EQ(brp_malloc_init2(region, buffer.size()), 0); }
  void* get(StrMap* m, const char* k) { return brp_map_get_(m, k, region); }
  int set(StrMap* m, const char* k, const void* v, int32_t n) {
    return brp_map_set_(m, k, v, n, region);
  }
  int increment(StrMap* m, const char* k) { return brp_map_increment_int_(m, k, 4, region); }
  void remove(StrMap* m, const char* k) { brp_map_remove_(m, k, region); }
  void deinit(StrMap* m) { brp_map_deinit_(m, region); }
  StrMapIter iter() { return brp_map_iter_(); }
  const char* next(StrMap* m, StrMapIter* it) { return brp_map_next_(m, it, region); }
  void* value(StrMapIter* it) { return brp_map_value_(it, region); }
};

// Values are read unaligned: region nodes have no alignment.
int32_t read_i32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Fixture instantiated once per flavour. It pairs one flavour object with one map header, and the
// tests reach the map through f_, so the same body exercises both sets of functions. Members sit
// in a dependent base class, hence the this-> in each test.
template <class F>
class StrMapTest : public ::testing::Test {
 protected:
  // Clears the scratch fields too. No create call exists; zeroing the header is the whole set-up.
  StrMapTest() { std::memset(&map_, 0, sizeof map_); }
  ~StrMapTest() override {
    // Runs while f_ is still alive, because members are destroyed after the destructor body; the
    // region flavour needs its buffer here to give the chunks back.
    if (!released_) f_.deinit(&map_);
  }

  // Passes the address of the parameter, which is gone once put returns, so the tests also depend
  // on the map copying the value.
  int put(const std::string& key, int32_t value) { return f_.set(&map_, key.c_str(), &value, 4); }

  // Returns the stored value, or -1 when the key is absent (tests store >= 0).
  int32_t lookup(const std::string& key) {
    void* p = f_.get(&map_, key.c_str());
    return p == nullptr ? -1 : read_i32(p);
  }

  // Walks the whole map and returns copies of the keys in visiting order. Nothing is inserted or
  // removed during the walk, as the iterator requires.
  std::vector<std::string> keys_in_order() {
    std::vector<std::string> out;
    StrMapIter it = f_.iter();
    while (const char* k = f_.next(&map_, &it)) {
      out.emplace_back(k);
      // Compares addresses, not contents: the iterator and a lookup must reach the same node. If a
      // key had two nodes, the lookup would give one address for both visits and one of them would
      // fail.
      EXPECT_EQ(f_.value(&it), f_.get(&map_, k)) << k;
    }
    return out;
  }

  F f_;
  // Aligned so that gtest can bind references to the packed fields.
  alignas(8) StrMap map_;
  // Set by a test that releases map_ itself. Without it the destructor would release the map
  // again, which the region flavour does not permit because its header keeps the old addresses.
  bool released_ = false;
};

using Flavours = ::testing::Types<HeapFlavour, RegionFlavour>;
class FlavourNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Every type other than HeapFlavour is named Region, so adding a third flavour needs another
    // branch to keep the test names distinct.
    return std::is_same_v<T, HeapFlavour> ? "Heap" : "Region";
  }
};
// Must come before the first TYPED_TEST of this suite, which relies on the type list registered
// here.
TYPED_TEST_SUITE(StrMapTest, Flavours, FlavourNames);

// Sixteen characters shared by keys that must land in one chain.
const std::string kPrefix16 = "0123456789abcdef";

// ---- hash --------------------------------------------------------------------

TEST(MapHash, KnownValues) {
  struct Case {
    const char* key;
    uint32_t hash;
  };
  // The empty key leaves the start value. For "abc" the steps are 5381 * 33 ^ 0x61 = 0x2B5C4, then
  // 0x596E26, then 0x0B873285. For a single 0xFF byte the xor flips all 32 bits of 177573, giving
  // 0xFFFD4A5A; an unsigned char would change the low 8 bits alone.
  const Case cases[] = {
      {"", 5381},
      {"abc", 0x0B873285u},
      // A byte above 0x7F contributes its sign-extended value.
      {"\xE9", (5381u * 33u) ^ 0xFFFFFFE9u},
      {"\xFF", (5381u * 33u) ^ 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(map_hash(c.key), c.hash) << c.key;
}

TEST(MapHash, OnlyTheFirstSixteenCharactersCount) {
  const uint32_t h = map_hash(kPrefix16.c_str());
  EXPECT_EQ(map_hash((kPrefix16 + "x").c_str()), h);
  EXPECT_EQ(map_hash((kPrefix16 + "yz").c_str()), h);
  // Dropping the sixteenth character changes the hash, so the limit is exactly sixteen and not
  // fifteen.
  EXPECT_NE(map_hash(kPrefix16.substr(0, 15).c_str()), h);
}

// ---- both flavours -------------------------------------------------------------

TYPED_TEST(StrMapTest, ZeroHeaderIsAnEmptyMap) {
  // With nbuckets 0 there is no bucket to look in, and nbuckets - 1 would wrap to 0xFFFFFFFF as a
  // mask, so an empty map has to be answered before any bucket is read.
  EXPECT_EQ(this->f_.get(&this->map_, "a"), nullptr);
  EXPECT_EQ(this->f_.get(&this->map_, ""), nullptr);
  StrMapIter it = this->f_.iter();
  EXPECT_EQ(this->f_.value(&it), nullptr);
  EXPECT_EQ(this->f_.next(&this->map_, &it), nullptr);
  EXPECT_EQ(this->f_.next(&this->map_, &it), nullptr);
  this->f_.remove(&this->map_, "a");
  this->f_.deinit(&this->map_);
  this->released_ = true;
  // These hold for both flavours: the heap release zeroes the fields, and the region release
  // leaves them at the zeros they already had.
  EXPECT_EQ(this->map_.buckets, nullptr);
  EXPECT_EQ(this->map_.nbuckets, 0u);
  EXPECT_EQ(this->map_.nnodes, 0u);
}

TYPED_TEST(StrMapTest, BucketsGrowToTheSmallestPowerOfTwo) {
  struct Case {
    int keys;
    uint32_t nbuckets;
  };
  // The counts sit on and just past the powers of two. The table doubles when an insert finds as
  // many entries as buckets: the ninth key meets 8 entries in 8 buckets and moves the map to 16,
  // while the eighth key still fits in 8.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16}, {17, 32}};
  for (const Case& c : cases) {
    alignas(8) StrMap m{};
    for (int i = 0; i < c.keys; i++) {
      const int32_t v = i * 7;
      ASSERT_EQ(this->f_.set(&m, ("key" + std::to_string(i)).c_str(), &v, 4), 0);
    }
    EXPECT_EQ(m.nbuckets, c.nbuckets) << c.keys << " keys";
    EXPECT_EQ(m.nnodes, static_cast<uint32_t>(c.keys));
    // Looks up every key after the last growth, so a node lost or put in the wrong bucket while
    // the chains were redistributed shows up as a miss.
    for (int i = 0; i < c.keys; i++) {
      void* p = this->f_.get(&m, ("key" + std::to_string(i)).c_str());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(read_i32(p), i * 7);
    }
    EXPECT_EQ(this->f_.get(&m, ("key" + std::to_string(c.keys)).c_str()), nullptr);
    this->f_.deinit(&m);
  }
}

TYPED_TEST(StrMapTest, NodeHoldsPaddedKeyThenValue) {
  // Key lengths around the 8-byte padding boundary.
  for (const std::string key : {"", "a", "abcdefg", "abcdefgh", "abcdefghijklmno"}) {
    ASSERT_EQ(this->put(key, 99), 0);
    StrMapIter it = this->f_.iter();
    const char* k = this->f_.next(&this->map_, &it);
    while (k != nullptr && key != k) k = this->f_.next(&this->map_, &it);
    ASSERT_NE(k, nullptr) << key;
    // Steps back from the key text to the start of its node; 24 is sizeof(MapNode), after which
    // the key begins.
    const auto* node = reinterpret_cast<const unsigned char*>(k) - 24;
    // Rounds the key length plus its NUL up to a multiple of 8: lengths 0, 1 and 7 give 8, while 8
    // and 15 give 16. The value must start right after that.
    const size_t padded = (key.size() + 1 + 7) / 8 * 8;
    EXPECT_EQ(this->f_.value(&it), node + 24 + padded) << key;
    // Copied into a local first, since gtest takes its arguments by reference and a packed field
    // in a possibly unaligned node should not be bound to one.
    const uint32_t stored_hash = reinterpret_cast<const MapNode*>(node)->hash;
    EXPECT_EQ(map_hash(key.c_str()), stored_hash);
  }
}

TYPED_TEST(StrMapTest, KeysSharingSixteenCharactersAreDistinct) {
  const std::string a = kPrefix16 + "A";
  const std::string b = kPrefix16 + "B";
  ASSERT_EQ(this->put(a, 1), 0);
  ASSERT_EQ(this->put(b, 2), 0);
  // This key is a proper prefix of the other two and has the same hash, so telling them apart
  // takes a comparison of the full text up to the NUL.
  ASSERT_EQ(this->put(kPrefix16, 3), 0);
  EXPECT_EQ(this->lookup(a), 1);
  EXPECT_EQ(this->lookup(b), 2);
  EXPECT_EQ(this->lookup(kPrefix16), 3);
  EXPECT_EQ(this->lookup(kPrefix16 + "C"), -1);
  // One chain, newest first.
  EXPECT_EQ(this->keys_in_order(), (std::vector<std::string>{kPrefix16, b, a}));
  // The chain is kPrefix16, b, a, so this unlinks a middle node: its predecessor must be joined to
  // a, or a would be lost.
  this->f_.remove(&this->map_, b.c_str());
  EXPECT_EQ(this->lookup(a), 1);
  EXPECT_EQ(this->lookup(b), -1);
  EXPECT_EQ(this->lookup(kPrefix16), 3);
}

TYPED_TEST(StrMapTest, SettingAnExistingKeyChangesTheValueInPlace) {
  for (int i = 0; i < 6; i++) ASSERT_EQ(this->put("k" + std::to_string(i), i), 0);
  const auto order = this->keys_in_order();
  void* before = this->f_.get(&this->map_, "k3");
  ASSERT_EQ(this->put("k3", 333), 0);
  // An unchanged address shows that the value was overwritten in its node instead of being stored
  // in a new one.
  EXPECT_EQ(this->f_.get(&this->map_, "k3"), before);
  EXPECT_EQ(this->lookup("k3"), 333);
  EXPECT_EQ(this->map_.nnodes, 6u);
  EXPECT_EQ(this->keys_in_order(), order);
}

TYPED_TEST(StrMapTest, ValuesAreCopiedFromTheHeaderScratch) {
  this->map_.tmp.i64 = 0x1122334455667788;
  ASSERT_EQ(this->f_.set(&this->map_, "wide", &this->map_.tmp, 8), 0);
  // Clearing the scratch after the set proves that the node holds its own copy; a stored pointer
  // to tmp would now read 0.
  this->map_.tmp.i64 = 0;
  int64_t v;
  std::memcpy(&v, this->f_.get(&this->map_, "wide"), sizeof v);
  EXPECT_EQ(v, 0x1122334455667788);
}

TYPED_TEST(StrMapTest, IncrementCountsFromOne) {
  ASSERT_EQ(this->f_.increment(&this->map_, "hits"), 0);
  EXPECT_EQ(this->lookup("hits"), 1);
  ASSERT_EQ(this->f_.increment(&this->map_, "hits"), 0);
  EXPECT_EQ(this->lookup("hits"), 2);
  ASSERT_EQ(this->put("forty-one", 41), 0);
  ASSERT_EQ(this->f_.increment(&this->map_, "forty-one"), 0);
  EXPECT_EQ(this->lookup("forty-one"), 42);
  EXPECT_EQ(this->map_.nnodes, 2u);
  // The first key brings the map to 1 bucket and the second to 2. Incrementing a key that is
  // present adds no entry and so causes no growth.
  EXPECT_EQ(this->map_.nbuckets, 2u);
}

TYPED_TEST(StrMapTest, RemoveMissingOrLast) {
  for (int i = 0; i < 5; i++) ASSERT_EQ(this->put("r" + std::to_string(i), i), 0);
  const auto order = this->keys_in_order();
  this->f_.remove(&this->map_, "absent");
  // "r" is a prefix of every stored key and must not match any of them.
  this->f_.remove(&this->map_, "r");
  EXPECT_EQ(this->map_.nnodes, 5u);
  EXPECT_EQ(this->keys_in_order(), order);

  for (int i = 0; i < 5; i++) this->f_.remove(&this->map_, ("r" + std::to_string(i)).c_str());
  EXPECT_EQ(this->map_.nnodes, 0u);
  // Five entries needed 8 buckets, and that count stays after the last one is removed.
  EXPECT_EQ(this->map_.nbuckets, 8u);
  EXPECT_TRUE(this->keys_in_order().empty());
  EXPECT_EQ(this->lookup("r2"), -1);
  // The emptied map is used again without growing.
  ASSERT_EQ(this->put("again", 5), 0);
  EXPECT_EQ(this->lookup("again"), 5);
  EXPECT_EQ(this->map_.nbuckets, 8u);
}

TYPED_TEST(StrMapTest, HighByteKeysAreFoundAgain) {
  // In the last key the final byte lies beyond the sixteen hashed characters, so it matters to the
  // key comparison but not to the hash.
  const std::string keys[] = {"caf\xE9", "\xFF\xFE\x80", "cafe", "\x80" + kPrefix16 + "\xC3"};
  for (size_t i = 0; i < std::size(keys); i++) ASSERT_EQ(this->put(keys[i], int32_t(i)), 0);
  for (size_t i = 0; i < std::size(keys); i++) EXPECT_EQ(this->lookup(keys[i]), int32_t(i));
  // 0x69 is 0xE9 without its top bit, so a comparison that dropped the high bit would wrongly find
  // the first key.
  EXPECT_EQ(this->lookup("caf\x69"), -1);
}

// Iteration order derived from the rules, without simulating the map: a node
// sits in bucket hash & (nbuckets - 1); a new node goes to the head of its
// chain, and a resize keeps the relative order of the nodes that share a new
// chain. So iteration visits buckets ascending, and in each bucket the live
// keys newest first (re-setting a key does not make it newer).
TYPED_TEST(StrMapTest, IterationOrderFollowsBucketsThenNewestFirst) {
  std::mt19937 rng(20240611);
  std::map<std::string, uint64_t> born;  // key -> insertion sequence number
  uint64_t seq = 0;
  // Predicts the visiting order from the birth numbers and the hash. The one thing it takes from
  // the map is nbuckets, which selects the mask; with 8 buckets the mask is 7.
  auto model = [&] {
    std::vector<std::pair<std::string, uint64_t>> live(born.begin(), born.end());
    const uint32_t mask = this->map_.nbuckets - 1;
    std::stable_sort(live.begin(), live.end(), [&](const auto& x, const auto& y) {
      const uint32_t bx = map_hash(x.first.c_str()) & mask;
      const uint32_t by = map_hash(y.first.c_str()) & mask;
      // Birth numbers are unique, so two different keys never compare equal and the expected order
      // is fully determined.
      return bx != by ? bx < by : x.second > y.second;
    });
    std::vector<std::string> keys;
    for (auto& [k, _] : live) keys.push_back(k);
    return keys;
  };
  for (int step = 0; step < 600; step++) {
    // Some keys share 16 characters so that chains grow long.
    std::string key = (rng() % 3 == 0 ? kPrefix16 : std::string("k")) + std::to_string(rng() % 90);
    // Of the ten outcomes, six set, two remove and two increment, so the map tends to fill while
    // chains still lose nodes.
    const unsigned op = rng() % 10;
    if (op < 6) {
      ASSERT_EQ(this->put(key, step), 0);
      if (!born.count(key)) born[key] = seq++;
    } else if (op < 8) {
      this->f_.remove(&this->map_, key.c_str());
      // Forgetting the birth number makes a later insert of the same key count as new, matching a
      // fresh node placed at the head of its chain.
      born.erase(key);
    } else {
      ASSERT_EQ(this->f_.increment(&this->map_, key.c_str()), 0);
      if (!born.count(key)) born[key] = seq++;
    }
    if (step % 50 == 49) {
      ASSERT_EQ(this->keys_in_order(), model()) << "step " << step;
    }
  }
  ASSERT_EQ(this->keys_in_order(), model());
}

TYPED_TEST(StrMapTest, IteratorStaysAtTheEnd) {
  for (int i = 0; i < 3; i++) ASSERT_EQ(this->put("e" + std::to_string(i), i), 0);
  StrMapIter it = this->f_.iter();
  // The start position lies one before bucket 0: adding 1 to 0xFFFFFFFF wraps to 0 in unsigned
  // arithmetic.
  EXPECT_EQ(it.bucketidx, 0xFFFFFFFFu);
  int seen = 0;
  while (this->f_.next(&this->map_, &it) != nullptr) seen++;
  EXPECT_EQ(seen, 3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(this->f_.next(&this->map_, &it), nullptr);
}

// ---- one flavour only ------------------------------------------------------------

TEST(HeapStrMap, DeinitTwiceIsHarmless) {
  alignas(8) StrMap m{};
  for (int i = 0; i < 10; i++) {
    const int32_t v = i;
    ASSERT_EQ(map_set_(&m, std::to_string(i).c_str(), &v, 4), 0);
  }
  map_deinit_(&m);
  EXPECT_EQ(m.buckets, nullptr);
  EXPECT_EQ(m.nbuckets, 0u);
  EXPECT_EQ(m.nnodes, 0u);
  map_deinit_(&m);
  EXPECT_EQ(map_get_(&m, "3"), nullptr);
  StrMapIter it = map_iter_();
  EXPECT_EQ(map_next_(&m, &it), nullptr);
  // The header left by the release works as an empty map again, so the increment inserts the key
  // with 1 rather than continuing from the old value 3.
  ASSERT_EQ(map_increment_int_(&m, "3", 4), 0);
  EXPECT_EQ(read_i32(map_get_(&m, "3")), 1);
  map_deinit_(&m);
}

TEST(RegionStrMap, DeinitReturnsEveryChunk) {
  RegionFlavour f;
  // Taken after initialisation and before the first insert, so the later comparison covers just
  // what the map allocated.
  const uint64_t baseline = brp_get_inuse(f.region);
  alignas(8) StrMap m{};
  // Forty keys take the map through growth up to 64 buckets. The usage returns to the baseline
  // later only if the outgrown bucket arrays were released as well as the nodes.
  for (int i = 0; i < 40; i++) ASSERT_EQ(f.increment(&m, ("n" + std::to_string(i)).c_str()), 0);
  for (int i = 0; i < 40; i += 3) f.remove(&m, ("n" + std::to_string(i)).c_str());
  EXPECT_GT(brp_get_inuse(f.region), baseline);
  alignas(8) const StrMap before = m;
  brp_map_deinit_(&m, f.region);
  EXPECT_EQ(brp_get_inuse(f.region), baseline);
  // The header is left as it was; the caller drops it.
  EXPECT_EQ(std::memcmp(&m, &before, sizeof m), 0);
}

// Every allocation failure must leave the entries that were stored: fill maps
// in regions of many sizes until a set fails, which happens in both failure
// points (the node itself, and the bucket array after the node fitted).
TEST(RegionStrMap, OutOfMemoryLeavesTheMapIntact) {
  int failures_needing_resize = 0;
  // The odd step of 13 makes the sizes run through every remainder modulo 8, so regions run out at
  // varied points of an insert.
  for (size_t size = 160; size < 3000; size += 13) {
    std::vector<unsigned char> buffer(size);
    Region* region = buffer.data();
    ASSERT_EQ(brp_malloc_init2(region, size), 0);
    alignas(8) StrMap m{};
    std::vector<std::string> stored;
    for (int i = 0;; i++) {
      const std::string key = "key-" + std::to_string(i);
      const int32_t v = i;
      alignas(8) const StrMap before = m;
      // Evaluated before the set, because a new key needs a larger bucket array exactly when
      // entries have caught up with buckets, for example 4 entries in 4 buckets, or 0 in 0 at the
      // start.
      const bool needs_resize = m.nnodes >= m.nbuckets;
      if (brp_map_set_(&m, key.c_str(), &v, 4, region) != 0) {
        failures_needing_resize += needs_resize;
        EXPECT_EQ(m.nnodes, before.nnodes);
        EXPECT_EQ(m.nbuckets, before.nbuckets);
        // The rejected key must not be findable: a node that was allocated before the bucket array
        // failed may not stay linked.
        EXPECT_EQ(brp_map_get_(&m, key.c_str(), region), nullptr);
        break;
      }
      stored.push_back(key);
      // Stops a runaway loop. A node here takes at least 24 + 8 + 4 = 36 bytes, so a region below
      // 3000 bytes is full well before 100 entries.
      ASSERT_LT(i, 1000);
    }
    std::vector<std::string> seen;
    StrMapIter it = brp_map_iter_();
    while (const char* k = brp_map_next_(&m, &it, region)) seen.emplace_back(k);
    // Iteration follows buckets, not insertion, so both lists are sorted before comparing. Vectors
    // keep repeats, so a node visited twice would be noticed.
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = stored;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected) << "region of " << size << " bytes";
    for (size_t i = 0; i < stored.size(); i++) {
      void* p = brp_map_get_(&m, stored[i].c_str(), region);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(read_i32(p), static_cast<int32_t>(i));
    }
    brp_map_deinit_(&m, region);
    // A failed insert must also give back the node it had obtained; otherwise that chunk would
    // still be counted here.
    EXPECT_EQ(brp_get_inuse(region), 0u);
  }
  // Guards the test itself: at least one region size must have failed on an insert that needed
  // growth, or that path was not exercised.
  EXPECT_GT(failures_needing_resize, 0);
}

TEST(RegionStrMap, RefusesAnUninitialisedRegion) {
  std::vector<unsigned char> buffer(4096, 0);
  alignas(8) StrMap m{};
  const int32_t v = 1;
  // Capturing has to begin before the call that prints; reading the captured text ends it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_map_set_(&m, "k", &v, 4, buffer.data()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "malloc was used without init of array\n");
  EXPECT_EQ(m.nnodes, 0u);
  EXPECT_EQ(m.buckets, nullptr);
}

// ---- randomised heap map against std::map --------------------------------------

// Keys starting with '#' hold 4-byte counters, the others 8-byte values, so
// that every key keeps one value size.
TEST(HeapStrMap, RandomOperationsMatchStdMap) {
  std::mt19937_64 rng(0x5EED5EEDull);
  alignas(8) StrMap m{};
  std::map<std::string, int64_t> ref;
  // Largest number of entries so far. Buckets never shrink, so the expected bucket count follows
  // from this and not from the current size.
  size_t peak = 0;
  // Seven stems with up to three digits from 0 to 5 give 7 * 259 = 1813 possible keys, few enough
  // for 20000 steps to hit the same ones often. Three stems have sixteen or more characters, so
  // their digits are not hashed and each stem fills a single chain.
  auto random_key = [&] {
    static const char* const stems[] = {"",  "a", "/var/www/html/index.php", "\xE9t\xE9",
                                        "0123456789abcdef", "#", "#0123456789abcdef"};
    std::string k = stems[rng() % std::size(stems)];
    const int tail = static_cast<int>(rng() % 4);
    for (int i = 0; i < tail; i++) k.push_back(static_cast<char>('0' + rng() % 6));
    return k;
  };
  auto stored = [&](const std::string& key, const void* p) -> int64_t {
    // Reading key[0] is valid for an empty std::string, where it yields NUL, so the empty key is
    // treated as an 8-byte value.
    if (key[0] == '#') return read_i32(p);
    int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  for (int step = 0; step < 20000; step++) {
    const std::string key = random_key();
    const bool counter = !key.empty() && key[0] == '#';
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        const auto v = static_cast<int64_t>(rng());
        if (counter) {
          m.tmp.i32 = static_cast<int32_t>(v);
          ASSERT_EQ(map_set_(&m, key.c_str(), &m.tmp, 4), 0);
          // Uses the truncated 32-bit number, not v, since that is what the node holds and what
          // stored() reads back with its sign.
          ref[key] = m.tmp.i32;
        } else {
          m.tmp.i64 = v;
          ASSERT_EQ(map_set_(&m, key.c_str(), &m.tmp, 8), 0);
          ref[key] = v;
        }
        break;
      }
      case 3:
      case 4:
        map_remove_(&m, key.c_str());
        ref.erase(key);
        break;
      case 5:
        // Other keys hold 8 bytes and must not be incremented as 32-bit integers, so they fall
        // through to a plain lookup.
        if (counter) {
          ASSERT_EQ(map_increment_int_(&m, key.c_str(), 4), 0);
          auto it = ref.find(key);
          if (it == ref.end()) {
            ref[key] = 1;
          } else {
            // Adds in unsigned arithmetic to get wraparound without signed overflow: 2147483647
            // becomes -2147483648, which the map's counter is expected to match.
            it->second = static_cast<int32_t>(static_cast<uint32_t>(it->second) + 1u);
          }
          break;
        }
        [[fallthrough]];
      default: {
        void* p = map_get_(&m, key.c_str());
        auto it = ref.find(key);
        ASSERT_EQ(p != nullptr, it != ref.end()) << key;
        if (p != nullptr) {
          ASSERT_EQ(stored(key, p), it->second) << key;
        }
      }
    }
    peak = std::max(peak, ref.size());
    ASSERT_EQ(m.nnodes, ref.size());
    if (step % 500 == 0 || step == 19999) {
      // Starts from 1 when anything was ever stored, as doubling 0 would never end. A peak of 300
      // gives 512; a peak of 0 expects no buckets.
      uint32_t want = peak > 0 ? 1 : 0;
      while (want < peak) want *= 2;
      ASSERT_EQ(m.nbuckets, want);
      std::map<std::string, int64_t> seen;
      StrMapIter it = map_iter_();
      while (const char* k = map_next_(&m, &it)) {
        // emplace reports false for a key already seen, which catches a node reachable twice; the
        // comparison below then catches missing entries and wrong values.
        ASSERT_TRUE(seen.emplace(k, stored(k, map_value_(&it))).second) << "visited twice: " << k;
      }
      ASSERT_EQ(seen, ref);
    }
  }
  map_deinit_(&m);
}

}  // namespace
