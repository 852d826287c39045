// Tests of the call trail, the text and number helpers, the path helpers and
// SHA-256 naming. The call trail is checked against a plain string model.
#include "runtime/util/util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixture.h"

namespace {

// ---- call trail ----

// Runs a script on the process call trail: a letter is an add, "." an anyop,
// "^" an uppercase_last.
void run_trail(const char* script) {
  // '.' and '^' are taken as commands, so a script cannot record them as letters. The caller sets
  // up the trail first, as letters are added to whatever it already holds.
  for (const char* p = script; *p; p++) {
    if (*p == '.')
      ovra_queue_buffer_anyop();
    else if (*p == '^')
      ovra_queue_buffer_uppercase_last();
    else
      ovra_queue_buffer_add(*p);
  }
}

// One script with the threshold it runs under; expected is the trail text, newest letter first,
// each followed by "|".
struct TrailCase {
  uint64_t threshold;
  const char* script;
  const char* expected;
};

// In "a..a..a" with threshold 3, each repeat comes after two other operations and restarts the
// count. Without the restart the last 'a' would see four and be recorded.
TEST(CallTrail, ThresholdAndMarking) {
  const TrailCase cases[] = {
      {3, "", ""},
      {3, "a", "a|"},
      {3, "abc", "c|b|a|"},
      {3, "a.a", "a|"},          // quick repeat recorded once
      {3, "a..a", "a|"},
      {3, "a...a", "a|a|"},      // three other operations: recorded again
      {3, "a..a..a", "a|"},      // the repeat resets the count
      {3, "aba", "a|b|a|"},      // only the newest letter is compared
      {0, "aa", "a|a|"},         // threshold 0: every repeat counts
      {1, "aa.a", "a|a|"},
      {3, "ab^", "B|a|"},
      {3, "ab^^", "B|a|"},
      {3, "a1^", "1|a|"},        // not a letter: unchanged
      {3, "^", ""},              // nothing recorded yet
      {3, "a^a", "a|A|"},        // "A" differs from "a": recorded
  };
  for (const TrailCase& c : cases) {
    SCOPED_TRACE(c.script);
    // All cases share the process trail, so each one starts by emptying it.
    ovra_queue_buffer_init(c.threshold);
    run_trail(c.script);
    // After init even an empty script gives "" and not null; the string comparison and the length
    // check rely on that.
    ASSERT_NE(ovra_queue_buffer_string(), nullptr);
    EXPECT_STREQ(ovra_queue_buffer_string(), c.expected);
    EXPECT_EQ(ovra_queue_buffer_string_len(), strlen(c.expected));
  }
}

// Goes one item past the limit, so exactly one old item has to be dropped.
TEST(CallTrail, KeepsTheNewest512Items) {
  ovra_queue_buffer_init(0);
  std::string expected;
  for (int i = 0; i < 513; i++) {
    char letter = static_cast<char>('a' + i % 26);
    ovra_queue_buffer_add(letter);
    expected.insert(0, 1, '|');
    expected.insert(0, 1, letter);
  }
  // The model holds 513 items of 2 characters, 1026 in all; cutting it to 1024 removes "a|", the
  // first letter added.
  expected.resize(1024);  // the oldest item is gone
  EXPECT_EQ(ovra_queue_buffer_string_len(), 1024u);
  EXPECT_EQ(std::string(ovra_queue_buffer_string()), expected);
}

// Thousands of operations, mixed, against a model; the text has to move back
// to the end of its area many times.
TEST(CallTrail, LongRunMatchesModel) {
  // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
  std::mt19937 rng(12345);
  // With only three letters and a threshold of 2, repeats are common and fall on both sides of the
  // threshold.
  const uint64_t threshold = 2;
  ovra_queue_buffer_init(threshold);
  std::string model;  // newest first, with "|"
  uint64_t ops = 0;
  for (int step = 0; step < 20000; step++) {
    // Of ten values, two are other operations, one marks the newest letter and seven add a letter,
    // which keeps the trail full for most of the run.
    unsigned r = rng() % 10;
    if (r < 2) {
      ovra_queue_buffer_anyop();
      ops++;
    } else if (r == 2) {
      ovra_queue_buffer_uppercase_last();
      // Marking leaves ops alone, since the call under test does not touch its counter either.
      if (!model.empty() && model[0] >= 'a' && model[0] <= 'z') model[0] = static_cast<char>(model[0] - 32);
    } else {
      char letter = static_cast<char>('a' + rng() % 3);
      ovra_queue_buffer_add(letter);
      // Mirrors the test in _ovra_queue_buffer_prepend; the model must apply it before the size
      // limit, because a suppressed repeat drops no old item.
      if (!model.empty() && model[0] == letter && ops < threshold) {
        ops = 0;
      } else {
        if (model.size() == 2 * OVRA_QUEUE_BUFFER_MAX_ITEMS) model.resize(model.size() - 2);
        model.insert(0, std::string{letter, '|'});
        ops = 0;
      }
    }
    // Compared after each step and stopping at the first difference, so the reported step is the
    // operation that caused it.
    ASSERT_EQ(ovra_queue_buffer_string_len(), model.size()) << "step " << step;
    ASSERT_EQ(std::string(ovra_queue_buffer_string()), model) << "step " << step;
  }
}

TEST(CallTrail, BufferLevel) {
  // A zeroed header is "not initialised": nothing happens.
  alignas(QueueBuffer) unsigned char zero[256] = {};
  // length 0 makes both calls return before they use the null text pointer.
  _ovra_queue_buffer_prepend(zero, 'a');
  _ovra_queue_buffer_uppercase_last(zero);
  EXPECT_EQ(reinterpret_cast<QueueBuffer*>(zero)->length, 0u);

  alignas(QueueBuffer) unsigned char buf[OVRA_QUEUE_BUFFER_SIZE];
  _ovra_queue_buffer_init(buf, sizeof(buf), 7);
  const QueueBuffer* q = reinterpret_cast<const QueueBuffer*>(buf);
  EXPECT_EQ(q->threshold, 7u);
  // The 4096-byte buffer less the 48-byte header.
  EXPECT_EQ(q->capacity, 4048u);
  EXPECT_EQ(q->length, 1u);
  // The empty text is the NUL in the last byte, from where it grows downwards.
  EXPECT_EQ(q->text, reinterpret_cast<char*>(buf) + sizeof(buf) - 1);
  _ovra_queue_buffer_prepend(buf, 'x');
  EXPECT_STREQ(q->text, "x|");
  EXPECT_EQ(q->items, 1u);

  // A buffer too small for 512 items keeps the newest that fit and never
  // writes outside itself.
  alignas(QueueBuffer) unsigned char small[sizeof(QueueBuffer) + 9];
  // The area is 9 bytes: four items of 2 characters and the NUL. From 'e' on, each add first drops
  // the oldest item, so after 'h' the letters e to h remain.
  _ovra_queue_buffer_init(small, sizeof(small), 0);
  const QueueBuffer* s = reinterpret_cast<const QueueBuffer*>(small);
  for (char c : std::string("abcdefgh")) _ovra_queue_buffer_prepend(small, c);
  EXPECT_STREQ(s->text, "h|g|f|e|");
  EXPECT_EQ(s->items, 4u);
  EXPECT_EQ(s->length, 9u);
}

// ---- text ----

TEST(Text, LowerCase) {
  const std::pair<char, char> cases[] = {
      {'A', 'a'}, {'Z', 'z'}, {'m', 'm'}, {'@', '@'}, {'[', '['}, {'0', '0'},
      {static_cast<char>(0xC4), static_cast<char>(0xC4)}, {static_cast<char>(0xE4), static_cast<char>(0xE4)},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ovra_lc(in), out) << int(in);
}

// With n = 3 the text ends while the prefix still has letters, so "SELECT *" fails although its
// later bytes would match; n = 6 is the exact fit. '[' plus 32 is '{', which a fold without a
// range check would treat as equal.
TEST(Text, CaseInsensitivePrefix) {
  struct Case {
    const char* text;
    size_t n;
    const char* prefix;
    int expected;
  } cases[] = {
      {"SELECT *", 8, "select", 1}, {"SELECT *", 3, "select", 0}, {"SELECT *", 6, "select", 1},
      {"SELECT *", 8, "", 1},       {"", 0, "", 1},               {"SELECX", 6, "select", 0},
      {"sel", 3, "select", 0},      {"[x", 2, "{", 0},  // only letters fold
  };
  for (const Case& c : cases) EXPECT_EQ(ovra_ci_prefix(c.text, c.n, c.prefix), c.expected) << c.text << "/" << c.n;
}

TEST(Text, Trim) {
  const std::pair<const char*, const char*> cases[] = {
      {"  abc  ", "abc"},  {"\t\n\v\f\r abc \r\n\t\v\f", "abc"}, {"a b", "a b"},
      {" \t\n ", ""},      {"", ""},                             {"x", "x"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // non-ASCII bytes are not white space
  };
  for (auto [in, out] : cases) {
    // White space alone must give an allocated empty string, which is why null is ruled out before
    // the comparison.
    char* t = ovra_my_strtrim(in);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, out);
    free(t);
  }
}

TEST(Text, HeapCopies) {
  EXPECT_EQ(ovra_inner_strdup(nullptr), nullptr);
  EXPECT_EQ(ovra_inner_strndup(nullptr, 3), nullptr);
  char* a = ovra_inner_strdup("hello");
  EXPECT_STREQ(a, "hello");
  free(a);
  // Covers a max of zero, one inside the text, one equal to its length and one beyond it.
  const std::pair<size_t, const char*> cases[] = {{0, ""}, {3, "hel"}, {5, "hello"}, {99, "hello"}};
  for (auto [max, out] : cases) {
    char* b = ovra_inner_strndup("hello", max);
    EXPECT_STREQ(b, out) << max;
    free(b);
  }
}

TEST(Text, NumberToText) {
  // The longest result here is 63 binary digits and a NUL, which fits easily.
  char out[80];
  struct Case {
    int64_t value;
    int base;
    const char* text;
  };
  // Negative values and zero share the text "0"; 35 in base 36 is the last digit, 'z'; bases 1 and
  // 37 lie just outside the range and give an empty text.
  const Case cases32[] = {{-5, 10, "0"}, {0, 10, "0"}, {1, 10, "1"}, {255, 16, "ff"},
                          {255, 2, "11111111"}, {35, 36, "z"}, {INT32_MAX, 10, "2147483647"},
                          {INT32_MIN, 10, "0"}, {10, 1, ""}, {10, 37, ""}};
  for (const Case& c : cases32) {
    // Old contents are overwritten so that a missing NUL shows up as trailing X characters.
    memset(out, 'X', sizeof(out));
    int n = ovra_itoa(static_cast<int32_t>(c.value), out, c.base);
    EXPECT_STREQ(out, c.text) << c.value << " base " << c.base;
    EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
  }
  // The largest value has 63 one bits: a 7 and fifteen f in base 16, or 63 ones in base 2.
  EXPECT_EQ(ovra_ltoa(INT64_MAX, out, 16), 16);
  EXPECT_STREQ(out, "7fffffffffffffff");
  EXPECT_EQ(ovra_ltoa(INT64_MAX, out, 2), 63);
  EXPECT_EQ(std::string(out), std::string(63, '1'));
  // The smallest value has no positive counterpart; it has to come out as "0" like other
  // negatives.
  EXPECT_EQ(ovra_ltoa(INT64_MIN, out, 10), 1);
  EXPECT_STREQ(out, "0");
  EXPECT_EQ(ovra_lltoa(1234567890123LL, out, 10), 13);
  EXPECT_STREQ(out, "1234567890123");
  EXPECT_EQ(ovra_lltoa(-1, out, 10), 1);
  EXPECT_STREQ(out, "0");
}

TEST(Text, ReverseAndSwap) {
  char s[] = "abcdef";
  // Only the first four characters turn round; the rest and the NUL stay in place.
  ovra_reverse(s, 4);
  EXPECT_STREQ(s, "dcbaef");
  // Lengths 0 and 1 must change nothing; at 0 a plain len - 1 would wrap.
  ovra_reverse(s, 0);
  ovra_reverse(s, 1);
  EXPECT_STREQ(s, "dcbaef");
  // An odd length: "dcbae" becomes "eabcd" with its middle 'b' unmoved, and the 'f' behind it is
  // not touched.
  ovra_reverse(s, 5);
  EXPECT_STREQ(s, "eabcdf");
  char a = 'x', b = 'y';
  ovra_swap(&a, &b);
  EXPECT_EQ(a, 'y');
  EXPECT_EQ(b, 'x');
}

// ---- paths ----

TEST(Paths, TenantPrefix) {
  char out[16];
  const char* abs = "/var/www";
  EXPECT_STREQ(ovra_to_prefixed(out, sizeof(out), "t1", abs), "/t1/var/www");
  // Compares pointers, not text: when no prefix is added the caller must get its own path back.
  EXPECT_EQ(ovra_to_prefixed(out, sizeof(out), "", abs), abs);
  EXPECT_EQ(ovra_to_prefixed(out, sizeof(out), nullptr, abs), abs);
  const char* rel = "var/www";
  EXPECT_EQ(ovra_to_prefixed(out, sizeof(out), "t1", rel), rel);
  // "/" + tenant + path + NUL must fit: 1 + 7 + 8 + 1 = 17 > 16.
  EXPECT_EQ(ovra_to_prefixed(out, sizeof(out), "tenant7", abs), abs);
  // 1 + 6 + 8 + 1 = 16 fills the buffer exactly and is still accepted.
  EXPECT_STREQ(ovra_to_prefixed(out, sizeof(out), "tenan6", abs), "/tenan6/var/www");
}

// In "/a/b/../../../c" the first two ".." take the output from "/a/b" to "/a" and then to nothing;
// the third finds nothing to remove, and the slash after it starts "/c".
TEST(Paths, LexicalResolution) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/../x", "/x"},
      {"/a/..", "/a/.."},  // a final "/.." is kept as written
      {"/a/.", "/a/."},
      {"/", "/"},
      {"//", "/"},
      {"///a///", "/a"},
      {"/./", "/"},
      {"/a/../", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/./././b", "/a/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/.hidden/..x", "/a/.hidden/..x"},
      {"a/b/", "a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},  // stays relative
      {"a/..//b", "b"},
      {"a/b/..///../c/", "c"},
      {"./a", "./a"},
      {"", ""},
  };
  char out[OVRA_RESOLVE_PATH_SIZE];
  for (auto [in, expected] : cases) {
    // Success is reported by returning out itself; the text is checked only after that.
    ASSERT_EQ(ovra_resolve_path(in, out), out) << in;
    EXPECT_STREQ(out, expected) << in;
  }
  // 4095 characters fit, 4096 do not; redundant parts do not count.
  std::string longest = "/" + std::string(4094, 'x');
  EXPECT_EQ(ovra_resolve_path(longest.c_str(), out), out);
  EXPECT_EQ(std::string(out), longest);
  memset(out, 'X', sizeof(out));
  // The added 'y' is character 4096 and takes the place the NUL needs.
  EXPECT_EQ(ovra_resolve_path((longest + "y").c_str(), out), nullptr);
  EXPECT_EQ(strnlen(out, sizeof(out)), sizeof(out) - 1);  // partial, terminated
  // Two slashes, a "." part and a final slash are added here, but what remains is again 4095
  // characters.
  EXPECT_EQ(ovra_resolve_path(("//./" + longest.substr(1) + "/").c_str(), out), out);
}

// Base and path are joined before "..", so "../x" under "/srv/www" is "/srv/www/../x" and gives
// "/srv/x". Base "/" must not leave a double slash, and an empty base must leave the path
// relative.
TEST(Paths, LocalResolution) {
  struct Case {
    const char* path;
    const char* base;
    const char* expected;  // null: failure
  } cases[] = {
      {"/a/./b", "/ignored", "/a/b"},
      {"b/../c", "/srv//www/", "/srv/www/c"},
      {"x", "/", "/x"},
      {"x", "", "x"},
      {"../x", "/srv/www", "/srv/x"},
      {"x", nullptr, nullptr},
  };
  char out[64];
  for (const Case& c : cases) {
    char* r = ovra_realpath_local(c.path, c.base, out, sizeof(out));
    if (c.expected == nullptr) {
      EXPECT_EQ(r, nullptr) << c.path;
    } else {
      ASSERT_EQ(r, out) << c.path;
      EXPECT_STREQ(out, c.expected) << c.path;
    }
  }
  // Output truncated to the given size.
  char small[5];
  // Four characters and the NUL fit; the cut is not reported as a failure.
  EXPECT_EQ(ovra_realpath_local("/abcdef", nullptr, small, sizeof(small)), small);
  EXPECT_STREQ(small, "/abc");
  // An absolute path too long to resolve is used as it is (then truncated).
  std::string huge = "/" + std::string(5000, 'a');
  // The 5001 characters cannot be resolved, so the text is copied as written and cut to the 63
  // that fit.
  EXPECT_EQ(ovra_realpath_local(huge.c_str(), nullptr, out, sizeof(out)), out);
  EXPECT_EQ(std::string(out), huge.substr(0, sizeof(out) - 1));
  // A relative path whose join does not fit fails.
  std::string base = "/" + std::string(3000, 'b');
  std::string rel(1200, 'r');
  EXPECT_EQ(ovra_realpath_local(rel.c_str(), base.c_str(), out, sizeof(out)), nullptr);
}

TEST(Paths, RealPathThroughFileSystem) {
  const test_support::TempDir tmp;
  std::string dir = tmp.path().string();
  char canonical_dir[PATH_MAX];
  // The temporary directory may itself lie behind a link, so the expected paths are built from its
  // canonical form.
  ASSERT_NE(realpath(dir.c_str(), canonical_dir), nullptr);
  std::string real = std::string(canonical_dir) + "/real";
  ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
  std::string file = real + "/f.php";
  // realpath needs an existing target, so an empty file is enough.
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  std::string link = dir + "/link";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

  char out[PATH_MAX];
  // The "." goes in the lexical step, then realpath follows the link, so the result names the file
  // under "real".
  EXPECT_EQ(ovra_translate_to_real_path("link/./f.php", dir.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), file);
  // The path is absolute here, so base "/" plays no part.
  EXPECT_EQ(ovra_translate_to_real_path((link + "/f.php").c_str(), "/", out, sizeof(out)), 0);
  EXPECT_EQ(std::string(out), file);
  // The directory exists but the file does not, and realpath fails on the last part.
  EXPECT_EQ(ovra_translate_to_real_path("link/missing.php", dir.c_str(), out, sizeof(out)), 1);
  // A relative path without a base fails before the file system is asked.
  EXPECT_EQ(ovra_translate_to_real_path("f.php", nullptr, out, sizeof(out)), 1);
  char small[8];
  // A result that has to be cut still returns 0; seven characters and the NUL fit.
  EXPECT_EQ(ovra_translate_to_real_path(file.c_str(), nullptr, small, sizeof(small)), 0);
  EXPECT_EQ(std::string(small), file.substr(0, 7));

}

// ---- SHA-256 ----

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, hex] : cases) {
    // One byte more than the 65 that ovra_get_sha256 writes, so the '#' behind them reveals an
    // overrun.
    char out[66];
    memset(out, '#', sizeof(out));
    ovra_get_sha256(text.c_str(), out);
    EXPECT_STREQ(out, hex);
    EXPECT_EQ(out[65], '#');  // exactly 65 bytes written
    memset(out, '#', sizeof(out));
    // The byte form takes the length from its argument and stops after 64 digits, so out[64] must
    // keep its '#'.
    ovra_make_sha256_ex(text.data(), text.size(), out);
    EXPECT_EQ(std::string(out, 64), hex);
    EXPECT_EQ(out[64], '#');  // no NUL
  }
  // Bytes after a NUL count for the byte form.
  char a[64], b[64];
  // The three bytes differ from "a" only behind the NUL; a version that measured with strlen would
  // give the same digest twice.
  ovra_make_sha256_ex("a\0b", 3, a);
  ovra_make_sha256_ex("a", 1, b);
  EXPECT_NE(std::string(a, 64), std::string(b, 64));
}

// ---- text buffers, names, pointer validity ----

TEST(TextUtil, Strnadd) {
  char buf[8];
  memset(buf, '#', sizeof(buf));
  // Starts at the full size, which makes the first append begin at offset 0.
  size_t remaining = sizeof(buf);
  ovra_strnadd(buf, "abc", 3, sizeof(buf), &remaining);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(remaining, 5u);
  // Five bytes are free and one is kept for the NUL, so only "defg" is copied, to offset 3.
  ovra_strnadd(buf, "defgh", 5, sizeof(buf), &remaining);  // cut one byte short
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(remaining, 1u);
  // remaining 1 means only the NUL has room; zero bytes are copied and the NUL is written again in
  // the same place.
  ovra_strnadd(buf, "z", 1, sizeof(buf), &remaining);  // full: nothing more
  EXPECT_STREQ(buf, "abcdefg");
  EXPECT_EQ(remaining, 1u);
  // 0 leaves no place even for a NUL, so the call must return without writing.
  remaining = 0;
  ovra_strnadd(buf, "z", 1, sizeof(buf), &remaining);
  EXPECT_STREQ(buf, "abcdefg");
  remaining = 99;  // inconsistent with the size: ignored
  ovra_strnadd(buf, "z", 1, sizeof(buf), &remaining);
  EXPECT_STREQ(buf, "abcdefg");
  char two[2];
  remaining = 2;
  // An empty source still writes the NUL, turning the uninitialised array into an empty text
  // without using up space.
  ovra_strnadd(two, "", 0, 2, &remaining);
  EXPECT_STREQ(two, "");
  EXPECT_EQ(remaining, 2u);
}

TEST(TextUtil, ValidPointer) {
  int on_stack = 0;
  std::string on_heap(100, 'x');
  EXPECT_EQ(ovra_is_valid_ptr(&on_stack), 1);
  EXPECT_EQ(ovra_is_valid_ptr(on_heap.data()), 1);
  EXPECT_EQ(ovra_is_valid_ptr(&on_stack), 1);  // cached
  EXPECT_EQ(ovra_is_valid_ptr(nullptr), 0);
  // 100 lies in page 0, which is refused without a system call.
  EXPECT_EQ(ovra_is_valid_ptr(reinterpret_cast<void*>(100)), 0);
  // A hole between two mapped pages is not valid because both ends are.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Read-only pages are enough, since the check asks whether a page is mapped and not whether it
  // can be written.
  char* area = static_cast<char*>(mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  // The hole is made before any of the three pages is queried, so no cached answer for the middle
  // one can exist from this test.
  ASSERT_EQ(munmap(area + page, page), 0);
  EXPECT_EQ(ovra_is_valid_ptr(area + 10), 1);
  EXPECT_EQ(ovra_is_valid_ptr(area + 2 * page + 10), 1);
  EXPECT_EQ(ovra_is_valid_ptr(area + page + 10), 0);
  // The hole splits the area in two, and each remaining page is released separately.
  munmap(area, page);
  munmap(area + 2 * page, page);
}

TEST(TextUtil, Hex) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, ""}, {1, "1"}, {255, "ff"}, {0x10, "10"}, {0xdeadbeef, "deadbeef"}, {UINT64_MAX, "ffffffffffffffff"},
  };
  for (auto [v, text] : cases) {
    // Sixteen digits for the largest value plus the NUL.
    char out[17];
    memset(out, '#', sizeof(out));
    // Zero has no leading digit to print, so its length is 0; 0x10 checks that a zero behind the
    // first digit is kept.
    EXPECT_EQ(ovra_hex(v, out), static_cast<int>(strlen(text))) << v;
    EXPECT_STREQ(out, text);
  }
}

TEST(TextUtil, Prefixes) {
  EXPECT_EQ(ovra_has_prefix(nullptr, "a"), -1);
  EXPECT_EQ(ovra_has_prefix("a", nullptr), -1);
  EXPECT_EQ(ovra_has_prefix("abc", ""), 1);
  EXPECT_EQ(ovra_has_prefix("abc", "ab"), 1);
  EXPECT_EQ(ovra_has_prefix("abc", "abc"), 1);
  // The prefix is longer than the text, and the comparison ends with a mismatch at the text's NUL.
  EXPECT_EQ(ovra_has_prefix("abc", "abcd"), 0);
  EXPECT_EQ(ovra_has_prefix("abc", "AB"), 0);

  EXPECT_EQ(ovra_ci_eq('a', 'A'), 1);
  // '[' and '{' are 32 apart, as are the two bytes in the next check, but none of them is an ASCII
  // letter, so they must not be folded.
  EXPECT_EQ(ovra_ci_eq('[', '{'), 0);
  EXPECT_EQ(ovra_ci_eq('\xc4', '\xe4'), 0);

  // For "aab" and "ab" the first position fails at its second character and the search must go on
  // from the next one.
  struct N {
    const char* text;
    const char* needle;
    int expected;
  } cases[] = {
      {"/var/www/WordPress/x.php", "wordpress", 1}, {"abc", "ABC", 1}, {"abc", "abcd", 0}, {"abc", "", 0},
      {"abc", nullptr, 0}, {nullptr, "a", 0}, {"aab", "ab", 1}, {"", "a", 0},
  };
  // Streaming a null char pointer is not allowed, so the message prints "null" in its place.
  for (const N& c : cases) EXPECT_EQ(ovra_name_has_ci(c.text, c.needle), c.expected) << (c.text ? c.text : "null");
}

}  // namespace
