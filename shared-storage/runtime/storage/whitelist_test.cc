// Tests of the rules whitelist reader: version 3 and 4 files built byte by
// byte, the YAML output compared byte for byte (addresses included, computed
// from the file buffer), the exemption test through the current script, the
// truncation rules of version 4, the heap buffer of large files, the paths and
// the release paths.
#include "runtime/storage/whitelist.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/storage/paths.h"
#include "runtime/identity/settings.h"
#include "support/fixture.h"

namespace {

using namespace test_support;

using Bytes = std::vector<unsigned char>;

// Bytes are pushed low byte first by shifting, so the files have the same layout on disk whatever
// the host order. For example, 10 becomes 0A 00 00 00.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Copies through memcpy because ids in a version 4 entry can start at an address that is not a
// multiple of 4.
uint32_t get_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

Bytes header(uint32_t version) {
  Bytes b;
  put_u32(b, version);
  return b;
}

// One version 3 record: 4 uninterpreted bytes (filled with junk to show they
// are not read), the key field, 32 ids (missing ones 0).
void add_v3(Bytes& b, const std::string& key, const std::vector<uint32_t>& ids) {
  // The junk comes before the key, so a parser that took the key from record offset 0 instead of 4
  // would produce a wrong name in the printed output.
  for (int i = 0; i < 4; ++i) b.push_back(0xA5);
  Bytes field(kWlV3KeySize, 0);
  // REQUIRES: the key is no longer than kWlV3KeySize, the size of the field being copied into. A
  // shorter key gets its NUL from the zero fill; a key of exactly 4096 bytes leaves none, which
  // the malformed-key test relies on.
  memcpy(field.data(), key.data(), key.size());
  b.insert(b.end(), field.begin(), field.end());
  for (uint32_t i = 0; i < kWlV3IdCount; ++i) put_u32(b, i < ids.size() ? ids[i] : 0);
}

// One version 4 record; the key field is the key and its NUL.
void add_v4(Bytes& b, const std::string& key, const std::vector<uint32_t>& ids) {
  // The stored length counts the NUL, so "/a" is written as 3 and the empty key as 1. It has to
  // fit 16 bits, and the id count below has to fit one byte (at most 255), or the casts would cut
  // them down and the record would no longer describe its own size.
  const uint16_t len = static_cast<uint16_t>(key.size() + 1);
  b.push_back(static_cast<unsigned char>(len));
  b.push_back(static_cast<unsigned char>(len >> 8));
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(0);
  b.push_back(static_cast<unsigned char>(ids.size()));
  for (uint32_t id : ids) put_u32(b, id);
}

// Fixture around the reader's process-wide state: the file buffer, the default entry, the current
// script's entry and the published map all outlive a single test. A test builds bytes with add_v3
// or add_v4, passes them to load(), then inspects map_ or asks whitelisted(). TearDown puts the
// shared state back, except for the API version, which keeps the value of the last file read.
class WhitelistTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ovra_internal::set_options_dir(tmp_.path().c_str())); }

  void TearDown() override {
    // The current script is dropped while map_ still exists. The map is released before the
    // buffer, since its values point into that buffer.
    ovra_set_cur_php_fname(nullptr, nullptr, 0);
    ovra_free_rules_whitelist(&map_);
    ovra_free_wl_buffer();
    // Releasing map_ withdraws it only when it is the published map. This clears the pointer in
    // the other cases too, so that it cannot outlive the fixture.
    wl_publish_root_map(nullptr);
    ovra_internal::set_options_dir(nullptr);
  }

  // Writes `bytes` as a whitelist file, reads it into map_ and returns what
  // the reader printed.
  std::string load(const Bytes& bytes) {
    // The counter gives successive loads within one test different file names.
    const std::string path = tmp_.file("wl" + std::to_string(files_++));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_path() opens the file for reading.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return load_path(path);
  }

  // Also used directly for a path that does not exist. The output file is truncated on every call,
  // so the returned text belongs to this read alone, and an empty string means that the reader
  // printed nothing.
  std::string load_path(const std::string& path) {
    const std::string out = tmp_.file("out.yaml");
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ovra_read_whitelist_from_file2(&map_, path.c_str(), fd);
    close(fd);
    return read_text(out);
  }

  // The alignment line that the reader prints for ids at `offset` of the file.
  static std::string pad_line(size_t offset) {
    // Uses the buffer as it is now, so call this after load(): a large file moves the buffer to
    // the heap and changes the printed address. The static buffer is 16-byte aligned, so there the
    // offset alone decides the wording: 4104 gives "ok", 14 gives the warning.
    const void* ids = wl_buffer() + offset;
    char line[128];
    snprintf(line, sizeof line,
             reinterpret_cast<uintptr_t>(ids) % 4 == 0 ? "# rules padding ok [%p]\n"
                                                       : "# rules bad padding warning [%p]\n",
             ids);
    return line;
  }

  // The entry stored under `key`, or null.
  const unsigned char* entry(const char* key) {
    // The map hands back the address of its stored value, and that value is itself a pointer into
    // the file buffer, hence the second step of copying the pointer out.
    const void* v = map_get_(&map_, key);
    if (v == nullptr) return nullptr;
    const unsigned char* e;
    memcpy(&e, v, sizeof e);
    return e;
  }

  // Collected into a set so that comparisons do not depend on the order in which the map is
  // walked.
  std::set<std::string> keys() {
    std::set<std::string> out;
    StrMapIter it = map_iter_();
    while (const char* k = map_next_(&map_, &it)) out.insert(k);
    return out;
  }

  // Whether `rule` is whitelisted while `script` is the current script.
  bool whitelisted(const char* script, uint32_t rule) {
    // Making the script current is what triggers the lookup of its entry in map_. The test that
    // follows combines that entry with the default entry under the last API version read. The
    // script stays current after the return.
    ovra_set_cur_php_fname(script, &map_, 1);
    return wl_rule_whitelisted(rule);
  }

  TempDir tmp_;
  StrMap map_{};
  int files_ = 0;
};

// ---- version 3 -----------------------------------------------------------------

TEST_F(WhitelistTest, Version3FilePrintsRecordsInFileOrderAndSortsEntries) {
  Bytes f = header(3);
  add_v3(f, "/srv/a.php", {5, 0, 4294967295u, 1});  // record 0
  add_v3(f, "/srv/all.php", {});                    // record 1: all zero
  add_v3(f, "", {3, 10});                           // record 2: the default
  add_v3(f, "", {8});                               // record 3: a second empty key
  const std::string out = load(f);

  // Offset of a record's first id in the file: record 0 gives 4 + 0 + 4100 = 4104, record 2 gives
  // 4 + 8456 + 4100 = 12560.
  const auto ids_at = [](size_t record) { return 4 + kWlV3RecordSize * record + kWlV3IdsOffset; };
  // Printing happens before sorting, so the ids appear in file order, and version 3 leaves out
  // zero slots: {5, 0, 4294967295, 1} prints as 5, 4294967295, 1.
  const std::string want = "---\n# API_VER: 3\n"
                           "\"/srv/a.php\":\n" + pad_line(ids_at(0)) + "- 5\n- 4294967295\n- 1\n"
                           "\"/srv/all.php\": []\n"
                           "\"\":\n" + pad_line(ids_at(2)) + "- 3\n- 10\n"
                           "\"\":\n" + pad_line(ids_at(3)) + "- 8\n"
                           "...\n";
  EXPECT_EQ(out, want);
  // Version 3 ids of a 4-aligned buffer are always aligned.
  EXPECT_NE(out.find("# rules padding ok"), std::string::npos);

  EXPECT_EQ(wl_api_version(), 3);
  // The "" key comes from record 3. Record 2 took the free default slot and was not stored in the
  // map; with the slot taken, the next empty key is stored like an ordinary script.
  EXPECT_EQ(keys(), (std::set<std::string>{"/srv/a.php", "/srv/all.php", ""}));
  ASSERT_EQ(wl_default_entry(), wl_buffer() + ids_at(2));
  EXPECT_EQ(get_u32(wl_default_entry()), 10u);  // sorted descending
  const unsigned char* a = entry("/srv/a.php");
  ASSERT_EQ(a, wl_buffer() + ids_at(0));
  EXPECT_EQ(get_u32(a), 4294967295u);  // unsigned: it sorts before 5
  EXPECT_EQ(get_u32(a + 4), 5u);
  EXPECT_EQ(get_u32(a + 8), 1u);
  // Descending order moves the empty slots to the end. A zero in the first slot therefore means
  // that the whole entry is zero, which is what the whole-script rule tests.
  EXPECT_EQ(get_u32(a + 12), 0u);
}

TEST_F(WhitelistTest, Version3Lookup) {
  Bytes f = header(3);
  add_v3(f, "/srv/a.php", {5, 4294967295u, 1});
  add_v3(f, "/srv/all.php", {});
  add_v3(f, "", {3, 10});
  add_v3(f, "", {8});
  load(f);

  struct Case {
    const char* script;
    uint32_t rule;
    bool want;
  };
  const Case cases[] = {
      {"/srv/a.php", 5, true},           {"/srv/a.php", 4294967295u, true},
      {"/srv/a.php", 1, true},           {"/srv/a.php", 2, false},
      {"/srv/a.php", 3, true},           // from the default
      {"/srv/a.php", 10, true},          {"/srv/a.php", 8, false},  // second "" is not the default
      {"/srv/all.php", 123456, true},    // all-zero entry: the whole script
      {"/srv/other.php", 10, true},      {"/srv/other.php", 5, false},
  };
  // A rule passes if either the script's own entry or the default lists it, so a script that is
  // missing from the map still gets 3 and 10.
  for (const Case& c : cases) {
    EXPECT_EQ(whitelisted(c.script, c.rule), c.want) << c.script << " rule " << c.rule;
  }
}

TEST_F(WhitelistTest, Version3LaterRecordOfTheSameKeyWins) {
  Bytes f = header(3);
  // Both records reach the map under one key, and the second reference replaces the first. The id
  // lists are not merged, so rule 1 is lost.
  add_v3(f, "/x.php", {1});
  add_v3(f, "/x.php", {2});
  load(f);
  EXPECT_FALSE(whitelisted("/x.php", 1));
  EXPECT_TRUE(whitelisted("/x.php", 2));
}

TEST_F(WhitelistTest, Version3OfWrongSizeHasNoEntries) {
  Bytes f = header(3);
  add_v3(f, "/a.php", {1});
  add_v3(f, "", {2});
  // The size becomes 4 + 2 * 4228 + 1, which leaves a remainder of 1. The whole file is then
  // rejected rather than just its tail, so even the two complete records yield nothing. The
  // version line still appears because it is printed before the parser runs.
  f.push_back(0);
  EXPECT_EQ(load(f), "---\n# API_VER: 3\n...\n");
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(wl_default_entry(), nullptr);
  EXPECT_FALSE(whitelisted("/a.php", 1));
  EXPECT_FALSE(whitelisted("/a.php", 2));
}

TEST_F(WhitelistTest, Version3KeyWithoutNulIsSkipped) {
  Bytes f = header(3);
  add_v3(f, std::string(kWlV3KeySize, 'k'), {1});  // fills the field, no NUL
  add_v3(f, "/ok.php", {2});
  const std::string out = load(f);
  // The skipped record still takes up its 4228 bytes, so the ids of the second record are at 4 +
  // 4228 + 4100 = 8332.
  EXPECT_EQ(out, "---\n# API_VER: 3\n\"/ok.php\":\n" +
                     pad_line(4 + kWlV3RecordSize + kWlV3IdsOffset) + "- 2\n...\n");
  EXPECT_EQ(keys(), std::set<std::string>{"/ok.php"});
}

// ---- version 4 -----------------------------------------------------------------

TEST_F(WhitelistTest, Version4FilePrintsZerosAndUnalignedIds) {
  Bytes f = header(4);
  add_v4(f, "/a.php", {1, 4294967295u, 7});  // ids at 4+2+7+1 = 14
  add_v4(f, "/b.php", {});                   // at 26: count 0
  add_v4(f, "/z.php", {0});                  // at 36, ids at 46
  add_v4(f, "", {2});                        // at 50, ids at 54: the default
  add_v4(f, "", {6});                        // at 58, ids at 62: into the map
  // Guards the hand-computed offsets above: the last record starts at 58 and takes 2 + 1 + 1 + 4 =
  // 8 bytes, ending at 66.
  ASSERT_EQ(f.size(), 66u);
  const std::string out = load(f);
  // Unlike version 3, zeros are printed here, so "/z.php" shows "- 0", while "[]" is kept for a
  // count of 0.
  const std::string want = "---\n# API_VER: 4\n"
                           "\"/a.php\":\n" + pad_line(14) + "- 1\n- 4294967295\n- 7\n"
                           "\"/b.php\": []\n"
                           "\"/z.php\":\n" + pad_line(46) + "- 0\n"
                           "\"\":\n" + pad_line(54) + "- 2\n"
                           "\"\":\n" + pad_line(62) + "- 6\n"
                           "...\n";
  EXPECT_EQ(out, want);
  EXPECT_NE(out.find("# rules bad padding warning"), std::string::npos);

  EXPECT_EQ(wl_api_version(), 4);
  EXPECT_EQ(keys(), (std::set<std::string>{"/a.php", "/b.php", "/z.php", ""}));
  EXPECT_EQ(wl_default_entry(), wl_buffer() + 53);  // the count byte
  const unsigned char* a = entry("/a.php");
  ASSERT_EQ(a, wl_buffer() + 13);
  // The count byte stays in front of the ids, and sorting touches just the ids behind it: {1,
  // 4294967295, 7} becomes 4294967295, 7, 1.
  EXPECT_EQ(a[0], 3);
  EXPECT_EQ(get_u32(a + 1), 4294967295u);
  EXPECT_EQ(get_u32(a + 5), 7u);
  EXPECT_EQ(get_u32(a + 9), 1u);
}

TEST_F(WhitelistTest, Version4Lookup) {
  Bytes f = header(4);
  add_v4(f, "/a.php", {1, 4294967295u, 7});
  add_v4(f, "/b.php", {});
  add_v4(f, "/z.php", {0});
  add_v4(f, "", {2});
  add_v4(f, "", {6});
  load(f);

  struct Case {
    const char* script;
    uint32_t rule;
    bool want;
  };
  const Case cases[] = {
      {"/a.php", 7, true},   {"/a.php", 4294967295u, true}, {"/a.php", 1, true},
      {"/a.php", 2, true},   // default
      {"/a.php", 6, false},  // the second "" entry is only a map entry
      {"/a.php", 3, false},
      {"/b.php", 1, false},  // count 0 whitelists nothing ...
      {"/b.php", 2, true},   // ... and the default still applies
      {"/z.php", 99, true},  // a single id 0: the whole script
      {"/none.php", 2, true}, {"/none.php", 7, false},
  };
  // "/b.php" and "/z.php" show the difference between no ids and a zero id: count 0 returns false
  // before an id is read, while a first id of 0 exempts the script from every rule.
  for (const Case& c : cases) {
    EXPECT_EQ(whitelisted(c.script, c.rule), c.want) << c.script << " rule " << c.rule;
  }
}

TEST_F(WhitelistTest, Version4TruncatedAndMalformedRecords) {
  struct Case {
    const char* name;
    Bytes file;
    std::set<std::string> want_keys;
  };
  // Wraps a builder so that a case lists just the bytes after the version 4 header. Offsets in
  // these cases therefore start at 4, and a record for "/a" with one id takes 2 + 3 + 1 + 4 = 10
  // bytes.
  auto file = [](auto&& build) {
    Bytes b = header(4);
    build(b);
    return b;
  };
  const Case cases[] = {
      {"header only", header(4), {}},
      {"one byte of a key length", file([](Bytes& b) { b.push_back(3); }), {}},
      {"key length only", file([](Bytes& b) { b.insert(b.end(), {3, 0}); }), {}},
      {"record ending exactly at the end is taken",
       file([](Bytes& b) { add_v4(b, "/a", {1}); add_v4(b, "/b", {2}); }), {"/a", "/b"}},
      {"ids running past the end stop the walk",
       file([](Bytes& b) {
         // "/b" starts at 14 with its ids at 20, and two ids would end at 28. Removing one byte
         // leaves a size of 27, so the record is dropped whole instead of being stored with one
         // id.
         add_v4(b, "/a", {1});
         add_v4(b, "/b", {2, 3});
         b.pop_back();
       }),
       {"/a"}},
      {"a last record with count 0 ending at the end is not taken",
       file([](Bytes& b) { add_v4(b, "/a", {1}); add_v4(b, "/b", {}); }), {"/a"}},
      {"a record with count 0 in the middle is taken",
       file([](Bytes& b) { add_v4(b, "/a", {}); add_v4(b, "/b", {2}); }), {"/a", "/b"}},
      {"key length past the end stops the walk",
       file([](Bytes& b) {
         add_v4(b, "/a", {1});
         // A length of 65535 puts the count byte far beyond the file. The walk stops there because
         // the start of the next record cannot be found either.
         b.insert(b.end(), {0xff, 0xff, '/', 'b', 0, 1});
       }),
       {"/a"}},
      {"count byte as the last byte stops the walk",
       file([](Bytes& b) {
         add_v4(b, "/a", {1});
         // The count of 1 sits at offset 19 of a 20-byte file, so the position of the ids equals
         // the size and the record is refused before its count is used.
         b.insert(b.end(), {3, 0, '/', 'b', 0, 1});
       }),
       {"/a"}},
      {"key without NUL in its field is skipped",
       file([](Bytes& b) {
         // The sizes are consistent here and just the key is bad, so the walk can step over the
         // record and still reach "/b".
         b.insert(b.end(), {2, 0, '/', 'x', 1, 9, 0, 0, 0});
         add_v4(b, "/b", {2});
       }),
       {"/b"}},
      {"key length 0 is skipped",
       file([](Bytes& b) {
         // With length 0 the count byte follows the length field directly. A search for a NUL in
         // zero bytes finds none, so this counts as a malformed key and not as the empty default
         // key.
         b.insert(b.end(), {0, 0, 1, 9, 0, 0, 0});
         add_v4(b, "/b", {2});
       }),
       {"/b"}},
      {"text after the NUL inside the key field is not part of the key",
       file([](Bytes& b) { b.insert(b.end(), {4, 0, '/', 'k', 0, 'z', 1, 5, 0, 0, 0}); }), {"/k"}},
  };
  for (const Case& c : cases) {
    // Without this release, keys from the previous case would remain in map_ and be counted in
    // this one. It also drops references to bytes that the next load overwrites.
    ovra_free_rules_whitelist(&map_);
    load(c.file);
    EXPECT_EQ(keys(), c.want_keys) << c.name;
  }
}

TEST_F(WhitelistTest, MalformedKeyIsNotPrinted) {
  Bytes f = header(4);
  f.insert(f.end(), {2, 0, '/', 'x', 1, 9, 0, 0, 0});
  EXPECT_EQ(load(f), "---\n# API_VER: 4\n...\n");
}

// ---- other files ---------------------------------------------------------------

TEST_F(WhitelistTest, EmptyShortAndUnknownFiles) {
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  };
  // An empty file has no version line because nothing was read. With 1 to 3 bytes the rest of the
  // header counts as zero, so {4, 0, 0} reports version 4, but the parser then refuses a size
  // below 4.
  const Case cases[] = {
      {"empty", {}, "---\n...\n"},
      {"one byte, version 3", {3}, "---\n# API_VER: 3\n...\n"},
      {"three bytes, version 4", {4, 0, 0}, "---\n# API_VER: 4\n...\n"},
      {"version 5", [] {
         Bytes b = header(5);
         add_v4(b, "/a", {1});
         return b;
       }(), "---\n# API_VER: 5\n...\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.file), c.want) << c.name;
    EXPECT_TRUE(keys().empty()) << c.name;
    EXPECT_EQ(wl_default_entry(), nullptr) << c.name;
  }
  EXPECT_FALSE(whitelisted("/a", 1));  // API version 5: nothing applies
}

TEST_F(WhitelistTest, MissingFilePrintsNothingAndKeepsTheMap) {
  Bytes f = header(4);
  add_v4(f, "/a", {1});
  load(f);
  // Opening fails before the "---" line is printed and before the entries are forgotten, so a
  // failed read leaves both the buffer and the earlier references usable.
  EXPECT_EQ(load_path(tmp_.file("missing")), "");
  EXPECT_EQ(keys(), std::set<std::string>{"/a"});
  EXPECT_TRUE(whitelisted("/a", 1));
}

TEST_F(WhitelistTest, ReaderWithoutOutputDescriptorPrintsNothing) {
  Bytes f = header(4);
  add_v4(f, "/a", {1});
  const std::string path = tmp_.file("wl");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
  // This variant passes -1 as the descriptor, which turns off the printing but not the parsing.
  ovra_read_whitelist_from_file(&map_, path.c_str());
  EXPECT_EQ(keys(), std::set<std::string>{"/a"});
}

// Builds a version 4 file of exactly `size` bytes: one record per id, the last
// key padded (behind its NUL) to fill the size.
Bytes v4_file_of_size(size_t size) {
  Bytes b = header(4);
  // The loop below stops once at most 32 bytes remain. Its records are far shorter than that, so
  // enough room is left for the final record, whose key field needs at least 6 bytes for "/last"
  // and its NUL.
  uint32_t n = 1;
  while (b.size() + 32 < size) add_v4(b, "/f" + std::to_string(n), {n}), ++n;
  const size_t rest = size - b.size();  // key length field, key, count, one id
  // The last record also spends 2 bytes on the length, 1 on the count and 4 on its id; the key
  // field takes whatever is left. With 20 bytes remaining, the key field is 13 bytes: "/last" and
  // eight zeros.
  const size_t key_len = rest - 2 - 1 - 4;
  b.push_back(static_cast<unsigned char>(key_len));
  b.push_back(static_cast<unsigned char>(key_len >> 8));
  const std::string key = "/last";
  b.insert(b.end(), key.begin(), key.end());
  b.insert(b.end(), key_len - key.size(), 0);
  b.push_back(1);
  put_u32(b, 4000000000u);
  return b;
}

TEST_F(WhitelistTest, LargeFilesGetAHeapBufferOfTheirSize) {
  // Taken before any load, while the buffer is still the static one, so that later pointers can be
  // compared with it.
  const unsigned char* static_buffer = wl_buffer();
  ASSERT_EQ(wl_buffer_capacity(), kWlStaticBufferSize);
  struct Case {
    size_t size;
    bool heap;
  };
  // The sizes lie on both sides of the limit: a file as large as the capacity already goes to the
  // heap, so 99999 stays in the static buffer and 100000 does not.
  for (const Case c : {Case{99999, false}, Case{100000, true}, Case{150001, true}}) {
    ovra_free_rules_whitelist(&map_);
    const Bytes f = v4_file_of_size(c.size);
    ASSERT_EQ(f.size(), c.size);
    load(f);
    EXPECT_EQ(wl_buffer() != static_buffer, c.heap) << c.size;
    EXPECT_EQ(wl_buffer_capacity(), c.heap ? c.size : kWlStaticBufferSize) << c.size;
    EXPECT_TRUE(whitelisted("/f1", 1)) << c.size;
    // The final record ends on the last byte of the file, so finding its id shows that the file
    // was read and parsed to the end.
    EXPECT_TRUE(whitelisted("/last", 4000000000u)) << c.size;
    EXPECT_FALSE(whitelisted("/last", 1)) << c.size;
    ovra_free_rules_whitelist(&map_);
    ovra_free_wl_buffer();
    EXPECT_EQ(wl_buffer(), static_buffer);
    EXPECT_EQ(wl_buffer_capacity(), kWlStaticBufferSize);
  }
}

TEST_F(WhitelistTest, SmallFileAfterLargeOneReusesTheHeapBuffer) {
  load(v4_file_of_size(120000));
  const unsigned char* heap = wl_buffer();
  // Releasing the map leaves the buffer allocated. The next file is 14 bytes, below the capacity
  // of 120000, so the reader fills the same heap block instead of going back to the static buffer.
  ovra_free_rules_whitelist(&map_);
  Bytes f = header(4);
  add_v4(f, "/a", {1});
  load(f);
  EXPECT_EQ(wl_buffer(), heap);
  EXPECT_EQ(wl_buffer_capacity(), 120000u);
  EXPECT_TRUE(whitelisted("/a", 1));
}

// ---- release ---------------------------------------------------------------------

TEST_F(WhitelistTest, ReleaseEmptiesTheMapAndForgetsEntries) {
  Bytes f = header(4);
  add_v4(f, "/a", {1});
  add_v4(f, "", {2});
  load(f);
  ovra_set_cur_php_fname("/a", &map_, 0);
  // Makes the null check after the release meaningful: the entry has to be set first.
  ASSERT_NE(cur_wl_entry(), nullptr);
  ovra_free_rules_whitelist(&map_);
  const StrMap zero{};
  EXPECT_EQ(memcmp(&map_, &zero, sizeof zero), 0);
  EXPECT_EQ(cur_wl_entry(), nullptr);
  EXPECT_EQ(wl_default_entry(), nullptr);
  EXPECT_FALSE(wl_rule_whitelisted(1));
  EXPECT_FALSE(wl_rule_whitelisted(2));
  // The map is all zero by now, so this call returns before it reaches map_deinit_.
  ovra_free_rules_whitelist(&map_);  // a second release is harmless
  ovra_free_rules_whitelist(nullptr);
}

TEST_F(WhitelistTest, DefaultOnlyFileIsForgottenOnRelease) {
  // The map stays empty, yet the default entry points into the buffer.
  Bytes f = header(4);
  add_v4(f, "", {2});
  load(f);
  ASSERT_TRUE(keys().empty());
  ASSERT_NE(wl_default_entry(), nullptr);
  // The entries are cleared before the check for an empty map. In the opposite order this call
  // would return early and leave the default entry set.
  ovra_free_rules_whitelist(&map_);
  EXPECT_EQ(wl_default_entry(), nullptr);
}

TEST_F(WhitelistTest, ReadingAnotherFileForgetsTheEntriesOfTheFirst) {
  Bytes first = header(4);
  add_v4(first, "/a", {1});
  add_v4(first, "", {3});
  load(first);
  ovra_set_cur_php_fname("/a", &map_, 0);
  // A separate map is used, and map_ is not released in between, so that the forgetting can come
  // from the read alone. From here on map_ still refers to overwritten bytes and must not be
  // searched.
  StrMap other{};
  Bytes second = header(4);
  add_v4(second, "/b", {9});
  const std::string path = tmp_.file("second");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size()));
  ovra_read_whitelist_from_file(&other, path.c_str());
  // The first file's bytes are gone: its default and the script's entry too.
  EXPECT_EQ(wl_default_entry(), nullptr);
  EXPECT_EQ(cur_wl_entry(), nullptr);
  EXPECT_FALSE(wl_rule_whitelisted(3));
  ovra_free_rules_whitelist(&other);
}

TEST_F(WhitelistTest, FreeingTheHeapBufferForgetsItsEntries) {
  Bytes f = v4_file_of_size(100000);
  // The first record begins at offset 4 with its two length bytes, so its key text starts at 6.
  // The length field is unchanged, and the walk still finds the following records.
  f[4 + 2] = 0;  // the first key "/f1" becomes "", the default
  load(f);
  ASSERT_NE(wl_default_entry(), nullptr);
  // The other records remain in map_ as references into the released block, so nothing may look up
  // a script in it after this; TearDown just releases the map.
  ovra_free_wl_buffer();
  EXPECT_EQ(wl_default_entry(), nullptr);
  EXPECT_FALSE(wl_rule_whitelisted(1));
}

// ---- the published root map --------------------------------------------------------

TEST_F(WhitelistTest, ScriptEntryComesFromThePublishedRootMap) {
  Bytes f = header(4);
  add_v4(f, "/a", {1});
  load(f);
  ovra_set_cur_php_fname("/a", nullptr, 1);
  EXPECT_EQ(cur_wl_entry(), nullptr);  // nothing published yet
  wl_publish_root_map(&map_);
  // Publishing a map does not refresh the current script's entry. The script has to be set again
  // for the lookup to take place.
  ovra_set_cur_php_fname("/a", nullptr, 1);
  // The entry is the count byte: 4 header bytes, 2 length bytes and the 3 bytes of "/a" with its
  // NUL put it at offset 9.
  EXPECT_EQ(cur_wl_entry(), wl_buffer() + 9);
  EXPECT_TRUE(wl_rule_whitelisted(1));
  ovra_free_rules_whitelist(&map_);
  EXPECT_EQ(wl_root_map(), nullptr);
}

// ---- helpers -------------------------------------------------------------------------

TEST(WhitelistItemComp, OrdersDescendingUnsigned) {
  struct Case {
    uint32_t a, b;
    int want;
  };
  // The operands around 0x80000000 tell an unsigned comparison from a signed one, which would
  // reverse their order. Sorting and binary search share this function, so a wrong sign here would
  // break lookups of large ids.
  for (const Case c : {Case{1, 2, 1}, Case{2, 1, -1}, Case{7, 7, 0}, Case{4294967295u, 1, -1},
                       Case{0, 4294967295u, 1}, Case{0x80000000u, 0x7fffffffu, -1}}) {
    EXPECT_EQ(ovra_wl_item_comp(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
  }
  // Unaligned operands, as in version 4 entries.
  unsigned char bytes[9] = {0, 5, 0, 0, 0, 6, 0, 0, 0};
  // The operands are 5 and 6, at odd offsets. The smaller one yields 1 because it belongs later in
  // descending order.
  EXPECT_EQ(ovra_wl_item_comp(bytes + 1, bytes + 5), 1);
}

TEST(WhitelistDumpRules, NegativeDescriptorPrintsNothing) {
  // Key and ids on a page that cannot be read: formatting the record at all
  // (even for a write that then fails on the bad descriptor) crashes.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ovra_dump_rules(-1, 0, static_cast<const char*>(p), p, 1, 1);
  // The empty form is checked as well, because it has its own print call that would read the key.
  ovra_dump_rules(-1, 1, static_cast<const char*>(p), p, 1, 1);
  munmap(p, page);
}

TEST_F(WhitelistTest, PathPerApplication) {
  // The directory is used as a prefix without adding a separator, so the expected paths rely on it
  // ending in a slash.
  const std::string dir = opts_path::options_dir();
  const std::string global = dir + "rules_whitelist";
  struct Case {
    const char* name;
    std::string app;
    // Separate flag because a std::string cannot stand for a null pointer, and null and "" are
    // both to be tested.
    bool null_app;
    size_t size;
    std::string want;
  };
  const Case cases[] = {
      {"tenant", "t1", false, 4096, dir + "applications/t1_rules_whitelist"},
      {"no tenant", "", true, 4096, global},
      {"empty", "", false, 4096, global},
      {"-1", "-1", false, 4096, global},
      {"255 characters", std::string(255, 'a'), false, 4096,
       dir + "applications/" + std::string(255, 'a') + "_rules_whitelist"},
      {"256 characters", std::string(256, 'a'), false, 4096, global},
      {"just fits", "t1", false, (dir + "applications/t1_rules_whitelist").size() + 1,
       dir + "applications/t1_rules_whitelist"},
      {"one byte short", "t1", false, (dir + "applications/t1_rules_whitelist").size(), global},
      {"a slash would leave the directory", "../../etc", false, 4096, global},
  };
  // A tenant name that is refused, or a path that does not fit with its NUL, gives the global path
  // instead of an error or a shortened name. The "just fits" case therefore has a size of length +
  // 1, and the next case one byte less.
  for (const Case& c : cases) {
    std::vector<char> buf(c.size);
    EXPECT_EQ(ovra_whitelist_path(buf.data(), buf.size(), c.null_app ? nullptr : c.app.c_str()),
              c.want)
        << c.name;
  }
}

}  // namespace
