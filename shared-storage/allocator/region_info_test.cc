// Tests of the pointers table, size queries, the sizing arena and the chunk
// walk, listing and picture.
#include "allocator/region_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// The used chunk takes offsets 56 to 76, so the free chunk's header starts at 77 and its payload
// at 88, leaving 108 - 88 = 20 bytes.
struct Region108 {
  // A region of 108 bytes after one request of 10 bytes: a used chunk of 10
  // and a free chunk of 20 bytes.
  std::vector<unsigned char> bytes = std::vector<unsigned char>(108, 0);
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Region108() {
    EXPECT_EQ(brp_malloc_init2(bytes.data(), bytes.size()), 0);
    EXPECT_NE(brp_malloc(bytes.data(), 10), nullptr);
  }
  // The region stores absolute addresses such as next_elem, so the vector must not be resized, nor
  // the struct copied, while the region is in use.
  Region* get() { return bytes.data(); }
};

TEST(PointersTable, MakeGetSet) {
  std::vector<unsigned char> bytes(512, 0);
  Region* r = bytes.data();
  ASSERT_EQ(brp_malloc_init2(r, bytes.size()), 0);
  EXPECT_EQ(brp_get_pointer_with_number(r, 0), nullptr) << "no table yet";
  // Without a table the address is dropped, yet the answer is 0; the check of entry 0 further down
  // confirms that nothing was kept.
  EXPECT_EQ(brp_set_pointer_to_number(r, 0, r), 0);

  ASSERT_EQ(brp_make_pointers_table(r, 2), 0);
  void** table = brp_get_storage_ptr(r)->pointers_table;
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(table), bytes.data() + 67) << "table is a region chunk";
  // Success is reported, but the table keeps its two entries rather than growing to five.
  EXPECT_EQ(brp_make_pointers_table(r, 5), 0);
  EXPECT_EQ(brp_get_storage_ptr(r)->pointers_table, table) << "the first table stays";
  EXPECT_EQ(brp_get_storage_ptr(r)->pointers_count, 2u);

  // The address is only stored and compared, so it need not be a payload.
  void* a = bytes.data() + 100;
  EXPECT_EQ(brp_set_pointer_to_number(r, 1, a), 0);
  EXPECT_EQ(brp_get_pointer_with_number(r, 1), a);
  EXPECT_EQ(brp_get_pointer_with_number(r, 0), nullptr);
  EXPECT_EQ(brp_set_pointer_to_number(r, 2, a), 0) << "an index outside the table is ignored";
  EXPECT_EQ(brp_get_pointer_with_number(r, 2), nullptr);
}

TEST(PointersTable, NoRoomAnswersOne) {
  // 80 - 67 leaves 13 payload bytes, while four entries need 32.
  std::vector<unsigned char> bytes(80, 0);
  ASSERT_EQ(brp_malloc_init2(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(brp_make_pointers_table(bytes.data(), 4), 1);
  EXPECT_EQ(brp_get_storage_ptr(bytes.data())->pointers_table, nullptr);
}

TEST(PointersTable, TableOutsideTheRegionIsNotFollowed) {
  // A damaged image whose header names a table elsewhere.
  std::vector<unsigned char> bytes(256, 0);
  ASSERT_EQ(brp_malloc_init2(bytes.data(), bytes.size()), 0);
  // The foreign entry is not null, so a null answer shows that it was not read.
  static void* elsewhere[1] = {bytes.data()};
  brp_get_storage_ptr(bytes.data())->pointers_table = elsewhere;
  brp_get_storage_ptr(bytes.data())->pointers_count = 1;
  EXPECT_EQ(brp_get_pointer_with_number(bytes.data(), 0), nullptr);
  // The table now starts inside the region, with room for 7 entries. Index 999 is below the
  // damaged count, so only the check of the count against the region's end can stop the read.
  brp_get_storage_ptr(bytes.data())->pointers_table = reinterpret_cast<void**>(bytes.data() + 200);
  brp_get_storage_ptr(bytes.data())->pointers_count = 1000;
  EXPECT_EQ(brp_get_pointer_with_number(bytes.data(), 999), nullptr) << "count beyond the region";
}

TEST(RegionSizes, SummaryFreeInUse) {
  Region108 region;
  EXPECT_EQ(brp_get_region_size(region.get()), 108u);
  EXPECT_EQ(brp_get_inuse(region.get()), 10u);
  EXPECT_EQ(brp_get_free(region.get()), 20u);
  EXPECT_EQ(brp_summary_allocation_size(region.get()), 10u + 11 + 67);
  // The next search starts at the free remainder, offset 77, not at the chunk just handed out.
  EXPECT_EQ(brp_get_next_elem(region.get()), region.bytes.data() + 56 + 21);
}

TEST(RegionListing, ListingAndPictureOfTwoChunks) {
  Region108 region;
  testing::internal::CaptureStdout();
  brp_return_allocation_stdout(region.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "1) STATUS U SIZE 10 ST 56 DC 11\n"
            "2) STATUS F SIZE 20 ST 56 DC 11\n"
            "----> SIZE 30 DIRTY 108\n");
  struct Case {
    uint64_t length;
    const char* picture;
  };
  // Length 4 is the smallest that shows both chunks; length 2 still gives one letter and the
  // terminator.
  for (const Case& c : {Case{64, "UF"}, Case{4, "UF"}, Case{3, "U"}, Case{2, "U"}}) {
    char buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    brp_return_allocation_picture(region.get(), buffer, c.length);
    EXPECT_STREQ(buffer, c.picture) << "length " << c.length;
  }
}

TEST(RegionListing, RegionWithoutChunksIsIncorrectData) {
  std::vector<unsigned char> bytes(128, 0);
  // Initialisation alone makes no chunk, so the sign at offset 56 is missing.
  ASSERT_EQ(brp_malloc_init2(bytes.data(), bytes.size()), 0);
  char buffer[8] = "keep";
  testing::internal::CaptureStdout();
  brp_return_allocation_stdout(bytes.data());
  brp_return_allocation_picture(bytes.data(), buffer, sizeof buffer);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Incorrect data\nIncorrect data\n");
  EXPECT_STREQ(buffer, "keep");
  unsigned char* chunk = nullptr;
  EXPECT_EQ(brp_get_next_region_info(bytes.data(), nullptr, &chunk), nullptr);
  EXPECT_EQ(chunk, reinterpret_cast<unsigned char*>(1));
  // The free sum is 0 although the region can still serve requests: the unused space is not a
  // chunk yet.
  EXPECT_EQ(brp_get_free(bytes.data()), 0u);
}

TEST(RegionWalk, FullWalkVisitsEveryChunkOnceAndWraps) {
  std::vector<unsigned char> bytes(400, 0);
  Region* r = bytes.data();
  ASSERT_EQ(brp_malloc_init2(r, bytes.size()), 0);
  std::vector<void*> payloads;
  // The sizes are 0, 7, 14, 21 and 28. The empty first chunk checks that a step over no payload
  // still moves by 11 bytes, and 208 bytes remain as the sixth chunk.
  for (int i = 0; i < 5; ++i) payloads.push_back(brp_malloc(r, 7 * i));
  unsigned char* chunk = nullptr;
  void* p = brp_get_next_region_info(r, nullptr, &chunk);
  std::vector<void*> seen;
  // The test comes last because the starting step itself yields the chunk at offset 56; testing
  // first would end the walk before it began.
  do {
    seen.push_back(p);
    p = brp_get_next_region_info(r, p, &chunk);
  } while (chunk != bytes.data() + 56);
  ASSERT_EQ(seen.size(), 6u) << "five used chunks and the free rest";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seen[i], payloads[i]);
  // The header would start at offset 19, inside the region header, so the address is refused.
  EXPECT_EQ(brp_get_next_region_info(r, bytes.data() + 30, &chunk), nullptr);
  EXPECT_EQ(chunk, reinterpret_cast<unsigned char*>(1));
}

TEST(SizingArena, MakesARegionOrEndsTheProcess) {
  Region* arena = ovra_sizing_arena_new(4096);
  EXPECT_EQ(brp_get_alloc_alg(arena), 0);
  EXPECT_EQ(brp_get_region_size(arena), 4096u);
  std::free(arena);
  // 67 bytes hold both headers but no payload byte. The call runs in a child process, where
  // exit(-1) is seen as status 255.
  EXPECT_EXIT(ovra_sizing_arena_new(67), testing::ExitedWithCode(255),
              "^\\[0178\\] Something wrong on initialization calculate size state\n$");
}

}  // namespace
