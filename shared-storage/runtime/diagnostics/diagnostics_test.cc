// Tests of the diagnostics: the debug log modes byte for byte, its file
// (mode 0600, no symbolic link followed, one line per message), the parameter
// printers, the counters (probing with wrap, full table,
// inactive flags without a clock read, start of 0) and the statistics.
#include "runtime/diagnostics/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/options_dir.h"
#include "support/scratch.h"
#include "support/storage_images.h"

namespace {

// Fixture of the debug log tests. file() puts the name together by hand from the base path and the
// process id instead of asking debug_log_name(), so a change to the naming scheme shows up as a
// failed read here.
class DebugLog : public test_support::ScratchDirTest {
 protected:
  std::string base() const { return (dir_ / "dbg").string(); }
  std::string file() const { return base() + "." + std::to_string(::getpid()); }
  std::string content() const { return test_support::read_text(file()); }
};

TEST_F(DebugLog, ModesByteForByte) {
  // The fraction is tv_usec / 1000 printed without padding: 5 ms after the second gives ".5", not
  // ".005". Hence no leading zero and at most three digits.
  const std::regex stamp(R"(\[[0-9]+\.(0|[1-9][0-9]{0,2})\] )");
  struct Case {
    int mode;
    const char* message;
    bool stamped;
    std::string rest;
  };
  // Modes 1 and 2 add the timestamp, and modes 0 and 2 leave out the line end. Other values, here
  // 3, 7 and -1, get a line end without a timestamp.
  const Case cases[] = {
      {1, "hello", true, "hello\n"},
      {2, "head", true, "head"},
      {0, "plain", false, "plain"},
      {3, "", false, "\n"},
      {7, "other", false, "other\n"},
      {-1, "negative", false, "negative\n"},
      {1, "two\nlines\r", true, "two\\nlines\\r\n"},  // a message never starts a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(file().c_str());
    // The log is opened for appending, so without the removal above the bytes of the previous case
    // would come first. The return value is 0 whether or not anything was written; the content is
    // the real check.
    EXPECT_EQ(ovra_write_debug_log(base().c_str(), c.mode, "%s", c.message), 0);
    const std::string got = content();
    if (c.stamped) {
      std::smatch m;
      // match_continuous ties the match to the first byte, so m.length() is also the offset at
      // which the message starts.
      ASSERT_TRUE(std::regex_search(got, m, stamp, std::regex_constants::match_continuous)) << got;
      EXPECT_EQ(got.substr(m.length()), c.rest);
    } else {
      EXPECT_EQ(got, c.rest);
    }
  }
  ::unlink(file().c_str());
  ovra_write_debug_log(base().c_str(), 0, "%d-%s", 42, "x");
  ovra_write_debug_log(base().c_str(), 3, "%s", "");
  EXPECT_EQ(content(), "42-x\n");
}

TEST_F(DebugLog, LongMessagesAreCut) {
  const std::string big(20000, 'm');
  ovra_write_debug_log(base().c_str(), 0, "%s", big.c_str());
  // vsnprintf() keeps one byte of the 16000 for the terminator, and mode 0 adds nothing, which
  // leaves 15999 of the 20000 bytes.
  EXPECT_EQ(content(), big.substr(0, kDebugMessageSize - 1));
}

TEST_F(DebugLog, FileIsPrivateAndNeverALink) {
  ovra_write_debug_log(base().c_str(), 0, "x");
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(file().c_str());
  const std::string target = write("victim", "keep");
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  // O_NOFOLLOW makes open() fail when the last path component is a symbolic link, so the call
  // returns before any write and the target keeps its text.
  ovra_write_debug_log(base().c_str(), 1, "through the link");
  EXPECT_EQ(test_support::read_text(target), "keep");
  // Base paths that cannot name a file write nothing and fail nothing.
  EXPECT_EQ(ovra_write_debug_log((dir_ / "no/such/dir").c_str(), 1, "x"), 0);
  EXPECT_EQ(ovra_write_debug_log(nullptr, 1, "x"), 0);
  // 5000 characters exceed the 4096-byte name buffer. debug_log_name() reports that it does not
  // fit, and no file is opened under a shortened name.
  EXPECT_EQ(ovra_write_debug_log(std::string(5000, 'p').c_str(), 1, "x"), 0);
}

TEST_F(DebugLog, ParameterPrinters) {
  ParamList list{};
  ovra_add_func_param(&list, "a", 1);
  ovra_add_func_param(&list, "b c", 3);
  ovra_print_params(&list, "fopen", base().c_str());
  ovra_print_params(nullptr, "fopen", base().c_str());
  ovra_print_params(&list, "fopen", nullptr);
  ovra_free_func_params(&list);
  // This printer is handed no list: its values are kept outside the call. They are freed here so
  // that the next call starts with none, and again at the end for later tests.
  ovra_free_func_params_new();
  ovra_print_params_new("system", base().c_str());  // no values: nothing
  ovra_add_func_param_new("ls\n-la", 6);
  ovra_add_func_param_new("x", 1);
  ovra_print_params_new("system", base().c_str());
  ovra_free_func_params_new();
  const std::regex want(
      R"(\[[0-9]+\.[0-9]+\] FUNC PARAMS fopen:a,b c,\n\[[0-9]+\.[0-9]+\] FUNC PARAMS system:ls\\n-la,x,\n)");
  // regex_match() has to cover the whole file, so this also proves that the calls with a null
  // list, a null base and no values wrote nothing.
  EXPECT_TRUE(std::regex_match(content(), want)) << content();
}

TEST(SmallAccessors, AnyopAndEval) {
  const uint32_t v = ovra_make_anyop_old(2, 3);
  unsigned char bytes[4];
  // Copying the bytes out checks their order in memory. On a little-endian machine 1, 0, 2, 3 is
  // the value 0x03020001.
  std::memcpy(bytes, &v, 4);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(ovra_is_eval_in_func_list(), 1);  // nothing loaded
}

TEST(Dictionaries, PrintedFromTheLoadedImage) {
  using namespace test_support;
  testing::internal::CaptureStdout();
  ovra_print_func_dict();  // nothing loaded: nothing printed
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  OptionsDir dir;
  dir.make_lock_file();
  ImageContent content = small_image(2);
  // Both names share the letter E, so the letter printer has two lines to give and the plain one
  // must pick a single name.
  content.hooked = {{"eval", "Ed0"}, {"assert", "Ed0"}};
  write_global_image(opts_path::main_rules(), content);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  testing::internal::CaptureStdout();
  ovra_print_func_dict_letter();
  const std::string letters = testing::internal::GetCapturedStdout();
  EXPECT_NE(letters.find("E\teval\n"), std::string::npos);
  EXPECT_NE(letters.find("E\tassert\n"), std::string::npos);
  testing::internal::CaptureStdout();
  ovra_print_func_dict();  // one line per letter; no group: a function name
  const std::string dict = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(dict == "E\teval\n" || dict == "E\tassert\n") << dict;
}

// ---- counters -------------------------------------------------------------------------------

class Counters : public testing::Test {
 protected:
  // The flags go first: reset returns at once while counting is inactive and would leave the
  // entries of an earlier test.
  void SetUp() override {
    ovra_counter_saver_set_active(1, 1);
    ovra_counter_saver_reset();
  }
  // A test may end with the flags off, so they are set again for the reset to work, then cleared.
  void TearDown() override {
    ovra_counter_saver_set_active(1, 1);
    ovra_counter_saver_reset();
    ovra_counter_saver_set_active(0, 0);
  }
  static uint64_t started() {
    uint64_t t = 0;
    // The alltime variant reads the clock whatever the flags are, so a start can be taken in any
    // state.
    ovra_counter_saver_savetimer_alltime(&t);
    return t;
  }
};

// Two ids with the same home slot, found by search.
std::pair<uint32_t, uint32_t> colliding(uint32_t home) {
  uint32_t first = 0;
  // Starts at 1 because id 0 marks a free slot, and ends when the id wraps round to 0.
  for (uint32_t id = 1; id != 0; ++id) {
    if (ovra_counter_saver_hash_long(id) != home) continue;
    if (first == 0) {
      first = id;
    } else {
      return {first, id};
    }
  }
  return {0, 0};
}

TEST_F(Counters, HashStaysInTheTable) {
  for (uint32_t id : {0u, 1u, 2u, 1000u, 0xffffffffu, 0x80000000u, 123456789u}) {
    // add_to() uses the hash as a slot index without a check of its own, so a value of 1024 or
    // more would reach outside the table.
    EXPECT_LT(ovra_counter_saver_hash_long(id), 1024u);
  }
}

TEST_F(Counters, SameIdSumsInOneSlot) {
  const uint64_t t = started() - 1000;
  ASSERT_EQ(ovra_counter_saver_add_rule(77, t), 1);
  const uint64_t first = ovra_counter_saver_index(0)->total;
  ASSERT_EQ(ovra_counter_saver_add_rule(77, t), 1);
  EXPECT_EQ(ovra_counter_saver_get_items(), 1);
  // Both calls book from the same start and the second runs later, so it adds at least as much as
  // the first.
  EXPECT_GE(ovra_counter_saver_index(0)->total, 2 * first);
  EXPECT_EQ(ovra_counter_saver_index(0)->id, 77u);
  EXPECT_EQ(ovra_counter_saver_index(1), nullptr);
  EXPECT_EQ(ovra_dbgcounter_saver_get_items(), 0);  // the tables are apart
}

TEST_F(Counters, ProbingAndWrap) {
  struct Case {
    const char* name;
    uint32_t home;
    ptrdiff_t step;  // second entry minus first
  };
  // With home 500 the second id finds its slot taken and moves to 501, a step of 1. With home
  // 1023, (1023 + 1) & 1023 is 0, a step of -1023.
  for (const Case c : {Case{"neighbours", 500, 1}, Case{"wrap from 1023 to 0", 1023, -1023}}) {
    SCOPED_TRACE(c.name);
    ovra_counter_saver_reset();
    const auto [a, b] = colliding(c.home);
    ASSERT_NE(b, 0u);
    const uint64_t t = started();
    ASSERT_EQ(ovra_dbgcounter_saver_add_rule(a, t), 1);
    ASSERT_EQ(ovra_dbgcounter_saver_add_rule(b, t), 1);
    const CounterEntry* ea = ovra_dbgcounter_saver_index(0);
    const CounterEntry* eb = ovra_dbgcounter_saver_index(1);
    ASSERT_NE(eb, nullptr);
    EXPECT_EQ(ea->id, a);
    EXPECT_EQ(eb->id, b);
    EXPECT_EQ(eb - ea, c.step);
    int cursor = 0;
    EXPECT_EQ(ovra_dbgcounter_saver_iterate(&cursor), ea);
    EXPECT_EQ(ovra_dbgcounter_saver_iterate(&cursor), eb);
    EXPECT_EQ(ovra_dbgcounter_saver_iterate(&cursor), nullptr);
    EXPECT_EQ(cursor, 2);
  }
}

TEST_F(Counters, FullTableRefusesEvenKnownIds) {
  const uint64_t t = started();
  for (uint32_t id = 1; id <= 1024; ++id) ASSERT_EQ(ovra_counter_saver_add_rule(id, t), 1);
  EXPECT_EQ(ovra_counter_saver_get_items(), 1024);
  const uint64_t total = ovra_counter_saver_index(0)->total;
  EXPECT_EQ(ovra_counter_saver_add_rule(5000, t), 0);
  // The full-table test comes before the lookup, so an id that has a slot is refused too. The
  // earlier start would make a booked time visible in the total.
  EXPECT_EQ(ovra_counter_saver_add_rule(1, t - 1000000), 0);
  EXPECT_EQ(ovra_counter_saver_index(0)->total, total);
  // Positions follow the order of first booking, not the slot, so the last one holds id 1024
  // wherever its hash put it.
  EXPECT_EQ(ovra_counter_saver_index(1023)->id, 1024u);
}

TEST_F(Counters, InactiveRecordsNothingAndReadsNoClock) {
  const uint64_t t = started();
  // Booked while active, so that the loop can show that an inactive reset leaves it in place.
  ovra_counter_saver_add_rule(9, t);
  for (const auto& [a, b] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{0, 0}}) {
    SCOPED_TRACE(a * 10 + b);
    ovra_counter_saver_set_active(a, b);
    EXPECT_EQ(ovra_counter_saver_is_active(), 0);
    const uint64_t reads = ovra_internal::counter_clock_reads();
    uint64_t start = 0;
    ovra_counter_saver_savetimer(&start);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(ovra_counter_saver_add_rule(10, t), 1);
    EXPECT_EQ(ovra_dbgcounter_saver_add_rule(10, t), 1);
    uint64_t mark = t;
    ovra_counter_saver_add_script(&mark);
    ovra_counter_saver_add_pd(&mark);
    EXPECT_EQ(mark, t);
    ovra_counter_saver_reset();
    EXPECT_EQ(ovra_internal::counter_clock_reads(), reads);
    EXPECT_EQ(ovra_counter_saver_get_items(), 1);  // reset did nothing
    EXPECT_EQ(ovra_counter_saver_index(0), nullptr);  // not readable while inactive
    int cursor = 0;
    EXPECT_EQ(ovra_counter_saver_iterate(&cursor), nullptr);
  }
  // The flags are compared with 0 only, so 2 and -1 both count as set, and the entry for id 9 is
  // readable again.
  ovra_counter_saver_set_active(2, -1);
  EXPECT_EQ(ovra_counter_saver_is_active(), 1);
  EXPECT_EQ(ovra_counter_saver_index(0)->id, 9u);
}

TEST_F(Counters, StartOfZeroBooksNothing) {
  EXPECT_EQ(ovra_counter_saver_add_rule(12, 0), 1);
  EXPECT_EQ(ovra_counter_saver_get_items(), 0);
  uint64_t mark = 0;
  // A mark of 0 has no interval to add: the call just sets it to the current time, from which the
  // next call measures.
  ovra_counter_saver_add_script(&mark);
  EXPECT_EQ(ovra_counter_saver_global_counter_get(), 0u);
  EXPECT_NE(mark, 0u);  // now set
  ovra_counter_saver_add_script(&mark);
  ovra_counter_saver_add_pd(&mark);
  EXPECT_LT(ovra_counter_saver_global_counter_get(), 1000000000u);
  EXPECT_EQ(ovra_counter_saver_get_differ(0), 0u);
  // A start 1000 seconds ahead gives 0; a plain unsigned subtraction would wrap to a huge value.
  EXPECT_EQ(ovra_counter_saver_get_differ(started() + 1000000000000ull), 0u);  // in the future
  const uint64_t past = started() - 1000;
  EXPECT_GE(ovra_counter_saver_get_differ(past), 1000u);
  EXPECT_EQ(ovra_counter_saver_add_rule(0, past), 1);  // id 0 marks a free slot
  EXPECT_EQ(ovra_counter_saver_get_items(), 0);
}

TEST(Statistics, RequestsPacketsConnections) {
  // Requests and total packets have no reset, so they are compared with their values from before.
  // The per-request count restarts at each rinit, while the total grows by 2 + 1 = 3.
  const uint64_t requests = ovra_packets_stats_get_rinit_cnt();
  const uint64_t total = ovra_packets_stats_by_id(1);
  ovra_packets_stats_rinit();
  ovra_packets_stats_new_sent();
  ovra_packets_stats_new_sent();
  EXPECT_EQ(ovra_packets_stats_by_id(0), 2u);
  ovra_packets_stats_rinit();
  ovra_packets_stats_new_sent();
  EXPECT_EQ(ovra_packets_stats_by_id(0), 1u);
  EXPECT_EQ(ovra_packets_stats_by_id(1), total + 3);
  EXPECT_EQ(ovra_packets_stats_by_id(2), 0u);
  EXPECT_EQ(ovra_packets_stats_by_id(-1), 0u);
  EXPECT_EQ(ovra_packets_stats_get_rinit_cnt(), requests + 2);
  ovra_connections_stats_reset();
  ovra_connections_stats_new_conn();
  ovra_connections_stats_new_conn();
  EXPECT_EQ(ovra_connections_stats_get_total(), 2u);
  ovra_connections_stats_reset();
  EXPECT_EQ(ovra_connections_stats_get_total(), 0u);
}

}  // namespace
