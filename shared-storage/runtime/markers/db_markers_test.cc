// Tests of the markers set: file format statuses, the safe file read, reload
// behaviour and warnings, the marker search against the plain reference
// search, the capture window, and the release of replaced records while
// readers run (the Concurrency suite also runs under ThreadSanitizer).
#include "runtime/markers/db_markers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixture.h"

namespace {

// The header line ends with its own newline, so a case can append its body directly. It has to
// match to the byte: the Statuses table expects a blank on either side of it, or a 2 for the 1, to
// give OVRA_MARKERS_BAD_HEADER.
const std::string kH = "ovra-db-markers 1\n";

// Ends each string with a newline, so {"x1", "x2"} becomes "x1\nx2\n", ready to follow kH.
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  for (const std::string& l : ls) out += l + "\n";
  return out;
}

// n literals "<first byte><digit>" over the first bytes a, b, c, ... (at most
// 8 per byte, cost 9 per byte).
std::string many_literals(int n) {
  std::string out;
  // i / 8 picks the letter and i % 8 the digit: 0 to 7 give a0 to a7, 8 gives b0, 63 gives h7 and
  // 64 gives i0. A byte never gets a ninth literal, so 65 of them break the count limit and not
  // the crowding limit. The cost of 9 is the literal's 2 bytes plus one shared byte with each of
  // its 7 neighbours.
  for (int i = 0; i < n; i++) out += std::string{static_cast<char>('a' + i / 8), static_cast<char>('0' + i % 8)} + "\n";
  return out;
}

// i counts in the sorted order that a successful build or parse leaves. The text is cut out by
// offset and length, so no terminator in the pool is needed.
std::string literal_text(const MarkerSet& s, unsigned i) {
  return std::string(reinterpret_cast<const char*>(s.literal_pool + s.literals[i].offset), s.literals[i].length);
}

// ---- file format ----

struct ParseCase {
  const char* name;
  // A std::string and not a C string, because some cases carry a NUL byte that the parser has to
  // see and refuse.
  std::string data;
  uint32_t status;
  int literals;  // checked when status is 0
  int owned;
};

TEST(MarkersParse, Statuses) {
  const std::string c64(64, 'c'), p64(64, 'p'), p63(63, 'p');
  // Entries 0 to 63 go to the first string and entry 64 to the second, which is then prefixed with
  // the first. The result is one text at the limit of 64 excludes and one a single entry past it.
  std::string excludes64, excludes65;
  for (int i = 0; i < 65; i++) (i < 64 ? excludes64 : excludes65) += "exclude col" + std::to_string(i) + " pfx_\n";
  excludes65 = excludes64 + excludes65;
  // Most limits are tested on both sides. For the cost, two 20-byte literals that share 13 leading
  // bytes give 20 + 13 = 33, over the budget, and two that share 12 give 20 + 12 = 32, which still
  // passes. For an exclude entry, column and prefix are summed: 64 + 64 = 128 bytes pass, 65 + 64
  // = 129 do not.
  const ParseCase cases[] = {
      {"header only", kH, OVRA_MARKERS_NO_LITERALS, 0, 0},
      {"empty file", "", OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"only comments and blanks", "# a\n\n \t \n   # b\n", OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"header with a trailing blank", "ovra-db-markers 1 \neval(\n", OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"header with a leading blank", " ovra-db-markers 1\neval(\n", OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"other version", "ovra-db-markers 2\neval(\n", OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"literal before the header", "eval(\n" + kH, OVRA_MARKERS_BAD_HEADER, 0, 0},
      {"comments before the header", "# c\n\n\t# d\n" + kH + "eval(\n", OVRA_MARKERS_OK, 1, 0},
      {"comments and blanks after it", kH + "  # x\n\t\n\neval(\n#y\n", OVRA_MARKERS_OK, 1, 0},
      {"CRLF lines", "ovra-db-markers 1\r\neval(\r\n<script\r\n", OVRA_MARKERS_OK, 2, 0},
      {"no final newline", kH + "eval(", OVRA_MARKERS_OK, 1, 0},
      {"only one CR dropped", kH + "abc\r\r\n", OVRA_MARKERS_OK, 1, 0},
      {"case duplicates count once", kH + "Eval(\nEVAL(\neval(\n", OVRA_MARKERS_OK, 1, 0},
      {"NUL byte", kH + "ev" + std::string(1, '\0') + "al(\n", OVRA_MARKERS_HAS_NUL, 0, 0},
      {"NUL byte before a bad header", std::string(1, '\0') + "x\n", OVRA_MARKERS_HAS_NUL, 0, 0},
      {"literal with a leading blank", kH + " eval(\n", OVRA_MARKERS_BLANK_EDGE, 0, 0},
      {"literal with a trailing tab", kH + "eval(\t\n", OVRA_MARKERS_BLANK_EDGE, 0, 0},
      {"inner blanks are kept", kH + "union  select\n", OVRA_MARKERS_OK, 1, 0},
      {"literal of 32 bytes", kH + std::string(32, 'q') + "\n", OVRA_MARKERS_OK, 1, 0},
      {"literal of 33 bytes", kH + std::string(33, 'q') + "\n", OVRA_MARKERS_LITERAL_TOO_LONG, 0, 0},
      {"first failure wins", kH + std::string(33, 'q') + "\n x\n", OVRA_MARKERS_LITERAL_TOO_LONG, 0, 0},
      {"64 literals", kH + many_literals(64), OVRA_MARKERS_OK, 64, 0},
      {"65 literals", kH + many_literals(65), OVRA_MARKERS_TOO_MANY_LITERALS, 0, 0},
      {"65 lines, one a case duplicate", kH + many_literals(64) + "A0\n", OVRA_MARKERS_OK, 64, 0},
      {"8 sharing a first byte", kH + lines({"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8"}), OVRA_MARKERS_OK, 8, 0},
      {"9 sharing a first byte", kH + lines({"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"}),
       OVRA_MARKERS_BYTE_CROWDED, 0, 0},
      {"9 sharing a first byte, case folded",
       kH + lines({"x1", "X2", "x3", "X4", "x5", "X6", "x7", "X8", "x9"}), OVRA_MARKERS_BYTE_CROWDED, 0, 0},
      {"cost 33", kH + lines({"abcdefghijklmnopqrst", "abcdefghijklmuvwxyz1"}), OVRA_MARKERS_OVER_BUDGET, 0, 0},
      {"cost 32", kH + lines({"abcdefghijklnopqrstu", "abcdefghijkluvwxyz12"}), OVRA_MARKERS_OK, 2, 0},
      {"exclude entry", kH + "exclude option_name _transient_x\neval(\n", OVRA_MARKERS_OK, 1, 1},
      {"exclude with tabs and an inner blank", kH + "exclude\toption_name\t\tkey with blank\neval(\n",
       OVRA_MARKERS_OK, 1, 1},
      {"exclude of 128 bytes", kH + "exclude " + c64 + " " + p64 + "\neval(\n", OVRA_MARKERS_OK, 1, 1},
      {"exclude of 129 bytes", kH + "exclude " + c64 + "c " + p64 + "\neval(\n", OVRA_MARKERS_BAD_EXCLUDE, 0, 0},
      {"exclude without a prefix", kH + "exclude option_name\neval(\n", OVRA_MARKERS_BAD_EXCLUDE, 0, 0},
      {"exclude with blanks but one word", kH + "exclude   x\neval(\n", OVRA_MARKERS_BAD_EXCLUDE, 0, 0},
      {"64 excludes", kH + excludes64 + "eval(\n", OVRA_MARKERS_OK, 1, 64},
      {"65 excludes", kH + excludes65 + "eval(\n", OVRA_MARKERS_BAD_EXCLUDE, 0, 0},
      {"exclude alone is a literal", kH + "exclude\n", OVRA_MARKERS_OK, 1, 0},
      {"no blank after exclude: literal", kH + "excludes x\n", OVRA_MARKERS_OK, 1, 0},
      {"excludes without literals", kH + "exclude a b\n", OVRA_MARKERS_NO_LITERALS, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerSet s;
    memset(&s, 0xA5, sizeof(s));  // parse must not rely on a zeroed record
    EXPECT_EQ(ovra_db_markers_parse(&s, c.data.data(), c.data.size()), c.status);
    // A failed parse must leave ready at 0 itself. The record was filled with 0xA5 before the
    // call, so an untouched field would show up here as neither 0 nor 1.
    EXPECT_EQ(s.ready, c.status == OVRA_MARKERS_OK ? 1u : 0u);
    if (c.status == OVRA_MARKERS_OK) {
      EXPECT_EQ(s.literal_count, c.literals);
      EXPECT_EQ(s.owned_count, c.owned);
      EXPECT_LE(s.max_cost, 32u);
    }
  }
}

// Checks what the parser stores, where Statuses checks what it answers. Literals are folded to
// lower case and sorted, while exclude entries keep their case and their order in the file.
TEST(MarkersParse, Content) {
  const std::string data = kH +
                           "# the literals are stored lower-cased and sorted\n"
                           "EVAL(\n<Script\nev\nevil\nexclude\tOption_Name  _Key Prefix_\nexclude m k\n";
  MarkerSet s;
  ASSERT_EQ(ovra_db_markers_parse(&s, data.data(), data.size()), OVRA_MARKERS_OK);
  ASSERT_EQ(s.literal_count, 4);
  // Sorted by bytes, the shorter first on a common prefix.
  EXPECT_EQ(literal_text(s, 0), "<script");
  EXPECT_EQ(literal_text(s, 1), "ev");
  EXPECT_EQ(literal_text(s, 2), "eval(");
  EXPECT_EQ(literal_text(s, 3), "evil");
  // Buckets are indexed by the folded first byte, so 'E' stays empty although the file says EVAL(.
  // '<' sorts before 'e', hence one literal from index 0 for '<' and three from index 1 for 'e'.
  EXPECT_EQ(s.bucket_count[static_cast<uint8_t>('e')], 3);
  EXPECT_EQ(s.bucket_count[static_cast<uint8_t>('<')], 1);
  EXPECT_EQ(s.bucket_count[static_cast<uint8_t>('E')], 0);
  EXPECT_EQ(s.bucket_start[static_cast<uint8_t>('<')], 0);
  EXPECT_EQ(s.bucket_start[static_cast<uint8_t>('e')], 1);
  EXPECT_EQ(s.order[1], 1);
  EXPECT_EQ(s.order[2], 2);
  EXPECT_EQ(s.order[3], 3);
  // "eval(": 5 + 2 (ev) + 2 (evil) = 9; "evil": 4 + 2 + 2 = 8; "ev": 6.
  EXPECT_EQ(ovra_db_markers_group_cost(&s, 'e'), 9u);
  EXPECT_EQ(s.max_cost, 9u);
  ASSERT_EQ(s.owned_count, 2);
  // Column and prefix share one byte pool and differ only in the offset and length arrays that
  // describe them, so one helper serves both.
  auto owned = [&](const uint16_t* off, const uint8_t* len, int k) {
    return std::string(reinterpret_cast<const char*>(s.owned_pool + off[k]), len[k]);
  };
  // The column ends at the first blank, the blanks after it are skipped, and the rest of the line
  // is the prefix, inner blank included.
  EXPECT_EQ(owned(s.owned_column_offset, s.owned_column_length, 0), "Option_Name");
  EXPECT_EQ(owned(s.owned_prefix_offset, s.owned_prefix_length, 0), "_Key Prefix_");
  EXPECT_EQ(owned(s.owned_column_offset, s.owned_column_length, 1), "m");
  EXPECT_EQ(owned(s.owned_prefix_offset, s.owned_prefix_length, 1), "k");
  // The sum has no room for separators or terminators: the four strings lie in the pool with
  // nothing between them, 25 bytes in all.
  EXPECT_EQ(s.owned_pool_used, 11 + 12 + 1 + 1);
}

TEST(MarkersBuild, BuiltInSetAndDirectCalls) {
  MarkerSet s;
  ASSERT_EQ(ovra_db_markers_build(&s, kMarkersBuiltinTable, kMarkersBuiltinCount), OVRA_MARKERS_OK);
  EXPECT_EQ(s.ready, 1u);
  EXPECT_EQ(s.literal_count, 8);
  ASSERT_EQ(s.owned_count, 1);
  EXPECT_EQ(s.owned_column_length[0], 11);
  EXPECT_EQ(s.owned_prefix_length[0], 34);
  EXPECT_EQ(s.bucket_count[static_cast<uint8_t>('g')], 2);
  EXPECT_EQ(s.bucket_count[static_cast<uint8_t>('<')], 2);

  // From here the record is filled by hand: clear, then add or add_owned, then finalize. That is
  // the order a caller without a table or a file has to keep.
  ovra_db_markers_clear(&s);
  EXPECT_EQ(ovra_db_markers_add(&s, "", 0), OVRA_MARKERS_BLANK_EDGE);
  // The temporary string lives until the end of the full expression, so its data pointer is still
  // valid during the call.
  EXPECT_EQ(ovra_db_markers_add(&s, std::string(33, 'a').data(), 33), OVRA_MARKERS_LITERAL_TOO_LONG);
  // Both adds above were refused and must have left nothing behind, so finalize still finds an
  // empty set.
  EXPECT_EQ(ovra_db_markers_finalize(&s), OVRA_MARKERS_NO_LITERALS);
  EXPECT_EQ(ovra_db_markers_add_owned(&s, "c", 0, "p", 1), OVRA_MARKERS_BAD_EXCLUDE);
  EXPECT_EQ(ovra_db_markers_add_owned(&s, "c", 1, "p", 0), OVRA_MARKERS_BAD_EXCLUDE);
  // A failing table entry is the answer of build.
  const MarkerLiteral bad[] = {{"ok", 2}, {"", 0}};
  // The first entry is accepted and the second is empty. The build must pass on the status of the
  // second and leave the record not ready, although one literal had already gone in.
  EXPECT_EQ(ovra_db_markers_build(&s, bad, 2), OVRA_MARKERS_BLANK_EDGE);
  EXPECT_EQ(s.ready, 0u);

  // Two references to the same pool offset with lengths 2 and 3. Once "abc" has been added to a
  // cleared record they stand for "ab" and "abc", so the comparison is decided by length alone. It
  // needs no finalize.
  MarkerRef a{0, 2}, b{0, 3};
  ovra_db_markers_clear(&s);
  ASSERT_EQ(ovra_db_markers_add(&s, "abc", 3), OVRA_MARKERS_OK);
  EXPECT_LT(ovra_db_markers_ref_cmp(&s, &a, &b), 0);  // "ab" before "abc"
  EXPECT_GT(ovra_db_markers_ref_cmp(&s, &b, &a), 0);
  EXPECT_EQ(ovra_db_markers_ref_cmp(&s, &b, &b), 0);
}

// ---- files ----

class MarkersFiles : public ::testing::Test {
 protected:
  // Only the path is composed here. No file exists until a test calls put, which is why startup
  // with path_ can answer OVRA_MARKERS_NO_FILE.
  void SetUp() override {
    dir_ = tmp_.path().string();
    path_ = dir_ + "/markers";
  }
  // The set in force, the file identity, the last status and the warning are process-wide.
  // Shutdown resets them after each test of this fixture, also when a test was skipped or stopped
  // at an ASSERT, so no test inherits another's state.
  void TearDown() override { ovra_db_markers_shutdown(); }

  // Writes a file under a temporary name and renames it over name, so every
  // write is a new file (new identity).
  std::string put(const std::string& name, const std::string& data, mode_t mode = 0644, uid_t uid = 0) {
    std::string target = dir_ + "/" + name;
    std::string tmp = target + ".tmp";
    {
      // The inner scope closes the stream, which flushes the data before the mode is set and the
      // file is renamed. Without it a reader could meet a file that is still partly empty.
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    // chmod sets the exact mode. The mode of a newly created file would depend on the umask, and a
    // group-writable case might silently become a valid one.
    EXPECT_EQ(chmod(tmp.c_str(), mode), 0);
    if (uid != 0) {
      // A group of -1 leaves the group unchanged, so only the owner differs from what the loader
      // accepts.
      EXPECT_EQ(chown(tmp.c_str(), uid, static_cast<gid_t>(-1)), 0);
    }
    // rename replaces the target in one step, so a reload running at the same time opens either
    // the old file or the complete new one.
    EXPECT_EQ(rename(tmp.c_str(), target.c_str()), 0);
    return target;
  }
  std::string put_markers(const std::string& data, mode_t mode = 0644) { return put("markers", data, mode); }

  MarkersInfo info() {
    MarkersInfo i;
    // Every byte is set to 0xff first, so a field that the call forgets to write shows up as a
    // wrong value and not as a plausible zero.
    memset(&i, 0xff, sizeof(i));
    ovra_db_markers_info(&i);
    return i;
  }

  const test_support::TempDir tmp_;  // removed after TearDown
  std::string dir_;
  std::string path_;
  // Files made by put belong to the effective user, so this decides whether they can pass the
  // owner check.
  const bool root_ = geteuid() == 0;
};

// The reader accepts only files owned by root, so every test that loads a
// valid file needs to run as root.
const char kNeedsRoot[] = "markers files are accepted only when owned by root: run the tests as root";

// A file of exactly n bytes that parses: the header, one literal, comments.
std::string file_of_size(size_t n) {
  // Starts from 24 bytes, the header and one literal, so n must be at least that. For 32768 the
  // loop adds 327 comment lines of 100 bytes and one of 44.
  std::string s = kH + "eval(\n";
  while (s.size() < n) {
    size_t line = std::min<size_t>(n - s.size(), 100);
    // A line of one byte has to be a bare newline. In the other branch line - 2 would wrap around
    // for line == 1 and ask for an enormous string.
    s += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
  }
  return s;
}

TEST_F(MarkersFiles, ReadStatuses) {
  struct Case {
    const char* name;
    // The file is made when the case runs and not when the table is built. Several cases reuse the
    // name "f", and building them all at once would leave just the last one on disk.
    std::function<std::string()> make;  // returns the path to read
    uint32_t status;
    // The reader needs one spare byte in the buffer: 99 bytes fit a buffer of 100, while 100 bytes
    // fill it and count as too large.
    size_t buffer;
  };
  const Case cases[] = {
      {"regular file", [&] { return put("f", kH + "eval(\n"); }, OVRA_MARKERS_OK, OVRA_MARKERS_READ_BUFFER},
      {"owner-writable only", [&] { return put("f", kH + "x\n", 0600); }, OVRA_MARKERS_OK, OVRA_MARKERS_READ_BUFFER},
      {"missing", [&] { return dir_ + "/missing"; }, OVRA_MARKERS_NO_FILE, OVRA_MARKERS_READ_BUFFER},
      {"a file as a directory", [&] { return put("f", "x") + "/x"; }, OVRA_MARKERS_NO_FILE, OVRA_MARKERS_READ_BUFFER},
      {"symbolic link",
       [&] {
         // The link points to a file that would load, so the link itself is the only reason left
         // to refuse the path.
         std::string t = put("f", kH + "eval(\n");
         unlink((dir_ + "/l").c_str());
         EXPECT_EQ(symlink(t.c_str(), (dir_ + "/l").c_str()), 0);
         return dir_ + "/l";
       },
       OVRA_MARKERS_NOT_REGULAR, OVRA_MARKERS_READ_BUFFER},
      {"directory",
       [&] {
         mkdir((dir_ + "/d").c_str(), 0755);
         return dir_ + "/d";
       },
       OVRA_MARKERS_NOT_REGULAR, OVRA_MARKERS_READ_BUFFER},
      {"FIFO (must not block)",
       [&] {
         unlink((dir_ + "/p").c_str());
         EXPECT_EQ(mkfifo((dir_ + "/p").c_str(), 0644), 0);
         return dir_ + "/p";
       },
       OVRA_MARKERS_NOT_REGULAR, OVRA_MARKERS_READ_BUFFER},
      {"group-writable", [&] { return put("f", kH + "eval(\n", 0664); }, OVRA_MARKERS_WRITABLE, OVRA_MARKERS_READ_BUFFER},
      {"world-writable", [&] { return put("f", kH + "eval(\n", 0646); }, OVRA_MARKERS_WRITABLE, OVRA_MARKERS_READ_BUFFER},
      {"32768 bytes", [&] { return put("f", file_of_size(32768)); }, OVRA_MARKERS_OK, OVRA_MARKERS_READ_BUFFER},
      {"32769 bytes", [&] { return put("f", file_of_size(32769)); }, OVRA_MARKERS_TOO_LARGE, OVRA_MARKERS_READ_BUFFER},
      {"file fills a smaller buffer", [&] { return put("f", std::string(100, 'x')); }, OVRA_MARKERS_TOO_LARGE, 100},
      {"file one byte below the buffer", [&] { return put("f", std::string(99, 'x')); }, OVRA_MARKERS_OK, 100},
  };
  int skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Past "not a regular file", every status needs a file owned by root.
    if (!root_ && c.status != OVRA_MARKERS_NO_FILE && c.status != OVRA_MARKERS_NOT_REGULAR) {
      skipped++;
      continue;
    }
    std::string p = c.make();
    MarkersFileId id;
    // As in a reload, the identity is taken before the file is opened. When the path cannot be
    // looked up there is none, and the reader gets null.
    bool have_id = markers_lstat(p.c_str(), &id) == 0;
    std::vector<char> buf(c.buffer);
    // An arbitrary start value. On success the reader must have replaced it with the file's size,
    // which is compared with the identity below.
    size_t n = 12345;
    EXPECT_EQ(ovra_db_markers_read(p.c_str(), buf.data(), buf.size(), &n, have_id ? &id : nullptr), c.status);
    if (c.status == OVRA_MARKERS_OK) {
      EXPECT_EQ(static_cast<int64_t>(n), id.size);
    }
  }
  // Without root the test ends here and reports how many cases it left out. The identity check
  // that follows needs a file that passes the owner test.
  if (!root_) GTEST_SKIP() << skipped << " cases skipped: " << kNeedsRoot;
  // The identity taken before must match the opened file.
  std::string a = put("a", kH + "eval(\n");
  MarkersFileId before;
  ASSERT_EQ(markers_lstat(a.c_str(), &before), 0);
  put("a", kH + "eval(\n");  // same content, new file
  std::vector<char> buf(OVRA_MARKERS_READ_BUFFER);
  size_t n = 0;
  // The path still leads to a valid file, but not to the one that was looked up. The reader
  // reports a read error, which a reload treats as passing: it forgets the identity and tries
  // again next time.
  EXPECT_EQ(ovra_db_markers_read(a.c_str(), buf.data(), buf.size(), &n, &before), OVRA_MARKERS_READ_ERROR);
}

// Follows the set through its whole life: built-in after startup, nothing after shutdown, built-in
// again after a reload, then from a file and back.
TEST_F(MarkersFiles, StartupAndShutdown) {
  if (!root_) GTEST_SKIP() << kNeedsRoot;
  EXPECT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  MarkersInfo i = info();
  EXPECT_EQ(i.source, OVRA_MARKERS_SOURCE_BUILTIN);
  EXPECT_EQ(i.last_status, OVRA_MARKERS_NO_FILE);
  EXPECT_EQ(i.literal_count, 8u);
  EXPECT_EQ(i.owned_count, 1u);
  EXPECT_EQ(ovra_db_markers_take_warning(), 0);
  ASSERT_NE(ovra_db_markers_get(), nullptr);
  EXPECT_EQ(ovra_db_markers_get()->ready, 1u);

  ovra_db_markers_shutdown();
  i = info();
  EXPECT_EQ(i.source, OVRA_MARKERS_SOURCE_NONE);
  EXPECT_EQ(i.last_status, 0u);
  EXPECT_EQ(i.literal_count, 0u);
  EXPECT_EQ(ovra_db_markers_get(), nullptr);
  // Without a record the search falls back to the built-in table.
  MarkerMatch m;
  // "eval(" starts at offset 2 of the text and is found although no record is published.
  ASSERT_EQ(ovra_sql_find_marker("x eval(", 7, &m), 1);
  EXPECT_EQ(m.position, 2u);
  // A reload with nothing published starts up first.
  EXPECT_EQ(ovra_db_markers_reload(nullptr), OVRA_MARKERS_NO_FILE);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_BUILTIN);

  // Startup with a valid file loads it; with a missing one answers 1.
  put_markers(kH + "needle\n");
  // Startup publishes the built-in set before it tries the path, so a file that fails to load
  // still leaves a set in force. Here the file is valid and replaces the built-in set at once.
  EXPECT_EQ(ovra_db_markers_startup(path_.c_str()), OVRA_MARKERS_OK);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_FILE);
  EXPECT_EQ(info().literal_count, 1u);
  EXPECT_EQ(ovra_db_markers_startup((dir_ + "/none").c_str()), OVRA_MARKERS_NO_FILE);
  // A second startup does not keep the file's set. The built-in record is published first, and the
  // missing path then changes nothing.
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_BUILTIN);
  ovra_db_markers_info(nullptr);  // ignored
}

// One reload step: what to do to the file, then what the reload must show.
struct ReloadStep {
  const char* name;
  std::function<void()> act;
  uint32_t status;
  uint32_t source;
  // What the first take_warning after the reload must return: 1 only if this reload raised a
  // warning.
  int warning;
  // Zero shows that the reload stopped at the lookup, either because the path was missing or
  // because the identity was unchanged.
  int reads;  // files opened by this reload
};

// The steps build on each other: each one starts from the set, status and identity that the step
// before left behind. Moving or removing a step changes what the later ones must expect.
TEST_F(MarkersFiles, ReloadBehaviour) {
  if (!root_) GTEST_SKIP() << kNeedsRoot;
  const std::string valid = kH + "needle\n";
  // The numbers in the two names are the status codes that the files produce: 13 for a blank at
  // the edge of a literal, 11 for a literal that is too long.
  const std::string bad13 = kH + " needle\n";
  const std::string bad11 = kH + std::string(40, 'n') + "\n";
  ASSERT_EQ(ovra_db_markers_startup(path_.c_str()), OVRA_MARKERS_NO_FILE);
  const char* p = path_.c_str();
  // A warning is raised when a failure other than a missing file differs from the last status. The
  // second bad11 file is new, so it is read, but its status repeats and stays silent. After a
  // removal the last status is OVRA_MARKERS_NO_FILE, so the group-writable file warns. A refused
  // file leaves the set in force, which explains why the source differs between failures.
  const ReloadStep steps[] = {
      {"no file yet", [] {}, OVRA_MARKERS_NO_FILE, OVRA_MARKERS_SOURCE_BUILTIN, 0, 0},
      {"valid file", [&] { put_markers(valid); }, OVRA_MARKERS_OK, OVRA_MARKERS_SOURCE_FILE, 0, 1},
      {"unchanged", [] {}, OVRA_MARKERS_OK, OVRA_MARKERS_SOURCE_FILE, 0, 0},
      {"bad file keeps the set", [&] { put_markers(bad13); }, OVRA_MARKERS_BLANK_EDGE, OVRA_MARKERS_SOURCE_FILE, 1, 1},
      {"unchanged bad file is not read", [] {}, OVRA_MARKERS_BLANK_EDGE, OVRA_MARKERS_SOURCE_FILE, 0, 0},
      {"another failure warns again", [&] { put_markers(bad11); }, OVRA_MARKERS_LITERAL_TOO_LONG,
       OVRA_MARKERS_SOURCE_FILE, 1, 1},
      {"the same failure in a new file does not", [&] { put_markers(bad11); }, OVRA_MARKERS_LITERAL_TOO_LONG,
       OVRA_MARKERS_SOURCE_FILE, 0, 1},
      {"removed: back to the built-in set", [&] { unlink(p); }, OVRA_MARKERS_NO_FILE, OVRA_MARKERS_SOURCE_BUILTIN, 0, 0},
      {"valid again", [&] { put_markers(valid); }, OVRA_MARKERS_OK, OVRA_MARKERS_SOURCE_FILE, 0, 1},
      {"removed after success: no warning", [&] { unlink(p); }, OVRA_MARKERS_NO_FILE, OVRA_MARKERS_SOURCE_BUILTIN, 0, 0},
      {"group-writable", [&] { put_markers(valid, 0664); }, OVRA_MARKERS_WRITABLE, OVRA_MARKERS_SOURCE_BUILTIN, 1, 1},
      {"fixed", [&] { chmod(p, 0644); }, OVRA_MARKERS_OK, OVRA_MARKERS_SOURCE_FILE, 0, 1},
      {"symbolic link", [&] {
         // The real file gets another name and the old path is removed first, because symlink
         // fails when its name already exists.
         std::string t = put("target", valid);
         unlink(p);
         EXPECT_EQ(symlink(t.c_str(), p), 0);
       }, OVRA_MARKERS_NOT_REGULAR, OVRA_MARKERS_SOURCE_FILE, 1, 1},
      {"unchanged link is not read", [] {}, OVRA_MARKERS_NOT_REGULAR, OVRA_MARKERS_SOURCE_FILE, 0, 0},
      {"32768 bytes", [&] { unlink(p); put_markers(file_of_size(32768)); }, OVRA_MARKERS_OK, OVRA_MARKERS_SOURCE_FILE, 0, 1},
      {"32769 bytes", [&] { put_markers(file_of_size(32769)); }, OVRA_MARKERS_TOO_LARGE, OVRA_MARKERS_SOURCE_FILE, 1, 1},
  };
  for (const ReloadStep& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    // Sampled after the step has changed the file and just before the reload, so the difference
    // below belongs to this reload alone.
    size_t reads = markers_file_reads();
    EXPECT_EQ(ovra_db_markers_reload(p), s.status);
    MarkersInfo i = info();
    EXPECT_EQ(i.source, s.source);
    // Holds for unchanged files too: the reload returns the stored status without writing it
    // again.
    EXPECT_EQ(i.last_status, s.status);
    EXPECT_EQ(ovra_db_markers_take_warning(), s.warning);
    EXPECT_EQ(ovra_db_markers_take_warning(), 0);  // one-shot
    EXPECT_EQ(markers_file_reads() - reads, static_cast<size_t>(s.reads));
  }
}

TEST_F(MarkersFiles, ReloadErrorsBeforeOpening) {
  if (!root_) GTEST_SKIP() << kNeedsRoot;
  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  put_markers(kH + "needle\n");
  ASSERT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
  // A path the system refuses to look up: "cannot be opened", set kept.
  std::string too_long = dir_ + "/" + std::string(5000, 'x');
  EXPECT_EQ(ovra_db_markers_reload(too_long.c_str()), OVRA_MARKERS_CANNOT_OPEN);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_FILE);
  EXPECT_EQ(ovra_db_markers_take_warning(), 1);
  EXPECT_EQ(ovra_db_markers_reload(too_long.c_str()), OVRA_MARKERS_CANNOT_OPEN);
  // The status equals the one before, so the warning taken above is not raised a second time.
  EXPECT_EQ(ovra_db_markers_take_warning(), 0);
  // The identity was forgotten: the unchanged file is read again.
  size_t reads = markers_file_reads();
  EXPECT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
  // The failed lookup cleared the remembered identity. Had it been kept, this reload would have
  // returned the last status, a failure, without opening the valid file.
  EXPECT_EQ(markers_file_reads() - reads, 1u);
  // A null path means "no file": back to the built-in set.
  EXPECT_EQ(ovra_db_markers_reload(nullptr), OVRA_MARKERS_NO_FILE);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_BUILTIN);
}

TEST_F(MarkersFiles, OwnerMustBeRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a file owned by another user";
  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  put("markers", kH + "needle\n", 0644, 65534);
  std::vector<char> buf(OVRA_MARKERS_READ_BUFFER);
  size_t n = 0;
  // The owner check is reached directly, without an identity, and then through a reload. Both must
  // name the owner as the reason, although content and mode are valid.
  EXPECT_EQ(ovra_db_markers_read(path_.c_str(), buf.data(), buf.size(), &n, nullptr), OVRA_MARKERS_NOT_ROOT);
  EXPECT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_NOT_ROOT);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_BUILTIN);
  // The last status was OVRA_MARKERS_NO_FILE from startup, so this failure is a new one and warns.
  EXPECT_EQ(ovra_db_markers_take_warning(), 1);
}

// Needs no root, because the record is built in memory and no file is read.
TEST_F(MarkersFiles, CallerPublishedRecord) {
  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  static MarkerSet mine;  // must outlive its publication
  const MarkerLiteral table[] = {{"needle", 6}};
  ASSERT_EQ(ovra_db_markers_build(&mine, table, 1), OVRA_MARKERS_OK);
  ovra_db_markers_publish(&mine);
  EXPECT_EQ(ovra_db_markers_get(), &mine);
  // Any published record other than the built-in one is reported as coming from a file, also one
  // that a caller supplied.
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_FILE);
  EXPECT_EQ(ovra_sql_has_marker("a NEEDLE", 8), 1);
  // The caller's record replaces the built-in set and does not extend it, so a built-in literal no
  // longer matches.
  EXPECT_EQ(ovra_sql_has_marker("eval(", 5), 0);
  ovra_db_markers_publish(nullptr);
  EXPECT_EQ(info().source, OVRA_MARKERS_SOURCE_NONE);
  EXPECT_EQ(ovra_sql_has_marker("eval(", 5), 1);  // reference search
}

TEST(MarkersStatus, Texts) {
  const char* expected[] = {
      "ok",
      "no file",
      "cannot be opened",
      "not a regular file",
      "not owned by root",
      "group- or world-writable",
      "larger than 32768 bytes",
      "read error",
      "contains a NUL byte",
      "missing or unsupported format header",
      "no literals",
      "literal longer than 32 bytes",
      "more than 64 literals",
      "literal with a leading or trailing blank",
      "worst-case scan cost over the budget",
      "more than 8 literals sharing one first byte",
      "invalid exclude entry (exclude <column> <key-prefix>, at most 64 of at most 128 bytes)",
      "out of memory",
  };
  // The text table is indexed by the status code, so an entry inserted in the middle would shift
  // the meaning of all codes after it. This list pins each text to its number.
  for (uint32_t code = 0; code < 18; code++) EXPECT_STREQ(ovra_db_markers_status_str(code), expected[code]);
  EXPECT_STREQ(ovra_db_markers_status_str(18), "unknown error");
  // The largest code checks that the range test is unsigned and stops the table from being indexed
  // far past its end.
  EXPECT_STREQ(ovra_db_markers_status_str(UINT32_MAX), "unknown error");
}

// ---- search ----

std::string escapes(int n) {
  std::string s;
  // An escape is four bytes, such as \x40, and i % 10 keeps the digit to one character. Eight of
  // them take 32 bytes, but a match ends after the x of the eighth, at 7 * 4 + 2 = 30, which is
  // the length the cases expect.
  for (int i = 0; i < n; i++) s += "\\x4" + std::to_string(i % 10);
  return s;
}

struct SearchCase {
  const char* name;
  std::string text;
  int found;
  // Position and length are compared only when a marker is expected.
  size_t position;
  size_t length;
};

// The cases also fix the order of preference: a literal is reported even when a full run of
// escapes comes before it, so str_rot13( wins at 32 over a run that starts at 0. In the doubled
// backslash case the run starts at the second backslash, offset 1, and ends at 29, hence the
// length of 28.
std::vector<SearchCase> builtin_cases() {
  return {
      {"empty", "", 0, 0, 0},
      {"plain select", "SELECT * FROM wp_posts WHERE id = 1", 0, 0, 0},
      {"upper-case literal", "x EVAL( y", 1, 2, 5},
      {"earliest literal wins", "<iframe src=x>eval(", 1, 0, 7},
      {"mixed case", "abc<ScRiPt>", 1, 3, 7},
      {"literal without its bracket", "eval base64_decode", 0, 0, 0},
      {"literal at the very end", "zzgzuncompress(", 1, 2, 13},
      {"literal cut by the end", "zzgzuncompress", 0, 0, 0},
      {"eight escapes", "a" + escapes(8), 1, 1, 30},
      {"seven escapes", "a" + escapes(7), 0, 0, 0},
      {"nine escapes: the first eight", "ab" + escapes(9), 1, 2, 30},
      {"upper-case X", "\\X41\\X42\\X43\\X44\\x45\\x46\\x47\\X48", 1, 0, 30},
      {"literal after the escapes wins", escapes(8) + "str_rot13(", 1, 32, 10},
      {"final backslash is no escape", escapes(7) + "\\", 0, 0, 0},
      {"escape ends the text", escapes(7) + "\\x", 1, 0, 30},
      {"doubled backslash", "\\\\x" + escapes(7), 1, 1, 28},
  };
}

// m is taken by reference on purpose. Callers pass the search call and m in one argument list,
// where the order of evaluation is not fixed, and a copy could be made before the search has
// filled it.
void expect_match(int found, const MarkerMatch& m, const SearchCase& c) {
  // A fatal failure here leaves just this helper. The calling loop goes on, and its trace names
  // the case.
  ASSERT_EQ(found, c.found);
  if (c.found) {
    EXPECT_EQ(m.position, c.position);
    EXPECT_EQ(m.length, c.length);
  }
}

TEST(MarkersSearch, BuiltInCases) {
  MarkerSet builtin;
  ASSERT_EQ(ovra_db_markers_build(&builtin, kMarkersBuiltinTable, kMarkersBuiltinCount), OVRA_MARKERS_OK);
  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  for (const SearchCase& c : builtin_cases()) {
    SCOPED_TRACE(c.name);
    MarkerMatch m{99, 99};
    // Each text goes through three routes that must agree: the compiled set directly, the plain
    // reference search, and the public call on the published record.
    expect_match(markers_find_in_set(&builtin, c.text.data(), c.text.size(), &m), m, c);
    m = {99, 99};
    expect_match(ovra_db_markers_reference_find(kMarkersBuiltinTable, 8, c.text.data(), c.text.size(), &m), m, c);
    m = {99, 99};
    expect_match(ovra_sql_find_marker(c.text.data(), c.text.size(), &m), m, c);
    EXPECT_EQ(ovra_sql_has_marker(c.text.data(), c.text.size()), c.found);
  }
  ovra_db_markers_shutdown();
  // After shutdown the public call has no record and uses the reference search. The same
  // expectations must hold, so a caller cannot tell the two states apart by the result.
  for (const SearchCase& c : builtin_cases()) {  // nothing published: reference
    SCOPED_TRACE(c.name);
    MarkerMatch m{99, 99};
    expect_match(ovra_sql_find_marker(c.text.data(), c.text.size(), &m), m, c);
  }
}

TEST(MarkersSearch, LongestAtOnePosition) {
  // The table is deliberately not sorted, and three entries are prefixes of one another. The
  // longest that fits must win whatever its place in the table: with "abc!" that is "abc", as
  // "abcd" does not match. In "zabcd" the match at 0 ends the question before "abcd" at 1 counts.
  const MarkerLiteral table[] = {{"ab", 2}, {"abcd", 4}, {"abc", 3}, {"zab", 3}};
  MarkerSet s;
  ASSERT_EQ(ovra_db_markers_build(&s, table, 4), OVRA_MARKERS_OK);
  const SearchCase cases[] = {
      {"longest of three", "..abcd", 1, 2, 4},
      {"longest that fits", "..abc!", 1, 2, 3},
      {"cut by the end", "..abc", 1, 2, 3},
      {"earlier beats longer", "zabcd", 1, 0, 3},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    MarkerMatch m;
    expect_match(markers_find_in_set(&s, c.text.data(), c.text.size(), &m), m, c);
    expect_match(ovra_db_markers_reference_find(table, 4, c.text.data(), c.text.size(), &m), m, c);
  }
}

// Runs body once per search kernel (scalar, AVX2, the AVX-512 block scan, the
// short AVX-512 scan, as available).
void for_each_kernel(const std::function<void()>& body) {
  // Level 0 is the plainest kernel and kMarkersScanBest the best one available here, so the same
  // test covers fewer kernels on a machine with fewer vector instructions.
  for (int level = 0; level <= kMarkersScanBest; level++) {
    SCOPED_TRACE("kernel level " + std::to_string(level));
    markers_cap_scan(level);
    body();
  }
  // The cap outlives this function and has to be lifted for later tests. A failed ASSERT in body
  // returns only from the body, so this line is still reached.
  markers_cap_scan(kMarkersScanBest);
}

// Every position of a long text, across the vector blocks and the tail.
TEST(MarkersSearch, EveryPositionOfALongText) {
  for_each_kernel([] {
    MarkerSet builtin;
    ASSERT_EQ(ovra_db_markers_build(&builtin, kMarkersBuiltinTable, kMarkersBuiltinCount), OVRA_MARKERS_OK);
    // Filler full of near misses: first bytes, first pairs, lone backslashes.
    const std::string filler = "st cr ev ba gz <s <i e s c b g < \\ \\y EVA(l scrip ";
    for (const char* lit : {"base64_decode(", "<IFRAME", "eval("}) {
      const size_t len = strlen(lit);
      for (size_t n : {size_t{14}, size_t{16}, size_t{40}, size_t{63}, size_t{64}, size_t{65}, size_t{66},
                       size_t{67}, size_t{128}, size_t{129}, size_t{130}, size_t{131}, size_t{192}, size_t{193},
                       size_t{194}, size_t{255}, size_t{256}, size_t{257}, size_t{300}}) {
        // The last start is one past the last that fits, so the literal loses its final byte and
        // must not be found. For "eval(" in 64 bytes that is 60, where just "eval" remains.
        for (size_t at = 0; at + len <= n + 1; at++) {
          std::string text;
          while (text.size() < n) text += filler;
          text.resize(n);
          // Both the replaced span and the inserted text are cut at n, so the text keeps its exact
          // length and the chosen block and tail sizes stay true.
          text.replace(at, std::min(len, n - at), std::string(lit).substr(0, n - at));
          MarkerMatch got, want;
          int f = markers_find_in_set(&builtin, text.data(), text.size(), &got);
          int r = ovra_db_markers_reference_find(kMarkersBuiltinTable, 8, text.data(), text.size(), &want);
          ASSERT_EQ(f, r) << lit << " n=" << n << " at=" << at;
          // The reference could be wrong in the same way as the kernel, so the result is also
          // compared with plain arithmetic: found exactly when the whole literal fits.
          ASSERT_EQ(f, at + len <= n ? 1 : 0) << lit << " n=" << n << " at=" << at;
          if (f) {
            ASSERT_EQ(got.position, at);
            ASSERT_EQ(got.length, len);
          }
        }
      }
    }
    // Escapes spread over vector blocks, the eighth in the tail.
    std::string text(200, '-');
    // The backslashes stand at 10, 36 and so on up to 192, with x and X in turn. The match runs
    // from the first to the end of the eighth pair at 194, so its length is 184: the distance
    // between escapes does not matter, only their number.
    for (int k = 0; k < 8; k++) text.replace(static_cast<size_t>(10 + k * 26), 2, k % 2 ? "\\X" : "\\x");
    MarkerMatch m;
    ASSERT_EQ(markers_find_in_set(&builtin, text.data(), text.size(), &m), 1);
    EXPECT_EQ(m.position, 10u);
    EXPECT_EQ(m.length, 7u * 26 + 2);
  });
}

// Random texts from marker fragments, for the built-in set and random sets:
// the compiled search and the reference search must agree exactly.
TEST(MarkersSearch, AgreesWithReference) {
  for_each_kernel([] {
    // The fixed seed makes a failure repeatable. The generator is created anew inside the body, so
    // each kernel gets the same texts and sets.
    std::mt19937 rng(20240601);
    // Some tokens are whole literals and some are halves, such as "gzinf" and "late(", that form
    // one only when they meet. The byte 0xc5 is 'E' with the high bit set and catches a comparison
    // that drops that bit.
    const std::vector<std::string> tokens = {"e", "v", "a", "l", "(", "E", "<", "s", "c", "r", "i", "p", "t", "\\",
                                             "x", "X", "b", "g", "z", " ", "base64_decode(", "EVAL(", "<iframe",
                                             "\\x", "str_rot", "13(", "gzinf", "late(", "\xc5", "_"};
    auto random_text = [&](size_t max_tokens) {
      std::string t;
      // The count runs from 0 to max_tokens - 1, so empty texts occur as well.
      size_t n = rng() % max_tokens;
      for (size_t i = 0; i < n; i++) t += tokens[rng() % tokens.size()];
      return t;
    };
    MarkerSet builtin;
    ASSERT_EQ(ovra_db_markers_build(&builtin, kMarkersBuiltinTable, kMarkersBuiltinCount), OVRA_MARKERS_OK);
    for (int iter = 0; iter < 4000; iter++) {
      std::string t = random_text(iter % 2 ? 30 : 200);
      MarkerMatch a{0, 0}, b{0, 0};
      int fa = markers_find_in_set(&builtin, t.data(), t.size(), &a);
      int fb = ovra_db_markers_reference_find(kMarkersBuiltinTable, 8, t.data(), t.size(), &b);
      ASSERT_EQ(fa, fb) << t;
      if (fa) {
        ASSERT_EQ(a.position, b.position) << t;
        ASSERT_EQ(a.length, b.length) << t;
      }
    }
    const std::string alphabet = "abcAB(\\x<";
    int sets = 0;
    for (int iter = 0; iter < 300; iter++) {
      // From 1 to 20 literals of 1 to 5 bytes over a tiny alphabet, which makes shared prefixes,
      // case duplicates and crowded first bytes common.
      std::vector<std::string> lits(1 + rng() % 20);
      for (std::string& l : lits) {
        l.clear();
        size_t len = 1 + rng() % 5;
        for (size_t i = 0; i < len; i++) l += alphabet[rng() % alphabet.size()];
      }
      std::vector<MarkerLiteral> table;
      // The table points into the strings of lits and copies no text, so lits must not be changed
      // while the table is in use.
      for (const std::string& l : lits) table.push_back({l.data(), l.size()});
      MarkerSet s;
      if (ovra_db_markers_build(&s, table.data(), table.size()) != OVRA_MARKERS_OK) continue;
      sets++;
      for (int k = 0; k < 20; k++) {
        // The text ends in a whole literal, so there is a match in each round and the comparison
        // of position and length is exercised. The 'a' bytes in between shift the literal's place.
        std::string t = random_text(80) + std::string(rng() % 3, 'a') + lits[rng() % lits.size()];
        MarkerMatch a{0, 0}, b{0, 0};
        int fa = markers_find_in_set(&s, t.data(), t.size(), &a);
        int fb = ovra_db_markers_reference_find(table.data(), table.size(), t.data(), t.size(), &b);
        ASSERT_EQ(fa, fb) << t;
        if (fa) {
          ASSERT_EQ(a.position, b.position) << t;
          ASSERT_EQ(a.length, b.length) << t;
        }
      }
    }
    EXPECT_GT(sets, 50);  // the random sets must mostly be valid to test anything
  });
}

// Sets whose literals are long and overlap, so that the windows the filter
// looks for sit deep inside literals and a literal starting later can show its
// window first; texts made of literal pieces (whole, cut, one byte off, case
// flipped), near misses and "\x" runs, behind prefixes that move them across
// vector blocks. Every kernel must give the reference answer.
TEST(MarkersSearch, DeepWindowsAgreeWithReference) {
  std::mt19937 rng(7051);
  // The repeated 'a' makes that letter twice as likely, which gives more literals with a common
  // start.
  const std::string alphabet = "aabcdeE(_1<x\\";
  struct Case {
    std::vector<std::string> lits;
    std::vector<std::string> texts;
  };
  std::vector<Case> cases;
  // The built-in set first, then random ones.
  Case builtin;
  for (size_t i = 0; i < kMarkersBuiltinCount; i++)
    builtin.lits.emplace_back(kMarkersBuiltinTable[i].text, kMarkersBuiltinTable[i].length);
  cases.push_back(builtin);
  while (cases.size() < 160) {
    Case c;
    // One case in four draws up to 64 literals, the limit of a set, and the others up to 10. Large
    // random sets often break a limit, so small ones keep enough of them valid.
    const size_t count = 1 + rng() % (cases.size() % 4 == 0 ? 64 : 10);
    for (size_t i = 0; i < count; i++) {
      std::string l;
      const size_t len = 1 + rng() % (rng() % 3 == 0 ? 32 : 8);
      if (!c.lits.empty() && rng() % 3 == 0) {  // overlapping: a suffix of one starts another
        const std::string& o = c.lits[rng() % c.lits.size()];
        l = o.substr(rng() % o.size());
      }
      while (l.size() < len) l += alphabet[rng() % alphabet.size()];
      // A borrowed suffix may be longer than len and is cut here: "cde" taken from "abcde" becomes
      // "cd" for a length of 2. The new literal then starts inside the older one without being its
      // full suffix.
      l.resize(len);
      c.lits.push_back(l);
    }
    cases.push_back(c);
  }
  int sets = 0;
  for (Case& c : cases) {
    std::vector<MarkerLiteral> table;
    // The entries point into c.lits, which is not touched again before the table goes out of use.
    for (const std::string& l : c.lits) table.push_back({l.data(), l.size()});
    MarkerSet s;
    if (ovra_db_markers_build(&s, table.data(), table.size()) != OVRA_MARKERS_OK) continue;
    sets++;
    for (int k = 0; k < 60; k++) {
      // About a third of the texts start with up to 139 blanks, which moves the pieces over the
      // boundaries of the vector blocks.
      std::string t(rng() % 3 == 0 ? rng() % 140 : 0, ' ');
      const size_t pieces = rng() % 12;
      for (size_t p = 0; p < pieces; p++) {
        const std::string& l = c.lits[rng() % c.lits.size()];
        switch (rng() % 6) {
          case 0: t += l; break;
          case 1: t += l.substr(0, rng() % l.size()); break;          // cut at the end
          case 2: t += l.substr(rng() % l.size()); break;             // cut at the start
          case 3: {                                                   // one byte off
            std::string m = l;
            // Changes the lowest bit of one byte, so 'b' becomes 'c'. The rest of the literal is
            // intact, and a filter that looks at some of the bytes can still take it for a
            // candidate that the full comparison must reject.
            m[rng() % m.size()] ^= 1;
            t += m;
            break;
          }
          case 4: {
            // Turns about half of the lower-case letters to upper case. The piece must still
            // match, as the search ignores case.
            std::string u = l;
            for (char& ch : u)
              if (ch >= 'a' && ch <= 'z' && rng() % 2) ch = static_cast<char>(ch - 32);
            t += u;
            break;
          }
          default:
            // Up to eight escapes in a row, so one piece can complete a run by itself and shorter
            // ones can add up across pieces.
            for (size_t e = rng() % 9; e > 0; e--) t += rng() % 2 ? "\\x" : "\\X1";
        }
        for (size_t f = rng() % 4; f > 0; f--) t += alphabet[rng() % alphabet.size()];
      }
      for (int level = 0; level <= kMarkersScanBest; level++) {
        // All kernels are tried on the same text before the next is drawn, so a failure message
        // names the level and the text that disagree.
        markers_cap_scan(level);
        MarkerMatch a{0, 0}, b{0, 0};
        const int fa = markers_find_in_set(&s, t.data(), t.size(), &a);
        const int fb = ovra_db_markers_reference_find(table.data(), table.size(), t.data(), t.size(), &b);
        ASSERT_EQ(fa, fb) << "level " << level << " text " << t;
        if (fa) {
          ASSERT_EQ(a.position, b.position) << "level " << level << " text " << t;
          ASSERT_EQ(a.length, b.length) << "level " << level << " text " << t;
        }
      }
    }
  }
  markers_cap_scan(kMarkersScanBest);
  EXPECT_GT(sets, 80);  // most random sets must build for this to test anything
}

TEST(MarkersSearch, CaseInsensitiveFind) {
  struct Case {
    const char* text;
    const char* pattern;
    // Bounds the start of a match, not its end: in "xxabc" the match at 2 is found with a limit of
    // 3 and missed with a limit of 2.
    size_t limit;
    int found;
    size_t position;
  } cases[] = {
      {"abcABC", "ABC", 99, 1, 0}, {"xxabc", "ABC", 99, 1, 2}, {"xxabc", "ABC", 3, 1, 2},
      {"xxabc", "ABC", 2, 0, 0},   {"xxabc", "", 99, 0, 0},    {"ab", "abc", 99, 0, 0},
      {"abc", "abc", 0, 0, 0},     {"[", "{", 99, 0, 0},       {"\xc4", "\xe4", 99, 0, 0},
  };
  for (const Case& c : cases) {
    size_t pos = 77;
    EXPECT_EQ(ovra_ci_find(c.text, strlen(c.text), c.pattern, strlen(c.pattern), c.limit, &pos), c.found)
        << c.text << "/" << c.pattern << "/" << c.limit;
    if (c.found) {
      EXPECT_EQ(pos, c.position);
    }
  }
}

TEST(MarkersSearch, CaptureWindow) {
  // For a marker at 500 and a window of 100 the start is 500 - 25 = 475. With a length of 90 that
  // window would end at 575, before the marker's end at 590, so the start moves to 490. Near the
  // edges the start is held between 0 and total - window: 995 - 25 = 970 becomes 900.
  struct Case {
    size_t total, window;
    bool marker;
    size_t position, length;
    size_t start, out_length;
  } cases[] = {
      {1000, 100, true, 500, 10, 475, 100},   // a quarter of the window before the marker
      {1000, 0, true, 500, 10, 0, 0},
      {80, 100, true, 10, 5, 0, 80},          // the whole text fits
      {100, 100, true, 10, 5, 0, 100},
      {1000, 100, false, 0, 0, 0, 100},
      {1000, 100, true, 10, 5, 0, 100},       // near the start
      {1000, 100, true, 995, 5, 900, 100},    // near the end
      {1000, 100, true, 500, 300, 500, 100},  // marker longer than the window
      {1000, 100, true, 500, 90, 490, 100},   // marker end kept in the window
      {1000, 100, true, 1001, 1, 0, 100},     // marker outside the text: ignored
      {1000, 100, true, 990, 20, 0, 100},
      {1000, 100, true, 1000, 0, 900, 100},
  };
  for (const Case& c : cases) {
    MarkerMatch m{c.position, c.length};
    size_t start = 7, length = 7;
    // Without a marker the call gets null and the window is the start of the text. Both outputs
    // start at 7, a value no case expects, so an unwritten one is noticed.
    ovra_sql_capture_window(c.total, c.window, c.marker ? &m : nullptr, &start, &length);
    EXPECT_EQ(start, c.start) << c.total << " " << c.window << " " << c.position << " " << c.length;
    EXPECT_EQ(length, c.out_length) << c.total << " " << c.window << " " << c.position << " " << c.length;
  }
}

// ---- release of replaced records ----

TEST_F(MarkersFiles, ReplacedRecordsAreReleased) {
  if (!root_) GTEST_SKIP() << kNeedsRoot;
  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  // The two files differ in content and in the number of exclude entries, so a mix of both records
  // would not equal either.
  const std::string a = kH + "alpha(\n", b = kH + "bravo(\nexclude c p\n";
  // Without readers a replaced record is released by the publication itself.
  for (int i = 0; i < 50; i++) {
    put_markers(i % 2 ? b : a);
    ASSERT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
    ASSERT_EQ(markers_retired_count(), 0u) << i;
  }
  // A reader section keeps its record (and everything replaced after it) alive.
  put_markers(a);
  ASSERT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
  {
    MarkersReader held;
    ASSERT_NE(held.set(), nullptr);
    MarkerSet copy;
    // A byte copy of the record as it was when the section began. It is compared after six
    // replacements to show that the held memory was neither freed nor reused.
    memcpy(&copy, held.set(), sizeof(copy));
    for (int i = 0; i < 6; i++) {
      put_markers(i % 2 ? a : b);
      ASSERT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
    }
    EXPECT_EQ(markers_retired_count(), 6u);
    EXPECT_EQ(memcmp(&copy, held.set(), sizeof(copy)), 0);  // still intact
    MarkerMatch m;
    EXPECT_EQ(markers_find_in_set(held.set(), "x alpha(", 8, &m), 1);
  }
  // Once the section is over, the next reload (even an unchanged one) frees them.
  EXPECT_EQ(ovra_db_markers_reload(path_.c_str()), OVRA_MARKERS_OK);
  // An unchanged file makes the reload return early, but it runs the reclaim pass first. Otherwise
  // retired records would wait for the next real change.
  EXPECT_EQ(markers_retired_count(), 0u);
}

// Reader sections nest: an inner section that ends (here the search's own)
// leaves the outer one in force, so what the outer one holds is kept. Threads
// that read and exit give their reader slot back for the next thread.
TEST(MarkersConcurrency, NestedSectionsAndExitedThreads) {
  static MarkerSet a, b;  // caller-owned: valid until shutdown
  const MarkerLiteral ta[] = {{"alphaone(", 9}};
  const MarkerLiteral tb[] = {{"bravotwo(", 9}};
  ASSERT_EQ(ovra_db_markers_build(&a, ta, 1), OVRA_MARKERS_OK);
  ASSERT_EQ(ovra_db_markers_build(&b, tb, 1), OVRA_MARKERS_OK);
  ovra_db_markers_publish(&a);
  ASSERT_EQ(markers_retired_count(), 0u);
  // The literal begins at byte 100, behind the filler, so the search has to scan a stretch of text
  // before it can match.
  std::string text(100, '.');
  text += "alphaone(";
  {
    MarkersReader outer;
    ASSERT_EQ(outer.set(), &a);
    ASSERT_NE(outer.filter(), nullptr);
    EXPECT_EQ(ovra_sql_has_marker(text.data(), text.size()), 1);  // a nested section
    ovra_db_markers_publish(&b);
    EXPECT_EQ(markers_retired_count(), 1u);  // the outer section still holds a's publication
    // The outer section protects what it holds but does not freeze the view of others: the nested
    // search takes the record that is in force now.
    EXPECT_EQ(ovra_sql_has_marker(text.data(), text.size()), 0);  // b is in force
    ovra_db_markers_publish(&a);
    // Publications are counted, not records. Record a is in force again, yet its first publication
    // and the one of b both remain retired while the outer section lasts.
    EXPECT_EQ(markers_retired_count(), 2u);
  }
  ovra_db_markers_publish(&b);
  EXPECT_EQ(markers_retired_count(), 0u);

  const size_t slots = markers_reader_slots();
  for (int i = 0; i < 20; i++) {
    // Before the loop b is in force, and the text holds only a's literal, so round 0 finds
    // nothing. Even rounds end by publishing a and odd rounds by publishing b, which gives the
    // alternating expectation.
    const int expected = i % 2 == 0 ? 0 : 1;  // b, then a, in force
    // The thread is joined in the same statement, so it has exited before the next publication and
    // the references it captures are still valid.
    std::thread([&] { EXPECT_EQ(ovra_sql_has_marker(text.data(), text.size()), expected) << i; }).join();
    ovra_db_markers_publish(i % 2 ? &b : &a);
    EXPECT_EQ(markers_retired_count(), 0u) << i;  // an exited thread holds nothing
  }
  // The twenty threads run one after another, so a single slot can serve them all. Without reuse
  // the number would grow by up to twenty.
  EXPECT_LE(markers_reader_slots(), slots + 1);
  ovra_db_markers_shutdown();
}

// Searches run while another thread keeps replacing the set with one of two
// files; a third thread contends for the reload guard. Every search must see
// one whole record: the answer of file A, of file B or of the built-in set.
TEST(MarkersConcurrency, SearchesSeeOneWholeRecord) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const test_support::TempDir tmp;
  const std::string dir = tmp.path().string(), path = dir + "/markers";
  auto write = [&](const std::string& data) {
    std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << data;
    }
    chmod(tmp.c_str(), 0644);
    rename(tmp.c_str(), path.c_str());
  };
  // A statement in which set A, set B and the built-in set find different
  // markers, 1 KiB long so that the vector scan runs.
  std::string text(1024, '.');
  // The three markers stand at different offsets, so the position found tells which set answered:
  // 700 for file A, 300 for file B and 900 for the built-in set.
  text.replace(700, 9, "alphaone(");
  text.replace(300, 9, "bravotwo(");
  text.replace(900, 5, "eval(");
  const std::string file_a = kH + "alphaone(\nalphaxyz(\nexclude ca pa\n";
  const std::string file_b = kH + "bravotwo(\nbravoxyz(\nexclude cb pb\n";

  ASSERT_EQ(ovra_db_markers_startup(nullptr), OVRA_MARKERS_NO_FILE);
  write(file_a);
  ASSERT_EQ(ovra_db_markers_reload(path.c_str()), OVRA_MARKERS_OK);

  std::atomic<bool> stop{false};
  // Readers count mismatches here and the main thread checks the total after joining them, so a
  // loop that runs many times does not flood the output.
  std::atomic<int> bad{0};
  std::atomic<long> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        MarkerMatch m;
        if (ovra_sql_find_marker(text.data(), text.size(), &m) != 1) {
          bad++;
          continue;
        }
        // Position and length have to belong to the same set. A record that changed during the
        // search could give a mixed pair or no match at all.
        bool whole = (m.position == 700 && m.length == 9) || (m.position == 300 && m.length == 9) ||
                     (m.position == 900 && m.length == 5);
        if (!whole) bad++;
        MarkersInfo i;
        ovra_db_markers_info(&i);
        // Both files hold two literals and the built-in set eight, so another number would mean
        // that the count came from a record not in one piece.
        if (i.literal_count != 2 && i.literal_count != 8) bad++;
        searches++;
      }
    });
  }
  std::thread contender([&] {
    while (!stop.load(std::memory_order_relaxed)) ovra_db_markers_reload(path.c_str());
  });
  int ok = 0;
  for (int i = 0; i < 300; i++) {
    write(i % 2 ? file_a : file_b);
    // The result is counted and not asserted. When the contender holds the guard this call returns
    // the last status at once, and the contender may have met a file that was replaced between its
    // lookup and its open.
    if (ovra_db_markers_reload(path.c_str()) == OVRA_MARKERS_OK) ok++;
  }
  while (searches.load() < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : readers) t.join();
  contender.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(ok, 0);
  // With every reader gone, one more reload releases all replaced records.
  write(file_a);
  // The status does not matter here. Both outcomes, a new record or an unchanged file, run through
  // a release of retired records, and no thread is left to hold one.
  ovra_db_markers_reload(path.c_str());
  EXPECT_EQ(markers_retired_count(), 0u);
  ovra_db_markers_shutdown();
}

// The same without files (runs as any user): caller-owned records published
// in turn, and nothing published now and then. A search that paired one
// record with the candidate filter of another would miss its literal.
TEST(MarkersConcurrency, PublishedRecordsAreWhole) {
  static MarkerSet a, b;  // caller-owned: valid until shutdown
  const MarkerLiteral ta[] = {{"alphaone(", 9}, {"alphaxyz(", 9}};
  const MarkerLiteral tb[] = {{"bravotwo(", 9}, {"bravoxyz(", 9}};
  ASSERT_EQ(ovra_db_markers_build(&a, ta, 2), OVRA_MARKERS_OK);
  ASSERT_EQ(ovra_db_markers_build(&b, tb, 2), OVRA_MARKERS_OK);
  std::string text(1024, '.');
  text.replace(700, 9, "alphaone(");
  text.replace(300, 9, "bravotwo(");
  text.replace(900, 5, "eval(");
  ovra_db_markers_publish(&a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        MarkerMatch m{0, 0};
        const int found = ovra_sql_find_marker(text.data(), text.size(), &m);
        const bool whole = found == 1 && ((m.position == 700 && m.length == 9) ||
                                          (m.position == 300 && m.length == 9) ||
                                          (m.position == 900 && m.length == 5));
        if (!whole) bad++;
        searches++;
      }
    });
  }
  // In every seventh round nothing is published, and the search then falls back to the reference
  // and finds "eval(" at 900. The other rounds alternate between the two records, so a reader
  // keeps meeting all three states.
  for (int i = 0; i < 20000; i++) ovra_db_markers_publish(i % 7 == 6 ? nullptr : (i % 2 ? &a : &b));
  while (searches.load() < 1000) std::this_thread::yield();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Takes the static records out of force, so no later test finds them published.
  ovra_db_markers_shutdown();
}

}  // namespace
