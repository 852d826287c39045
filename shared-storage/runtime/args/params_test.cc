// Tests of the call store (limits, cutting, cursors, the label-and-value
// form), the list store (indexes, lengths, null texts, failure flag), the
// hook-code lookups and the suffix-set test, the logger log mode that the
// pattern test sets, and ovra_extract_domain_name.
#include "runtime/args/params.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "containers/rev_set.h"
#include "support/options_dir.h"
#include "support/storage_images.h"

namespace {

// Empties the call store around each test that uses it, because the store is one static table
// shared by the whole process and arguments left by one test would be counted by the next.
// Emptying resets the count and drops texts laid over the slots; the old bytes stay in the slots
// until a later add overwrites them.
class CallStore : public testing::Test {
 protected:
  void SetUp() override { ovra_free_func_params_new(); }
  void TearDown() override { ovra_free_func_params_new(); }
};

TEST_F(CallStore, LengthsAreCutAndRecorded) {
  struct Case {
    const char* name;
    std::string value;
    uint64_t length;
    int32_t want_length;
    std::string want_text;
  };
  // The limit is 1024: a length of exactly 1024 passes, while anything above it becomes 1023, so
  // 1025 bytes keep one byte less than 1024 do.
  const std::string k1024(1024, 'k');
  const std::string k2000(2000, 'm');
  // The length passed in is independent of the text. For "ab\0cd" with length 5 the store copies
  // up to the NUL but records 5, so a reader may get a length greater than strlen of the value.
  const Case cases[] = {
      {"short", "abc", 3, 3, "abc"},
      {"exactly 1024 kept whole", k1024, 1024, 1024, k1024},
      {"1025 cut to 1023", k1024 + "z", 1025, 1023, k1024.substr(0, 1023)},
      {"2000 cut to 1023", k2000, 2000, 1023, k2000.substr(0, 1023)},
      {"length below the text", "abcdef", 2, 2, "ab"},
      {"inner NUL ends the text, the length stays", std::string("ab\0cd", 5), 5, 5, "ab"},
      {"empty", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ovra_free_func_params_new();
    // A longer value first, so that padding left over from it would show.
    const std::string junk(1024, 'J');
    // The junk goes into slot 0, which the next add reuses. If that add did not zero the slot
    // behind its value, "abc" would read back as "abcJJJ...".
    ASSERT_EQ(ovra_add_func_param_new(junk.data(), junk.size()), 0);
    ovra_free_func_params_new();
    ASSERT_EQ(ovra_add_func_param_value_new(c.value.data(), c.length), 0);
    // No case expects -7, so a call that left the length unwritten would fail the comparison.
    int32_t cursor = 0, length = -7;
    const char* text = ovra_get_params_index_new(&cursor, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, c.want_length);
    // Building the string from the bare pointer stops at the first NUL, so this checks the
    // terminator separately from the recorded length.
    EXPECT_EQ(std::string(text), c.want_text);
  }
  ovra_free_func_params_new();
  // A null value is accepted: it takes up a slot and reads back as the empty text.
  EXPECT_EQ(ovra_add_func_param_value_add_new(nullptr, 5), 0);
  int32_t cursor = 0, length = 0;
  EXPECT_STREQ(ovra_get_params_new(&cursor, &length), "");
}

TEST_F(CallStore, EleventhValueRefused) {
  for (int i = 0; i < 10; ++i) {
    const std::string v = "v" + std::to_string(i);
    ASSERT_EQ(ovra_add_func_param_new(v.data(), v.size()), 0);
  }
  // The full store refuses before writing anything, so the count stays 10 and the tenth value, at
  // cursor 9, is still intact.
  EXPECT_EQ(ovra_add_func_param_new("x", 1), -1);
  EXPECT_EQ(ovra_get_params_new_numb(), 10);
  int32_t cursor = 9, length = 0;
  EXPECT_STREQ(ovra_get_params_index_new(&cursor, &length), "v9");
  ovra_free_func_params_new();
  EXPECT_EQ(ovra_get_params_new_numb(), 0);
}

TEST_F(CallStore, CursorIteration) {
  for (const char* v : {"one", "two", "three"}) ovra_add_func_param_new(v, std::strlen(v));
  std::vector<std::string> seen;
  std::vector<int32_t> cursors;
  int32_t cursor = 0, length = 0;
  // Each successful call returns the value at the cursor and then advances it, hence 1, 2, 3 after
  // the three values. The fourth call finds cursor 3 equal to the count, sets it to -1 with length
  // 0, and leaves it there.
  while (const char* v = ovra_get_params_new(&cursor, &length)) {
    seen.emplace_back(v, static_cast<size_t>(length));
    cursors.push_back(cursor);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(cursors, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(cursor, -1);
  EXPECT_EQ(length, 0);

  struct Probe {
    int32_t cursor;
    bool found;
  };
  // With three values stored, 2 is the last valid cursor and 3 the first one past the end.
  // Negative and huge cursors end the same way as 3.
  for (const Probe p : {Probe{-1, false}, Probe{-5, false}, Probe{2, true}, Probe{3, false},
                        Probe{10, false}, Probe{INT32_MAX, false}}) {
    SCOPED_TRACE(p.cursor);
    int32_t c = p.cursor, len = 99;
    EXPECT_EQ(ovra_get_params_index_new(&c, &len) != nullptr, p.found);
    if (!p.found) {
      EXPECT_EQ(c, -1);
      EXPECT_EQ(len, 0);
    }
  }
  EXPECT_EQ(ovra_get_params_new(nullptr, &length), nullptr);
  EXPECT_EQ(ovra_get_params_new(&cursor, nullptr), nullptr);
}

TEST_F(CallStore, RawLabelAndValue) {
  for (const char* v : {"first", "second"}) ovra_add_func_param_new(v, std::strlen(v));
  // The label fills the first 8 bytes of the slot and the value follows directly, so label and
  // value read as one string without copying.
  EXPECT_STREQ(ovra_get_params_new_raw(0), "PHPFP_A=first");
  EXPECT_STREQ(ovra_get_params_new_raw(1), "PHPFP_B=second");
  EXPECT_EQ(ovra_get_params_new_raw(2), nullptr);
  EXPECT_EQ(ovra_get_params_new_raw(-1), nullptr);
  for (int i = 2; i < 10; ++i) ovra_add_func_param_new("v", 1);
  EXPECT_STREQ(ovra_get_params_new_raw(9), "PHPFP_J=v");
  // The slot table has an eleventh row with a label of its own, but a lookup is capped at the last
  // filled slot, at most 9, so that row is not handed out.
  EXPECT_EQ(ovra_get_params_new_raw(10), nullptr);
}

// ---- list store -------------------------------------------------------------------------

TEST(ParamListStore, AppendsCopiesAndFrees) {
  struct Case {
    const char* value;
    const char* second;
    int length;
    std::string want;
    int32_t want_length;
  };
  const std::string big(3000, 'b');
  // List values are cut to 1024 bytes, not to 1023 as in the call store. The recorded length is
  // the clamped argument, not the copied size: "ab" with length 50 stores two characters and
  // records 50.
  const Case cases[] = {
      {"hello", nullptr, 5, "hello", 5},
      {"hello", "name", 3, "hel", 3},
      {nullptr, nullptr, 10, "", 10},  // null value: the empty text
      {"abc", nullptr, -4, "", 0},     // negative length counts as 0
      {big.c_str(), nullptr, 3000, big.substr(0, 1024), 1024},
      {"ab", nullptr, 50, "ab", 50},   // stops at the NUL, never reads past it
  };
  ParamList list{};
  for (const Case& c : cases) ASSERT_EQ(ovra_add_func_param_value_add(&list, c.value, c.second, c.length), 0);
  EXPECT_EQ(list.count, 6);
  // Numbering starts at 1; each append takes the tail's index plus one.
  int32_t index = 1;
  const ParamValue* v = list.head;
  for (const Case& c : cases) {
    SCOPED_TRACE(index);
    ASSERT_NE(v, nullptr);
    // The wanted side is a std::string, so this compares the characters, not the pointers.
    EXPECT_EQ(v->value, c.want);
    EXPECT_EQ(v->length, c.want_length);
    EXPECT_EQ(v->index, index++);
    if (c.second != nullptr) {
      EXPECT_STREQ(v->name, c.second);
    } else {
      EXPECT_EQ(v->name, nullptr);
    }
    v = v->next;
  }
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(list.tail->index, 6);
  // Set by hand because the list code raises it only when an allocation fails. Freeing resets
  // head, tail and count but not this flag, so a caller can still see the failure afterwards.
  list.failed = 1;
  ovra_free_func_params(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.failed, 1);  // stays
  EXPECT_EQ(ovra_add_func_param(&list, "again", 5), 0);
  // Emptying cleared the tail, so numbering starts over at 1.
  EXPECT_EQ(list.head->index, 1);
  ovra_free_func_params(&list);
  EXPECT_EQ(ovra_add_func_param(nullptr, "x", 1), -1);
  ovra_free_func_params(nullptr);
}

// ---- hook codes and the suffix-set test -----------------------------------------------------

TEST(HookCodes, FlagsByte) {
  struct Case {
    const char* code;
    int flags;
  };
  // The flags are the third character minus '0', accepted from 0 to 15. '?' is 63 - 48 = 15, the
  // highest; '/' gives -1, '@' gives 16 and 0xff gives 207, which all count as no flags.
  for (const Case c : {Case{"Ed0", 0}, Case{"Sd4", 4}, Case{"Fs6", 6}, Case{"Xs?", 15},
                       Case{"Xs/", 0}, Case{"Xs@", 0}, Case{"Xs\xff", 0}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ovra_get_params_flags(c.code), c.flags);
  }
  EXPECT_EQ(ovra_get_params_flags(nullptr), 0);
}

TEST(HookCodes, LookupInTheLoadedImage) {
  using namespace test_support;
  char out[3] = {'-', '-', '-'};
  // Has to run before the image is loaded below, since it expects that there is no function
  // dictionary yet.
  EXPECT_EQ(ovra_is_function_hooked("eval", out), nullptr);  // nothing loaded
  OptionsDir dir;
  dir.make_lock_file();
  write_global_image(opts_path::main_rules(), small_image(2));
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_is_function_hooked("system", out), out);
  // The lookup copies exactly three bytes and no terminator, so the length must be given here.
  EXPECT_EQ(std::string(out, 3), "Sd4");
  EXPECT_EQ(ovra_is_function_hooked("strlen", out), nullptr);
  EXPECT_EQ(ovra_is_function_hooked(nullptr, out), nullptr);
  EXPECT_EQ(ovra_is_function_hooked("system", nullptr), nullptr);
  // The answer would also be 1 without a dictionary; the "system" lookup above proves that one is
  // loaded, so here it comes from the entry itself.
  EXPECT_EQ(ovra_is_eval_in_func_list(), 1);  // "eval" is hooked in the image
}

TEST_F(CallStore, SuffixSetTest) {
  RevOrderedSet set{};
  ovra_initialize_rev_ordered_set(&set, 4, nullptr);
  for (const char* s : {"/wp-config.php", ".phar"}) ovra_rev_ordered_set_insert(&set, s, std::strlen(s));
  EXPECT_EQ(ovra_fast_bad_syscall_detection_by_map_reverse(&set), 0);  // no arguments
  struct Case {
    std::string arg;
    int want;
  };
  // The match must reach the end of the argument, so "a.phar.txt" misses. ".phar" has 5 bytes, the
  // shortest length that is tested at all.
  for (const Case& c : {Case{"/srv/site/wp-config.php", 1}, Case{"x.phar", 1}, Case{".phar", 1},
                        Case{"a.phar.txt", 0}, Case{"phar", 0} /* 4 bytes: not tested */}) {
    SCOPED_TRACE(c.arg);
    // Without emptying the store, the first matching path would stay in slot 0 and make the later
    // cases return 1 as well.
    ovra_free_func_params_new();
    ovra_add_func_param_new(c.arg.data(), c.arg.size());
    EXPECT_EQ(ovra_fast_bad_syscall_detection_by_map_reverse(&set), c.want);
  }
  // "phar" is still stored, so the null set is what yields 0 here, not an empty store.
  EXPECT_EQ(ovra_fast_bad_syscall_detection_by_map_reverse(nullptr), 0);
  ovra_deallocated_rev_ordered_set(&set);
}

// ---- domain names ---------------------------------------------------------------------------

TEST(LoggerMode, SetAndReset) {
  ovra_reset_logger_rce();
  EXPECT_EQ(ovra_is_rce_logger_log_mode(), 0);
  ovra_set_logger_rce();
  // The mode is a flag, not a counter: after two sets a single reset clears it.
  ovra_set_logger_rce();
  EXPECT_EQ(ovra_is_rce_logger_log_mode(), 1);
  ovra_reset_logger_rce();
  EXPECT_EQ(ovra_is_rce_logger_log_mode(), 0);
}

TEST(ExtractDomain, Table) {
  struct Case {
    const char* text;
    size_t size;
    const char* want;
  };
  const Case cases[] = {
      // The ordinary forms.
      {"http://www.evil.example:8080/path", 256, "evil.example"},
      {"https://evil.example/x", 256, "evil.example"},
      {"evil.example/path", 256, "evil.example"},
      {"evil.example:80", 256, "evil.example"},
      {"ftp://abc", 256, "abc"},                // fewer than 4 after the scheme: the rest
      {"ftp://a/b", 256, "a/b"},
      {"abc", 256, "abc"},                      // shorter than 4: copied
      {"", 256, ""},
      {"http://evil.example", 5, "evil"},       // cut to size - 1
      {"ab", 2, "a"},
      // Case and hiding places never hide a listed domain.
      {"HTTP://EVIL.EXAMPLE/", 256, "evil.example"},
      {"WWW.evil.example", 256, "evil.example"},
      {"http://Www.Evil.Example", 256, "evil.example"},
      {"http://a@evil.example/", 256, "evil.example"},
      {"http://a:pw@evil.example:81/", 256, "evil.example"},
      {"http://evil.example?x", 256, "evil.example"},
      {"http://evil.example#f", 256, "evil.example"},
      {"//evil.example/x", 256, ""},            // no scheme: what comes before the first "/"
      {"http://good.example/?u=a@evil.example", 256, "good.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[256];
    // A buffer without any NUL makes a missing terminator show up in the comparison.
    std::memset(out, '#', sizeof out);
    ovra_extract_domain_name(c.text, out, c.size);
    EXPECT_STREQ(out, c.want);
  }
  // With size 0 there is no room even for the terminator, so nothing may be written.
  char untouched = '#';
  ovra_extract_domain_name("http://evil.example", &untouched, 0);
  EXPECT_EQ(untouched, '#');
  char out[8] = "x";
  ovra_extract_domain_name(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
  ovra_extract_domain_name("http://evil.example", nullptr, 8);
}

}  // namespace
