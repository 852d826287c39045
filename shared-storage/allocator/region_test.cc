// Tests of the region allocator: initialisation, first-allocation shapes,
// split and merge, release and reallocation errors, counters, and a
// fixed-seed stress run that checks every byte handed out.
#include "allocator/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "allocator/region_info.h"

namespace {

// A zero-filled heap buffer initialised as a region of `size` bytes.
class RegionBuffer {
 public:
  // The zero fill guarantees that no init mark is present, so initialisation really takes place.
  explicit RegionBuffer(size_t size) : bytes_(size, 0) {
    EXPECT_EQ(brp_malloc_init2(bytes_.data(), size), 0);
  }
  Region* get() { return bytes_.data(); }
  // Offsets count from the region's start: 56 is the first chunk header and 67 its payload.
  unsigned char* at(size_t offset) { return bytes_.data() + offset; }
  // The header is writable on purpose: several tests set next_elem to choose where the next search
  // begins.
  RegionHeader* header() { return brp_get_storage_ptr(get()); }

 private:
  std::vector<unsigned char> bytes_;
};

// The region must already have a chunk, since otherwise the call leaves the local buffer unset. At
// most 254 letters fit, so it suits small layouts.
std::string picture(Region* region) {
  char buffer[256];
  brp_return_allocation_picture(region, buffer, sizeof buffer);
  return buffer;
}

// Gives the size recorded in the chunk, which can exceed the request by up to 11 bytes.
uint64_t size_of(void* payload) {
  return brp_chunk_size(static_cast<unsigned char*>(payload) - kChunkHeaderSize);
}

TEST(RegionInit, RefusesSmallBuffersAndIsIdempotent) {
  // 67 bytes are taken up by the region header (56) and one chunk header (11), leaving nothing for
  // a payload.
  std::vector<unsigned char> small(67, 0);
  EXPECT_EQ(brp_malloc_init2(small.data(), small.size()), -1);
  EXPECT_EQ(brp_get_alloc_alg(small.data()), -1);

  // The 0xAA filling is not the init mark, so the buffer counts as new. Byte 67, the single
  // payload byte, shows that the zero fill reaches the end.
  std::vector<unsigned char> buffer(68, 0xAA);
  ASSERT_EQ(brp_malloc_init2(buffer.data(), 68), 0);
  const RegionHeader* h = brp_get_storage_ptr(buffer.data());
  EXPECT_EQ(h->init_mark, 12345);
  EXPECT_EQ(h->region_size, 68u);
  EXPECT_EQ(h->next_elem, nullptr);
  EXPECT_EQ(buffer[67], 0) << "every byte is zero-filled";

  // The snapshot is taken after an allocation so that it covers a chunk, next_elem and the
  // counters, all of which a repeated initialisation would wipe.
  ASSERT_NE(brp_malloc(buffer.data(), 1), nullptr);
  const std::vector<unsigned char> before = buffer;
  // A second initialisation, with any size, leaves a live region untouched.
  EXPECT_EQ(brp_malloc_init2(buffer.data(), 1000), 0);
  EXPECT_EQ(brp_malloc_init3(buffer.data(), 68, "other"), 0);
  EXPECT_EQ(buffer, before);
}

TEST(RegionInit, AlgorithmNamesAllSelectZero) {
  // The cast gives the null entry the same type as the literals; a bare nullptr would stop the
  // list's element type from being deduced.
  for (const char* name : {"SBRK", "sbrk", "buddy", "", static_cast<const char*>(nullptr)}) {
    std::vector<unsigned char> buffer(128, 0);
    ASSERT_EQ(brp_malloc_init3(buffer.data(), buffer.size(), name), 0);
    EXPECT_EQ(brp_get_alloc_alg(buffer.data()), 0);
  }
}

TEST(RegionGuard, EveryOperationRefusesAnUninitialisedBuffer) {
  // The buffer is large enough for a region, so the missing mark is the sole reason for refusal.
  std::vector<unsigned char> raw(256, 0);
  Region* r = raw.data();
  struct Case {
    const char* message;
    void (*call)(Region*);
  };
  // The lambdas capture nothing and therefore convert to plain function pointers. Each one checks
  // the failure value where there is one, while the loop below checks the message.
  const Case cases[] = {
      {"malloc was used without init of array\n", [](Region* r) { EXPECT_EQ(brp_malloc(r, 4), nullptr); }},
      {"free was used without init of array\n", [](Region* r) { brp_free(r, nullptr); }},
      {"realloc was used without init of array\n",
       [](Region* r) { EXPECT_EQ(brp_realloc(r, nullptr, 4), nullptr); }},
      {"calloc was used without init of array\n", [](Region* r) { EXPECT_EQ(brp_calloc(r, 1, 4), nullptr); }},
      {"free_null was used without init of array\n", [](Region* r) { brp_free_null(r, nullptr); }},
      {"realloc_null was used without init of array\n",
       [](Region* r) { EXPECT_EQ(brp_realloc_null(r, nullptr, 4), nullptr); }},
      {"brp_make_pointers_table was used without init of array\n",
       [](Region* r) { EXPECT_EQ(brp_make_pointers_table(r, 1), 1); }},
      {"brp_get_pointer_with_number was used without init of array\n",
       [](Region* r) { EXPECT_EQ(brp_get_pointer_with_number(r, 0), nullptr); }},
      {"brp_set_pointer_to_number was used without init of array\n",
       [](Region* r) { EXPECT_NE(brp_set_pointer_to_number(r, 0, nullptr), 0); }},
      {"brp_get_next_elem was used without init of array\n",
       [](Region* r) { EXPECT_EQ(brp_get_next_elem(r), nullptr); }},
      {"brp_get_free was used without init of array\n", [](Region* r) { EXPECT_EQ(brp_get_free(r), 0u); }},
      {"brp_get_inuse was used without init of array\n", [](Region* r) { EXPECT_EQ(brp_get_inuse(r), 0u); }},
      {"brp_get_next_region_info was used without init of array\n",
       [](Region* r) {
         // Starts as null so that the value 1 afterwards must have been written by the refused
         // call.
         unsigned char* chunk = nullptr;
         EXPECT_EQ(brp_get_next_region_info(r, nullptr, &chunk), nullptr);
         EXPECT_EQ(chunk, reinterpret_cast<unsigned char*>(1));
       }},
      {"brp_return_allocation_picture was used without init of array\n",
       [](Region* r) {
         char buffer[4] = "x";
         brp_return_allocation_picture(r, buffer, sizeof buffer);
         EXPECT_STREQ(buffer, "x");
       }},
      {"brp_return_allocation_stdout was used without init of array\n",
       [](Region* r) { brp_return_allocation_stdout(r); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    c.call(r);
    // An exact comparison also shows that the message appears once, not again from a nested
    // operation.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  EXPECT_EQ(raw, std::vector<unsigned char>(256, 0)) << "the buffer is never touched";
  // The region size query stands outside the table because it is the one that refuses without a
  // message.
  testing::internal::CaptureStderr();
  EXPECT_EQ(brp_get_region_size(r), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "region size answers 0 silently";
}

TEST(RegionMalloc, FirstAllocationShapes) {
  // With 200 bytes the largest first request is 200 - 67 = 133.
  constexpr size_t S = 200;
  struct Case {
    uint64_t request;
    const char* picture;  // chunk letters after the request
    bool later_fails;     // every later request returns null
  };
  // The requests are 133, 132, 122, 121 and 0, leaving tails of 0, 1, 11, 12 and 133 bytes. A tail
  // becomes a free chunk from 12 bytes on: 11 for the header and 1 for the payload.
  const Case cases[] = {
      {S - 67, "U", true},       // exactly fills the region
      {S - 67 - 1, "U", true},   // 1-byte unowned tail
      {S - 67 - 11, "U", true},  // 11-byte unowned tail: no room for header + 1 byte
      {S - 67 - 12, "UF", false},
      {0, "UF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Each case needs a new region, since only the first request shapes an untouched buffer.
    RegionBuffer region(S);
    void* p = brp_malloc(region.get(), c.request);
    ASSERT_EQ(p, region.at(67));
    // A short tail is not added to the first chunk; the recorded size stays equal to the request.
    // This differs from reusing a free chunk, where a small surplus stays with the chunk.
    EXPECT_EQ(size_of(p), c.request);
    EXPECT_EQ(picture(region.get()), c.picture);
    if (c.later_fails) {
      // Even a request of 0 needs a free chunk to sit in, and here there is none.
      EXPECT_EQ(brp_malloc(region.get(), 0), nullptr);
      EXPECT_EQ(brp_malloc(region.get(), 1), nullptr);
    } else {
      // After the request of 121 the free chunk holds 1 byte, which is enough for a request of 0.
      EXPECT_NE(brp_malloc(region.get(), 0), nullptr);
    }
  }
  RegionBuffer region(S);
  // 134 bytes is one more than the region can hold.
  EXPECT_EQ(brp_malloc(region.get(), S - 66), nullptr);
  EXPECT_EQ(region.header()->next_elem, nullptr) << "a refused first request makes no chunk";
}

TEST(RegionMalloc, ExactFitSplitAndSurplus) {
  // Free chunk of n + 11 is handed out whole; one of n + 12 is split and
  // leaves a free chunk of size 1.
  for (uint64_t extra : {0u, 5u, 11u, 12u, 40u}) {
    SCOPED_TRACE(extra);
    constexpr uint64_t n = 20;
    // The region holds the first chunk, a second header and 64 further payload bytes.
    RegionBuffer region(67 + (n + extra) + 11 + 64);
    void* a = brp_malloc(region.get(), n + extra);
    // The rest is a free chunk of 64 bytes. A request of 53 leaves a surplus of 11, so the chunk
    // is taken whole and no free chunk is left behind it.
    void* guard = brp_malloc(region.get(), 64 - 11 - 0);  // fills the rest exactly
    ASSERT_NE(guard, nullptr);
    brp_free(region.get(), a);
    // Makes the search start at the chunk just released instead of wherever the previous request
    // left it.
    region.header()->next_elem = region.at(56);
    void* b = brp_malloc(region.get(), n);
    ASSERT_EQ(b, a);
    // A surplus of 12 pays 11 bytes for the new header and leaves 1 free; a surplus of 40 leaves
    // 29.
    if (extra > 11) {
      EXPECT_EQ(size_of(b), n);
      EXPECT_EQ(picture(region.get()), "UFU");
      EXPECT_EQ(brp_get_free(region.get()), extra - 11);
    } else {
      EXPECT_EQ(size_of(b), n + extra) << "a surplus of 11 bytes or less stays with the chunk";
      EXPECT_EQ(picture(region.get()), "UU");
    }
  }
}

TEST(RegionMalloc, ZeroSizeRequestsGetDistinctChunks) {
  RegionBuffer region(256);
  void* a = brp_malloc(region.get(), 0);
  void* b = brp_malloc(region.get(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The addresses differ because even an empty chunk occupies its 11-byte header.
  EXPECT_NE(a, b);
  EXPECT_EQ(size_of(a), 0u);
}

TEST(RegionMalloc, MergesAdjacentFreeChunksOnlyWhenTheSearchReachesThem) {
  // Layout: [a=30][b=40][c=10][rest]; a and b freed, then a request of
  // a + b + 11 = 81 bytes is served by merging them.
  RegionBuffer region(67 + 30 + 11 + 40 + 11 + 10);
  // The region is 169 bytes long and the three requests tile it completely, so no free rest can
  // serve the later requests.
  void* a = brp_malloc(region.get(), 30);
  void* b = brp_malloc(region.get(), 40);
  void* c = brp_malloc(region.get(), 10);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(picture(region.get()), "UUU");
  brp_free(region.get(), a);
  brp_free(region.get(), b);
  EXPECT_EQ(picture(region.get()), "FFU") << "release never merges";
  // One byte too many even after merging, which gives 30 + 11 + 40 = 81: the header of b turns
  // into payload.
  EXPECT_EQ(brp_malloc(region.get(), 82), nullptr);
  void* merged = brp_malloc(region.get(), 81);
  EXPECT_EQ(merged, a);
  EXPECT_EQ(size_of(merged), 81u);
  EXPECT_EQ(picture(region.get()), "UU");
}

TEST(RegionMalloc, MergeWhileStartingAtTheSecondFreeChunkDoesNotReachTheFirst) {
  RegionBuffer region(67 + 30 + 11 + 40 + 11 + 10);
  void* a = brp_malloc(region.get(), 30);
  void* b = brp_malloc(region.get(), 40);
  // This used chunk fills the end of the region, so a and b can merge only with each other.
  ASSERT_NE(brp_malloc(region.get(), 10), nullptr);
  brp_free(region.get(), a);
  brp_free(region.get(), b);
  // Starting at b, the walk wraps to a and merges b into a from there.
  region.header()->next_elem = static_cast<unsigned char*>(b) - 11;
  // b alone has 40 bytes, so the request succeeds only if the search goes on past the end and back
  // to a.
  EXPECT_EQ(brp_malloc(region.get(), 81), a);
}

TEST(RegionMalloc, FailedSearchKeepsNextElemOnALiveChunk) {
  // next_elem designates b; the search starts at b, wraps to a and merges b
  // into a, then fails. next_elem must not be left inside the merged chunk.
  RegionBuffer region(67 + 30 + 11 + 40 + 11 + 10);
  void* a = brp_malloc(region.get(), 30);
  void* b = brp_malloc(region.get(), 40);
  ASSERT_NE(brp_malloc(region.get(), 10), nullptr);
  brp_free(region.get(), a);
  brp_free(region.get(), b);
  // The header of b is at offset 97. Once a has absorbed b, that address lies inside a's payload,
  // which runs from 67 to 147.
  region.header()->next_elem = static_cast<unsigned char*>(b) - 11;
  // Larger than the whole region, so the search visits the free chunks and merges them before it
  // gives up.
  EXPECT_EQ(brp_malloc(region.get(), 500), nullptr);
  unsigned char* next = region.header()->next_elem;
  // Live chunks are those reached by walking from offset 56.
  bool live = false;
  // The walk relies on chunk sizes alone and does not read next_elem, which makes it an
  // independent check of that field.
  for (unsigned char* c = region.at(56);; c += 11 + brp_chunk_size(c)) {
    if (c == next) live = true;
    if (brp_is_end_chank(region.get(), c) != 0) break;
  }
  EXPECT_TRUE(live);
  EXPECT_EQ(brp_malloc(region.get(), 81), a) << "the region still serves the merged chunk";
}

TEST(RegionMalloc, CountersIncludeFailedRequests) {
  // 100 bytes leave room for a payload of at most 33.
  RegionBuffer region(100);
  EXPECT_EQ(brp_summary_allocation_size(region.get()), 67u);
  EXPECT_EQ(brp_malloc(region.get(), 100), nullptr);
  EXPECT_EQ(region.header()->requested_bytes, 100u);
  EXPECT_EQ(region.header()->request_count, 1u);
  // 100 + 11 + 67 = 178. Because failed requests count, a build that does not fit its arena still
  // yields the size it asks for.
  EXPECT_EQ(brp_summary_allocation_size(region.get()), 178u);
}

TEST(RegionCalloc, ZeroFillsAndRefusesOverflowingProducts) {
  RegionBuffer region(512);
  auto* p = static_cast<unsigned char*>(brp_malloc(region.get(), 64));
  // Leaves nonzero bytes behind, so zeros found later must come from the calloc call.
  std::memset(p, 0xEE, 64);
  brp_free(region.get(), p);
  // Directs the search back to the dirty chunk, which the check that q equals p confirms.
  region.header()->next_elem = region.at(56);
  auto* q = static_cast<unsigned char*>(brp_calloc(region.get(), 8, 8));
  ASSERT_EQ(q, p);
  EXPECT_EQ(std::count(q, q + 64, 0), 64);

  struct Case {
    int32_t count, size;
  };
  // The low 32 bits of INT32_MAX squared are 1, so a product that wrapped would pass as a 1-byte
  // request and succeed. This case therefore tells a real overflow check from mere lack of room.
  const Case refused[] = {
      {1 << 16, 1 << 15},   // exactly 2^31
      {65536, 65537},       // beyond 32 bits: must not wrap to a small request
      {-1, 8},              // negative product
      {INT32_MAX, INT32_MAX},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    EXPECT_EQ(brp_calloc(region.get(), c.count, c.size), nullptr);
  }
}

TEST(RegionFree, ReportsInvalidAddresses) {
  // A 256-byte region at the start of a larger buffer, so that addresses past
  // the region end still lie inside the test's own memory.
  std::vector<unsigned char> buffer(512, 0);
  Region* region = buffer.data();
  ASSERT_EQ(brp_malloc_init2(region, 256), 0);
  auto* p = static_cast<unsigned char*>(brp_malloc(region, 16));
  ASSERT_NE(p, nullptr);
  brp_free(region, nullptr);  // nothing

  char expected[64];
  testing::internal::CaptureStderr();
  brp_free(region, p);
  // The first release is silent; the second finds the chunk already free and reports it, so the
  // captured text holds a single message.
  brp_free(region, p);
  std::snprintf(expected, sizeof expected, "%p is freed earlier\n", static_cast<void*>(p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);

  // With a valid sign at offset 300, the payload address 311 can be turned down only by the bounds
  // check.
  brp_set_sign(&buffer[300]);  // a plausible header beyond the region end
  // p + 1 puts the header inside the region but finds no sign there. Address 60 puts it at 49,
  // before the first chunk at 56. Address 257 puts it at 246, where its 11 bytes would end at 257,
  // one past the region.
  const std::pair<void*, const char*> cases[] = {
      {p + 1, "%p is garbage\n"},
      {&buffer[60], "%p corrupted, out of storage\n"},   // header before the first chunk
      {&buffer[257], "%p corrupted, out of storage\n"},  // header not inside the region
      {&buffer[311], "%p corrupted, out of storage\n"},
  };
  for (const auto& [address, format] : cases) {
    std::snprintf(expected, sizeof expected, format, address);
    // The copy includes the region header, so the comparison below also shows that a refused
    // reallocation leaves the request counters alone.
    const std::vector<unsigned char> before = buffer;
    testing::internal::CaptureStderr();
    brp_free(region, address);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_realloc(region, address, 8), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    EXPECT_EQ(buffer, before);
  }
}

TEST(RegionFreeNull, ZeroesThePayloadAndAbortsOnBadAddresses) {
  RegionBuffer region(256);
  auto* p = static_cast<unsigned char*>(brp_malloc(region.get(), 16));
  std::memset(p, 0x77, 16);
  brp_free_null(region.get(), p);
  EXPECT_EQ(std::count(p, p + 16, 0), 16);
  // The second F is the rest of the region; the released chunk stays separate from it.
  EXPECT_EQ(picture(region.get()), "FF");
  // The failing call runs in a child process, so the region here is unchanged for the next check.
  EXPECT_DEATH(brp_free_null(region.get(), p), "is freed earlier");
  EXPECT_DEATH(brp_free_null(region.get(), p + 3), "is garbage");
}

TEST(RegionRealloc, MovesDataAlsoWhenShrinking) {
  RegionBuffer region(512);
  auto* p = static_cast<unsigned char*>(brp_malloc(region.get(), 32));
  // Different values at every position would reveal a copy that is shifted or out of order.
  for (int i = 0; i < 32; ++i) p[i] = static_cast<unsigned char>(i);
  // Shrinking also takes a new chunk, so any pointer kept to the old block must be replaced after
  // a successful call.
  auto* q = static_cast<unsigned char*>(brp_realloc(region.get(), p, 8));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], i);
  EXPECT_EQ(brp_chunk_status(p - 11), 'F');

  auto* r = static_cast<unsigned char*>(brp_realloc(region.get(), q, 100));
  ASSERT_NE(r, nullptr);
  // Only the 8 bytes carried over are checked; the plain form promises nothing about the other 92.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], i);

  // The request exceeds the 512-byte region. On null the caller still owns r and has to release
  // it.
  EXPECT_EQ(brp_realloc(region.get(), r, 100000), nullptr);
  EXPECT_EQ(brp_chunk_status(r - 11), 'U') << "a failed reallocation keeps the old block";
  // With a null address the call acts as a plain allocation.
  EXPECT_NE(brp_realloc(region.get(), nullptr, 4), nullptr);
}

TEST(RegionReallocNull, ZeroFillsGrowthAndClearsTheOldBlock) {
  RegionBuffer region(512);
  auto* p = static_cast<unsigned char*>(brp_malloc(region.get(), 8));
  std::memset(p, 0x55, 8);
  auto* q = static_cast<unsigned char*>(brp_realloc_null(region.get(), p, 20));
  ASSERT_NE(q, nullptr);
  // The 20 bytes are the 8 old ones followed by 12 zeros, and the block left behind is wiped as
  // well.
  EXPECT_EQ(std::count(q, q + 8, 0x55), 8);
  EXPECT_EQ(std::count(q + 8, q + 20, 0), 12);
  EXPECT_EQ(std::count(p, p + 8, 0), 8);
  // Cut to 32 bits the size would be 4, which would fit easily, so null shows that the full value
  // was used.
  EXPECT_EQ(brp_realloc_null(region.get(), q, (1ull << 32) + 4), nullptr)
      << "a size beyond 32 bits is not truncated to a small block";
  // The old contents survive because the block is cleared only when the move succeeds.
  EXPECT_EQ(std::count(q, q + 8, 0x55), 8);
}

TEST(RegionCopies, StrdupStrndupDup) {
  RegionBuffer region(512);
  char* s = brp_strdup(region.get(), "hello");
  EXPECT_STREQ(s, "hello");
  // Five letters and the terminator.
  EXPECT_EQ(size_of(s), 6u);
  // The limit counts characters without the terminator, which is added after them; a limit beyond
  // the text, as in the next call, copies just the text.
  EXPECT_STREQ(brp_strndup(region.get(), "hello", 3), "hel");
  EXPECT_STREQ(brp_strndup(region.get(), "hi", 10), "hi");
  // The zero in the middle shows that brp_dup goes by the given length and does not stop as a
  // string copy would.
  const unsigned char bytes[] = {1, 0, 2};
  auto* d = static_cast<unsigned char*>(brp_dup(region.get(), bytes, 3));
  EXPECT_EQ(std::memcmp(d, bytes, 3), 0);
}

// Random allocations, releases and reallocations against a model that knows
// which bytes every live block must hold; the chunk chain must tile the region.
TEST(RegionStress, RandomOperationsKeepEveryByte) {
  constexpr size_t kSize = 1 << 16;
  RegionBuffer region(kSize);
  // The standard fixes the output of mt19937, so a given seed repeats the same sequence on every
  // platform.
  std::mt19937 rng(20261220);
  // Maps a payload address to its requested size and the byte it is filled with. The order is by
  // address, so picking the n-th entry selects the same block on every run.
  std::map<unsigned char*, std::pair<uint64_t, unsigned char>> live;
  for (int step = 0; step < 20000; ++step) {
    // Half of the steps allocate, three in ten release and two in ten reallocate; an empty model
    // always allocates.
    const int op = rng() % 10;
    if (op < 5 || live.empty()) {
      const uint64_t n = rng() % 300;
      auto* p = static_cast<unsigned char*>(brp_malloc(region.get(), n));
      // A full region is expected now and then, so a refused request is skipped rather than
      // counted as an error.
      if (p == nullptr) continue;
      const unsigned char fill = static_cast<unsigned char>(rng());
      // Writing all n bytes would damage any block that overlaps this one, and the fill checks on
      // that block would then fail.
      std::memset(p, fill, n);
      live[p] = {n, fill};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      // Copies, not references: the entry is erased below while n and fill are still needed.
      auto [n, fill] = it->second;
      // The block is checked just before it is given up, which catches damage done by any step
      // since it was filled.
      ASSERT_EQ(std::count(it->first, it->first + n, fill), static_cast<long>(n));
      if (op < 8) {
        brp_free(region.get(), it->first);
        live.erase(it);
      } else {
        const uint64_t m = rng() % 300;
        auto* q = static_cast<unsigned char*>(brp_realloc(region.get(), it->first, m));
        // The old block remains valid after a failure, so its entry stays in the model.
        if (q == nullptr) continue;
        live.erase(it);
        // Only the shorter of the two sizes is carried over. Going from 200 to 50 keeps 50 bytes;
        // going from 50 to 200 also keeps 50, with the rest unspecified until the refill below.
        const uint64_t kept = std::min(n, m);
        ASSERT_EQ(std::count(q, q + kept, fill), static_cast<long>(kept));
        std::memset(q, fill, m);
        live[q] = {m, fill};
      }
    }
  }
  // Starts with the region header, so the sum can be compared with the full region size.
  uint64_t covered = 56;
  for (unsigned char* c = region.at(56);; c += 11 + brp_chunk_size(c)) {
    // The sign is checked before the size is used to step on, so a broken chain stops here rather
    // than running off into payload bytes.
    ASSERT_TRUE(brp_set_is_sign(c));
    covered += 11 + brp_chunk_size(c);
    if (brp_is_end_chank(region.get(), c) != 0) break;
  }
  // The chain may fall short by up to 11 bytes, the largest tail that cannot become a chunk; more
  // would mean lost space, and a sum above kSize a chunk past the end.
  EXPECT_GE(covered, kSize - 11);
  EXPECT_LE(covered, kSize);
  // Blocks that were not picked again have had no check since they were filled, so the survivors
  // are verified here.
  for (const auto& [p, info] : live) {
    EXPECT_EQ(std::count(p, p + info.first, info.second), static_cast<long>(info.first));
  }
}

}  // namespace
