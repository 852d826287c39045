// Region containers survive an image round trip: a map and a set built in a
// region, written from two identical builds and restored at a third address,
// answer the same lookups and iterate in the same order, with every stored
// address inside the restored buffer, and can still be extended there. The
// same holds for an mmap dump of the image mapped in another process.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "allocator/region_info.h"
#include "allocator/region.h"
#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "support/fixture.h"

namespace {

#pragma pack(push, 1)
// Image root: a map of 4-byte numbers, a map whose 8-byte values are addresses
// of texts in the region (as stored records hold), and a suffix set.
struct Root {
  StrMap numbers;
  StrMap names;
  RevOrderedSet suffixes;
};
#pragma pack(pop)

constexpr size_t kRegionSize = 256 * 1024;
constexpr int kKeys = 300;

std::string number_key(int i) {
  switch (i % 4) {
    case 0:
      return "/var/www/site/" + std::to_string(i) + ".php";  // 16 shared characters
    case 1:
      return "fn_\xE9" + std::to_string(i);
    case 2:
      return std::to_string(i);
    default:
      return "key-" + std::to_string(i * 7919);
  }
}

std::string suffix_text(int i) { return (i % 3 == 0 ? "dir/" : "") + std::to_string(i) + ".php"; }

// One deterministic build; returns the root (pointer number 0).
Root* build(unsigned char* buffer) {
  Region* r = buffer;
  EXPECT_EQ(brp_malloc_init2(r, kRegionSize), 0);
  EXPECT_EQ(brp_make_pointers_table(r, 1), 0);
  auto* root = static_cast<Root*>(brp_calloc(r, 1, sizeof(Root)));
  EXPECT_NE(root, nullptr);
  brp_set_pointer_to_number(r, 0, root);
  for (int i = 0; i < kKeys; i++) {
    root->numbers.tmp.i32 = i * 3;
    EXPECT_EQ(brp_map_set_(&root->numbers, number_key(i).c_str(), &root->numbers.tmp, 4, r), 0);
  }
  for (int i = 0; i < kKeys; i += 5) brp_map_remove_(&root->numbers, number_key(i).c_str(), r);
  for (int i = 1; i < kKeys; i += 7) {
    EXPECT_EQ(brp_map_increment_int_(&root->numbers, number_key(i).c_str(), 4, r), 0);
  }
  for (int i = 0; i < 40; i++) {
    const std::string key = "name" + std::to_string(i);
    char* text = brp_strdup(r, ("text of " + key).c_str());
    EXPECT_NE(text, nullptr);
    root->names.tmp.ptr = text;
    EXPECT_EQ(brp_map_set_(&root->names, key.c_str(), &root->names.tmp, 8, r), 0);
  }
  ovra_initialize_rev_ordered_set(&root->suffixes, 64, r);
  for (int i = 0; i < 50; i++) {
    const std::string t = suffix_text(i);
    EXPECT_GE(ovra_rev_ordered_set_insert(&root->suffixes, t.data(), uint32_t(t.size())), 0);
  }
  return root;
}

int32_t read_i32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

const char* read_text_address(const void* p) {
  const char* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What a region's containers answer, as plain values.
struct Answers {
  std::vector<std::pair<std::string, int32_t>> numbers;  // iteration order
  std::vector<std::pair<std::string, std::string>> names;
  std::vector<int32_t> number_lookups;  // -1 when absent
  std::vector<int> exact, partial;
};

std::vector<std::string> probes() {
  std::vector<std::string> out;
  for (int i = 0; i < 70; i++) {
    out.push_back(suffix_text(i));
    out.push_back("/srv/" + suffix_text(i));
    out.push_back("x" + std::to_string(i) + ".php");
  }
  out.push_back("");
  out.push_back("php");
  return out;
}

// Reads everything the containers of `root` answer; when `lo`/`hi` are given,
// also checks that every node address, key and value lies in [lo, hi).
Answers ask(Root* root, Region* r, const unsigned char* lo = nullptr,
            const unsigned char* hi = nullptr) {
  auto inside = [&](const void* p) {
    if (lo == nullptr) return;
    const auto* c = static_cast<const unsigned char*>(p);
    EXPECT_TRUE(c >= lo && c < hi) << "address outside the restored image";
  };
  Answers a;
  StrMapIter it = brp_map_iter_();
  while (const char* k = brp_map_next_(&root->numbers, &it, r)) {
    inside(k);
    inside(brp_map_value_(&it, r));
    a.numbers.emplace_back(k, read_i32(brp_map_value_(&it, r)));
  }
  it = brp_map_iter_();
  while (const char* k = brp_map_next_(&root->names, &it, r)) {
    const char* text = read_text_address(brp_map_value_(&it, r));
    inside(text);
    a.names.emplace_back(k, text);
  }
  for (int i = 0; i < kKeys + 10; i++) {
    void* p = brp_map_get_(&root->numbers, number_key(i).c_str(), r);
    a.number_lookups.push_back(p == nullptr ? -1 : read_i32(p));
  }
  for (const std::string& p : probes()) {
    const auto n = static_cast<uint32_t>(p.size());
    a.exact.push_back(ovra_rev_ordered_find(&root->suffixes, p.data(), n));
    a.partial.push_back(ovra_rev_ordered_find_partial(&root->suffixes, p.data(), n));
  }
  return a;
}

// The image file of the running test, in a scratch directory of its own: the
// tests may run in parallel processes, which must not write one shared file.
// The directory goes when the process exits.
std::string image_path() {
  static const test_support::TempDir dir;
  return dir.file("containers_roundtrip.rules");
}

TEST(ContainersRoundTrip, RestoredMapAndSetAnswerAsTheBuild) {
  auto* a = static_cast<unsigned char*>(std::calloc(1, kRegionSize));
  auto* b = static_cast<unsigned char*>(std::calloc(1, kRegionSize));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  build(a);
  Root* root_b = build(b);
  const Answers expected = ask(root_b, b);
  size_t live = 0;  // removed every fifth key, then incremented every seventh
  for (int i = 0; i < kKeys; i++) live += (i % 5 != 0 || i % 7 == 1);
  ASSERT_EQ(expected.numbers.size(), live);
  ASSERT_EQ(expected.names.size(), 40u);

  const std::string path = image_path();
  ASSERT_EQ(brp_dump_area(a, b, path.c_str(), kImageKey), 0);
  // Neither build may be reached from the restored image.
  std::free(a);
  std::free(b);

  auto* restored = static_cast<unsigned char*>(brp_restore_dump(path.c_str(), kImageKey));
  ASSERT_NE(restored, nullptr);
  Region* r = restored;
  auto* root = static_cast<Root*>(brp_get_pointer_with_number(r, 0));
  ASSERT_NE(root, nullptr);
  Region* set_region = root->suffixes.region;  // packed field: copy before comparing
  EXPECT_EQ(set_region, r);

  const Answers got = ask(root, r, restored, restored + kRegionSize);
  EXPECT_EQ(got.numbers, expected.numbers);
  EXPECT_EQ(got.names, expected.names);
  EXPECT_EQ(got.number_lookups, expected.number_lookups);
  EXPECT_EQ(got.exact, expected.exact);
  EXPECT_EQ(got.partial, expected.partial);

  // The restored region is live: both containers take new entries in it.
  root->numbers.tmp.i32 = 4242;
  ASSERT_EQ(brp_map_set_(&root->numbers, "added after restore", &root->numbers.tmp, 4, r), 0);
  EXPECT_EQ(read_i32(brp_map_get_(&root->numbers, "added after restore", r)), 4242);
  EXPECT_EQ(read_i32(brp_map_get_(&root->numbers, number_key(1).c_str(), r)),
            expected.number_lookups[1]);
  const int idx = ovra_rev_ordered_set_insert(&root->suffixes, "new.inc", 7);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(ovra_rev_ordered_find_partial(&root->suffixes, "/a/new.inc", 10), idx);

  std::free(restored);
  std::remove(path.c_str());
}

TEST(ContainersRoundTrip, DumpMappedInAnotherProcessAnswersAsTheBuild) {
  auto* a = static_cast<unsigned char*>(std::calloc(1, kRegionSize));
  auto* b = static_cast<unsigned char*>(std::calloc(1, kRegionSize));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  build(a);
  const Answers expected = ask(build(b), b);
  const std::string path = image_path();
  const std::string dump = path + "dump";
  ASSERT_EQ(brp_dump_area(a, b, path.c_str(), kImageKey), 0);
  std::free(a);
  std::free(b);
  ASSERT_EQ(brp_create_mmap_dump(path.c_str(), dump.c_str()), 0);

  // A worker process maps the dump at its recorded address and asks the same
  // questions; its exit status says whether every answer matched.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DumpRelease release = nullptr;
    auto* image = static_cast<unsigned char*>(brp_restore_mmap_dump(dump.c_str(), &release));
    if (image == nullptr) _exit(2);  // the address range is taken in this process
    auto* root = static_cast<Root*>(brp_get_pointer_with_number(image, 0));
    if (root == nullptr) _exit(3);
    const Answers got = ask(root, image, image, image + kRegionSize);
    const bool same = got.numbers == expected.numbers && got.names == expected.names &&
                      got.number_lookups == expected.number_lookups && got.exact == expected.exact &&
                      got.partial == expected.partial;
    release(image);
    _exit(same && !testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: dump did not map, 3: no root, 1: answers differ";
  std::remove(path.c_str());
  std::remove(dump.c_str());
}

}  // namespace
