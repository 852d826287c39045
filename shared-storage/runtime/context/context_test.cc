// Tests of the request context: the server-variable names (hash and exact
// lookup), the entry filter, the list built from the environment or from an
// environ file, slurp_file, the prepared buffer with its limits and rollback,
// and the open-read test.
#include "runtime/context/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// The 21 member names, ordered by length from 9 bytes (HTTP_HOST) to 19 (PHPE_REQUEST_SCHEME); the
// near misses further down are built around these two bounds.
const char* const kNames[] = {
    "HTTP_HOST",        "SCRIPT_URI",         "SERVER_NAME",        "SERVER_PORT",
    "REMOTE_ADDR",      "SCRIPT_NAME",        "REQUEST_URI",        "QUERY_STRING",
    "DOCUMENT_ROOT",    "REQUEST_SCHEME",     "REQUEST_METHOD",     "PHPE_SCRIPT_URI",
    "HTTP_TEST_SUITE",  "SCRIPT_FILENAME",    "PHPE_REQUEST_URI",   "PHPE_SERVER_NAME",
    "HTTP_JENKINS_JOB", "PHPE_DOCUMENT_ROOT", "HTTP_REPEATER_HASH", "PHPE_REQUEST_METHOD",
    "PHPE_REQUEST_SCHEME",
};

// Checks that the hash is perfect over the members: 21 names fall into 37 slots without sharing
// one, so a lookup needs to compare its input with a single candidate.
TEST(ServerNames, EveryNameHasItsOwnHashSlot) {
  std::set<uint32_t> slots;
  for (const char* n : kNames) {
    SCOPED_TRACE(n);
    const uint32_t h = _ovra_env_filter_hash(n, std::strlen(n));
    EXPECT_LT(h, 37u);
    // insert() reports false in second when the slot is already taken, so a collision between two
    // names fails here.
    EXPECT_TRUE(slots.insert(h).second);
    const std::string copy = n;  // the caller's text, not the library's
    const char* stored = ovra_env_filter_check(copy.data(), copy.size());
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored, n);
    // The result must be the library's own text, not the caller's pointer, so it stays usable
    // after the caller's buffer is gone.
    EXPECT_NE(stored, copy.data());
  }
}

TEST(ServerNames, NonMembers) {
  // Held as std::string so that the last item keeps its embedded NUL: it is 10 bytes long, and a
  // comparison that stopped at the NUL would wrongly take it for HTTP_HOST.
  const std::string near_misses[] = {
      "http_host",          // case matters
      "HTTP_HOSTS",         // longer
      "HTTP_HOS",           // shorter, under 9
      "HTTP_POST",          // same length and hash inputs as no member
      "SERVER_NAMES",
      "REQUEST_URL",        // differs in a byte the hash ignores
      "PHPE_REQUEST_SCHEMA",
      "X",
      "",
      "ABCDEFGHIJKLMNOPQRSTU",  // 21 bytes
      std::string("HTTP_HOST\0", 10),
  };
  for (const std::string& n : near_misses) {
    SCOPED_TRACE(n);
    EXPECT_EQ(ovra_env_filter_check(n.data(), n.size()), nullptr);
  }
  EXPECT_EQ(ovra_env_filter_check(nullptr, 9), nullptr);
  // A prefix of a longer text: only the given length counts.
  EXPECT_NE(ovra_env_filter_check("HTTP_HOST=example", 9), nullptr);
}

TEST(ServerNames, EntryFilter) {
  struct Case {
    std::string entry;
    size_t length;
    int want;
  };
  // The name runs up to the first "=" within the given length, or over the whole length without
  // one. For "REQUEST_URI=/a=b" that is the first 11 bytes, a member; for "=HTTP_HOST" it is
  // empty, which is not.
  const Case cases[] = {
      {"HTTP_HOST=example.org", 21, 1},
      {"HTTP_HOST=", 10, 1},
      {"HTTP_HOST", 9, 1},                  // no "=": the whole length is the name
      {"HTTP_HOST=x", 5, 0},                // "=" beyond the length: "HTTP_"
      {"PATH=/usr/bin", 13, 0},
      {"=HTTP_HOST", 10, 0},
      {"REQUEST_URI=/a=b", 16, 1},          // the first "=" ends the name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(ovra_need_save_env_variable(c.entry.c_str(), c.length), c.want);
  }
  EXPECT_EQ(ovra_need_save_env_variable(nullptr, 3), 0);
}

// Copies the values out of the linked list, so that a snapshot can still be compared after the
// list has been rebuilt or emptied.
std::vector<std::string> server_list() {
  std::vector<std::string> out;
  for (const ParamValue* v = ovra_get_global_server()->head; v != nullptr; v = v->next) {
    out.emplace_back(v->value);
  }
  return out;
}

TEST(ServerList, FromTheEnvironment) {
  ::setenv("HTTP_HOST", "env.example", 1);
  ::setenv("REQUEST_URI", "/x?y=1", 1);
  ::setenv("NOT_A_SERVER_VAR", "1", 1);
  ovra_init_global_server();
  // Taken before the variables are unset and the list is rebuilt; the later size comparison relies
  // on this older state.
  const std::vector<std::string> list = server_list();
  ::unsetenv("HTTP_HOST");
  ::unsetenv("REQUEST_URI");
  ::unsetenv("NOT_A_SERVER_VAR");
  // A set, because the order of entries in the environment is not fixed.
  std::set<std::string> got(list.begin(), list.end());
  EXPECT_TRUE(got.count("HTTP_HOST=env.example"));
  EXPECT_TRUE(got.count("REQUEST_URI=/x?y=1"));
  for (const std::string& e : list) EXPECT_NE(e.rfind("NOT_A_SERVER_VAR", 0), 0u) << e;
  // A rebuild replaces, never appends.
  ovra_init_global_server();
  // Two of the three variables set above were listed and are now unset, so the rebuilt list is
  // shorter by exactly two. If the first list held 2 entries, this one holds 0; appending would
  // have left it at 2 or more.
  EXPECT_EQ(server_list().size() + 2, list.size());
  // Direct adding bypasses the name filter: this text is no server variable, yet it lands at the
  // tail.
  ovra_add_value_to_global_server("anything", 8);
  EXPECT_EQ(server_list().back(), "anything");
  ovra_clean_global_server();
  EXPECT_TRUE(server_list().empty());
  ovra_add_value_to_global_server("x", 1);
  ovra_init_global_server_no_env();
  EXPECT_TRUE(server_list().empty());
}

class EnvironFile : public test_support::ScratchDirTest {};

// Gathers entries in the vector passed through arg. The string is built from the length, so a
// wrong length shows up as a wrong text.
void collect(const char* entry, size_t length, void* arg, const char* same) {
  EXPECT_EQ(entry, same);
  static_cast<std::vector<std::string>*>(arg)->emplace_back(entry, length);
}

TEST_F(EnvironFile, PiecesBetweenZeroBytes) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  };
  const std::string long_value(10000, 'v');
  // Contents with NUL bytes need the explicit length, since construction from a plain literal
  // would stop at the first one: "A=1", NUL, "B=2" makes 7 bytes.
  const Case cases[] = {
      {"terminated", std::string("A=1\0HTTP_HOST=h\0", 16), {"A=1", "HTTP_HOST=h"}},
      {"last entry unterminated", std::string("A=1\0B=2", 7), {"A=1", "B=2"}},
      {"empty pieces skipped", std::string("\0\0A=1\0\0", 7), {"A=1"}},
      {"empty file", "", {}},
      {"larger than the first buffer", "X=" + long_value, {"X=" + long_value}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("environ", c.content);
    std::vector<std::string> got;
    EXPECT_EQ(iter_proc_self_environ(collect, path.c_str(), &got), 0);
    EXPECT_EQ(got, c.want);
  }
  std::vector<std::string> got;
  // An unreadable file gives -1, unlike the empty file above, which succeeds with 0 and no
  // callbacks.
  EXPECT_EQ(iter_proc_self_environ(collect, tmp_.missing().c_str(), &got), -1);
  EXPECT_TRUE(got.empty());
  // The real one of this process can be read.
  EXPECT_EQ(iter_proc_self_environ(collect, "/proc/self/environ", &got), 0);
}

TEST_F(EnvironFile, SlurpFile) {
  const std::string content(9000, 'z');
  char* data = nullptr;
  EXPECT_EQ(slurp_file(write("f", content).c_str(), &data), 9000);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(data, 9000), content);
  // The spare byte lies just past the 9000 counted ones, so the buffer can also be used as a C
  // string.
  EXPECT_EQ(data[9000], '\0');
  std::free(data);
  // A non-null start value, so that the null seen afterwards must have been written by the failing
  // call.
  data = reinterpret_cast<char*>(1);
  EXPECT_EQ(slurp_file(tmp_.missing().c_str(), &data), -1);
  EXPECT_EQ(data, nullptr);
  // A directory opens but cannot be read: a failure, not an empty success.
  data = reinterpret_cast<char*>(1);
  EXPECT_EQ(slurp_file(dir_.c_str(), &data), -1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(slurp_file(nullptr, &data), -1);
  EXPECT_EQ(slurp_file("/dev/null", nullptr), -1);
}

// The size bound: an endless file ends the read as a failure.
TEST(SlurpFile, EndlessFileIsBounded) {
  char* data = nullptr;
  // This device never reports an end of file, so only the bound of kSlurpMaxBytes (16 MiB) can
  // stop the read.
  EXPECT_EQ(slurp_file("/dev/zero", &data), -1);
  EXPECT_EQ(data, nullptr);
}

// ---- prepared buffer -----------------------------------------------------------------------

TEST(PreparedBuffer, LimitsFixAndRollBack) {
  // The buffer outlives a single test, so each test starts and ends by clearing it.
  ovra_clear_prepared_buffer();
  EXPECT_EQ(ovra_add_prepared_buffer_req_data(nullptr), 0);
  for (int i = 0; i < 80; ++i) {
    // The string is a temporary that dies with this statement; reading "req79" back later shows
    // that the buffer keeps its own copy.
    ASSERT_EQ(ovra_add_prepared_buffer_req_data(("req" + std::to_string(i)).c_str()), 1);
  }
  // Request data may fill 80 slots. A full buffer answers -1, while a null text answers 0 and
  // stores nothing.
  EXPECT_EQ(ovra_add_prepared_buffer_req_data("one too many"), -1);
  EXPECT_EQ(ovra_prepared_buffer_length(), 80);
  EXPECT_EQ(ovra_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(ovra_fix_prepared_buffer(), 80);
  // The answer is the number of fixed entries, not a plain 1.
  EXPECT_EQ(ovra_is_prepared_buffer_fixed(), 80);
  // Call data goes behind the fixed part: 80 + 20 = 100 slots, so index 99 is the last valid one.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ovra_add_prepared_buffer_dyn_data("dyn"), 1);
  EXPECT_EQ(ovra_add_prepared_buffer_dyn_data("full"), -1);
  EXPECT_EQ(ovra_add_prepared_buffer_dyn_data(nullptr), 0);
  EXPECT_STREQ(ovra_prepared_buffer_get(99), "dyn");
  EXPECT_EQ(ovra_prepared_buffer_get(100), nullptr);
  // Rolls back to the fixed mark: the 20 call entries go, the 80 request entries stay.
  EXPECT_EQ(ovra_restore_buffer_for_dynamic(), 80);
  EXPECT_EQ(ovra_prepared_buffer_get(80), nullptr);
  EXPECT_STREQ(ovra_prepared_buffer_get(79), "req79");
  EXPECT_STREQ(ovra_prepared_buffer_get(0), "req0");
  EXPECT_EQ(ovra_prepared_buffer_get(-1), nullptr);
  // Call data of the next call replaces the rolled-back slots.
  ASSERT_EQ(ovra_add_prepared_buffer_dyn_data("next"), 1);
  EXPECT_STREQ(ovra_prepared_buffer_get(80), "next");
  ovra_clear_prepared_buffer();
  EXPECT_EQ(ovra_prepared_buffer_length(), 0);
  EXPECT_EQ(ovra_is_prepared_buffer_fixed(), 0);
  EXPECT_EQ(ovra_prepared_buffer_get(0), nullptr);
}

TEST(PreparedBuffer, LongTextsAreCut) {
  ovra_clear_prepared_buffer();
  const std::string big(5000, 'q');
  ASSERT_EQ(ovra_add_prepared_buffer_req_data(big.c_str()), 1);
  // 4095 bytes are kept, which makes 4096 with the terminator.
  EXPECT_EQ(std::string(ovra_prepared_buffer_get(0)), big.substr(0, 4095));
  ASSERT_EQ(ovra_add_prepared_buffer_req_data("short"), 1);
  EXPECT_STREQ(ovra_prepared_buffer_get(1), "short");
  ovra_clear_prepared_buffer();
}

// ---- open-read -----------------------------------------------------------------------------------

TEST(OpenRead, Table) {
  struct Case {
    const char* name;
    const char* func;
    std::vector<std::string> args;
    int recognizer;
    int rule_id;
    int want;
  };
  // Accepted are recognizer 4 with rule ids 80000 to 119999, for file_get_contents or for fopen
  // with mode r, R or rb. Each refused row breaks one of these conditions.
  const Case cases[] = {
      {"file_get_contents", "file_get_contents", {}, 4, 80000, 1},
      {"range low end excluded", "file_get_contents", {}, 4, 79999, 0},
      {"range high end excluded", "file_get_contents", {}, 4, 120000, 0},
      {"last id of the range", "file_get_contents", {}, 4, 119999, 1},
      {"other recognizer", "file_get_contents", {}, 1, 90000, 0},
      {"fopen r", "fopen", {"/etc/x", "r"}, 4, 90000, 1},
      {"fopen R", "fopen", {"/etc/x", "R"}, 4, 90000, 1},
      {"fopen rb", "fopen", {"/etc/x", "rb"}, 4, 90000, 1},
      {"fopen r+", "fopen", {"/etc/x", "r+"}, 4, 90000, 0},
      {"fopen w", "fopen", {"/etc/x", "w"}, 4, 90000, 0},
      {"fopen mode too long", "fopen", {"/etc/x", "rb+"}, 4, 90000, 0},
      {"fopen empty mode", "fopen", {"/etc/x", ""}, 4, 90000, 0},
      {"fopen without mode", "fopen", {"/etc/x"}, 4, 90000, 0},
      {"fopen-like name", "fopen2", {"/etc/x", "r"}, 4, 90000, 0},
      {"no function", nullptr, {}, 4, 90000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parameters persist between calls, so the previous row's must go first; otherwise "fopen
    // without mode" could still see an older mode.
    ovra_free_func_params_new();
    // Order matters: the path goes in first, and the mode is read as the second parameter.
    for (const std::string& a : c.args) ovra_add_func_param_new(a.data(), a.size());
    EXPECT_EQ(ovra_check_open_read(c.func, 0, c.recognizer, c.rule_id), c.want);
  }
  ovra_free_func_params_new();
}

}  // namespace
