// The false-positive and target checks without an image: the excusing-set
// lookup, the bounds of a false-positive index, the empty-subject records, the
// read-only fopen test and the call-target test.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pcre.h>

#include "containers/rev_set.h"
#include "layout/rule.h"
#include "runtime/checks/fp_targets.h"
#include "runtime/checks/path_set.h"
#include "runtime/expr/runner.h"
#include "runtime/include/ovra_ext.h"
#include "support/checks_inputs.h"

namespace {

using checks_testing::HeapSet;
using checks_testing::set_args;

// Each entry must equal a whole tail of the path that starts at a slash, just after one, or at the
// first byte. For "/site/vendor/autoload.php" the tail from index 5 is "/vendor/autoload.php" and
// equals the third entry. "/site/myvendor/autoload.php" only offers tails such as
// "/myvendor/autoload.php" and "/autoload.php", so it is not held.
TEST(ExcusingSet, EntriesCoverWholeTrailingComponentsOnly) {
  HeapSet s({"wp-config.php", "wp-includes/version.php", "/vendor/autoload.php"});
  struct Case {
    const char* path;
    bool held;
  } cases[] = {
      {"/var/www/wp-config.php", true},
      {"wp-config.php", true},
      {"/var/www/evilwp-config.php", false},
      {"/var/www/wp-config.php.bak", false},
      {"/site/wp-includes/version.php", true},
      {"/site/my-wp-includes/version.php", false},
      {"/site/vendor/autoload.php", true},
      {"/site/myvendor/autoload.php", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(checks::set_holds_trailing_components(&s.set, c.path, std::strlen(c.path)), c.held);
  }
  // A null set is answered before the path is read, so callers may pass a list that is absent.
  EXPECT_FALSE(checks::set_holds_trailing_components(nullptr, "/a", 2));
}

// Here the directory part of the path is what has to end with an entry. "/site/wp-content/cache"
// does, "/site/wp-content/cachex" ends in another component, and "x.php" has no directory part at
// all.
TEST(ExcusingSet, ADirectoryEndingWithAnEntryCountsAsInTheSet) {
  HeapSet s({"wp-content/cache"});
  // Clears the running script's name, so that one left by an earlier test can play no part in the
  // answers.
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/site/wp-content/cache/x.php", &s.set), 1);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/site/wp-content/cachex/x.php", &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("x.php", &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse(nullptr, &s.set), 0);
  EXPECT_EQ(ovra_target_detection_by_map_reverse("/a", nullptr), 0);
}

TEST(FpIndexBounds, ListIndexesBeyondTheCountOrTheKeysAreRefused) {
  Rule record{};
  // All three slots lead to the same record, so a non-null answer can be compared with one address
  // whatever slot is read.
  RuleLink links[3] = {{&record}, {&record}, {&record}};
  HeapSet keys({"a.php", "b.php", "c.php"});
  FpIndex index{};
  // This is a plain copy of the set's header. Lowering index.keys.count further down therefore
  // leaves the count in keys.set alone.
  index.keys = keys.set;
  index.lists = links;
  index.count = 3;
  EXPECT_EQ(checks::fp_list_at(&index, 2), &record);
  EXPECT_EQ(checks::fp_list_at(&index, 3), nullptr);
  EXPECT_EQ(checks::fp_list_at(&index, -1), nullptr);
  index.count = 1;  // a damaged index: fewer slots than keys
  EXPECT_EQ(checks::fp_list_at(&index, 1), nullptr);
  // Restores the slot count so that only the key count can refuse index 1 next. The two limits are
  // tested one at a time.
  index.count = 3;
  index.keys.count = 1;  // fewer keys than slots
  EXPECT_EQ(checks::fp_list_at(&index, 1), nullptr);
  index.lists = nullptr;
  EXPECT_EQ(checks::fp_list_at(&index, 0), nullptr);
  // The header copied from keys.set still points at its items. Emptying it leaves keys as their
  // only holder before both go out of scope.
  index.keys = RevOrderedSet{};
}

// A false-positive pattern excuses the rule it belongs to, so a run of it
// that ends at a limit must not excuse: otherwise a subject that drives the
// pattern into its limit would walk past the rule. With the pattern's text
// (the JIT runs) and without (the interpreter runs).
TEST(FpRecords, APatternRunThatEndsAtALimitDoesNotExcuse) {
  // The nested repeats can split a run of "a" in exponentially many ways, so a subject that fails
  // late makes PCRE backtrack up to its limit. Hyperscan supports no back-references, so the \1
  // keeps the expression with PCRE.
  char text[] = "(?:(a+)+\\1)+(?:z$|b)c";
  const char* error = nullptr;
  int offset = 0;
  pcre* re = pcre_compile(text, 0, &error, &offset, nullptr);
  ASSERT_NE(re, nullptr);
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  // A compiled PCRE expression is one contiguous block, so a copy of its PCRE_INFO_SIZE bytes
  // still runs after pcre_free. The record then holds a block and a size, as one from the image
  // does. The copy must stay writable, because bind_expression is handed the block without const.
  std::vector<unsigned char> code(reinterpret_cast<unsigned char*>(re),
                                  reinterpret_cast<unsigned char*>(re) + size);
  pcre_free(re);
  for (bool with_text : {true, false}) {
    SCOPED_TRACE(with_text);
    // Both passes judge the same block over the same subjects, so nothing remembered from the
    // first may answer for the second.
    ovra_internal::expr_memo_reset();
    char untexted[] = "x";  // not "A...": run as an expression, but no text to trust
    Rule record{};
    record.pattern = with_text ? text : untexted;
    record.status = 1;
    record.code = code.data();
    record.code_size = code.size();
    // After forty "a" and the "b" the expression needs "c" but finds "d". It can never match, yet
    // each split of the forty is tried before PCRE could say so.
    const std::string hostile = std::string(40, 'a') + "bdc";
    // The count runs on across tests and passes, so only its growth is compared.
    const uint64_t limits = ovra_expr_limit_errors();
    EXPECT_EQ(ovra_fp_rules_match(&record, hostile.data(), hostile.size(), 0), 0);
    // Shows that the 0 above came from a run that hit the limit and not from an ordinary miss,
    // which would also answer 0.
    EXPECT_EQ(ovra_expr_limit_errors(), limits + 1);
    // The counterpart: the same record does excuse when it really matches. The group takes the
    // first "a", \1 the second, then "b" and "c" follow.
    EXPECT_EQ(ovra_fp_rules_match(&record, "aabc", 4, 0), 1);
  }
}

// The record excuses only when the subject is non-null, its length is 0 and the last argument is
// 1. Each of the next calls breaks one of these conditions, and the final one passes no record.
TEST(FpRecords, AnEmptySubjectRecordExcusesOnlyAPresentEmptySubject) {
  Rule record{};
  char pattern[] = "A";
  record.pattern = pattern;
  record.status = 1;  // never run: its pattern begins with "A"
  const char empty[] = "";
  EXPECT_EQ(ovra_fp_rules_match(&record, empty, 0, 1), 1);
  EXPECT_EQ(ovra_fp_rules_match(&record, empty, 0, 0), 0);
  EXPECT_EQ(ovra_fp_rules_match(&record, "x", 1, 1), 0);
  EXPECT_EQ(ovra_fp_rules_match(&record, nullptr, 0, 1), 0);
  EXPECT_EQ(ovra_fp_rules_match(nullptr, empty, 0, 1), 0);
  // A record whose expression did not compile is skipped, not run.
  char other[] = "x";
  record.pattern = other;
  record.status = -1;
  EXPECT_EQ(ovra_fp_rules_match(&record, "x", 1, 1), 0);
}

// Only the exact modes "r" and "rb" count as read-only. "rw" and "rb+" are refused although they
// begin the same way, and so is a call without a mode. The mode alone is not enough: "file" with
// "r" answers 0.
TEST(Targets, ReadOnlyFopen) {
  struct Case {
    const char* function;
    std::vector<std::string> args;
    int read_only;
  } cases[] = {
      {"fopen", {"/a", "r"}, 1},       {"fopen", {"/a", "rb"}, 1},  {"fopen", {"/a", "rw"}, 0},
      {"fopen", {"/a", "w"}, 0},       {"fopen", {"/a", "rb+"}, 0}, {"fopen", {"/a"}, 0},
      {"fopen_wrapper", {"/a", "r"}, 1}, {"file", {"/a", "r"}, 0},  {nullptr, {"/a", "r"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function != nullptr ? c.function : "(null)");
    // The check receives only the function name and reads the path and mode from the call store,
    // so the arguments must be stored first.
    set_args(c.args);
    EXPECT_EQ(ovra_target_wp_core_check_fopen(c.function), c.read_only);
  }
  ovra_free_func_params_new();
}

TEST(Targets, OnlyBitEightIsRefusedByTheCallTargetTest) {
  Rule rule{};
  rule.target = kTargetBeforeExecutionNegative;
  EXPECT_EQ(ovra_target_wp_core_protect(&rule, "system"), 0);
  // The function name stays the same in both calls, so the change of answer comes from the target
  // bits alone.
  rule.target = 0;
  EXPECT_EQ(ovra_target_wp_core_protect(&rule, "system"), 1);
}

// The mail heuristic reads the port of the host part, whatever the scheme.
TEST(MailHeuristic, PortOfTheHostPart) {
  // Ports 25, 465 and 587 report, compared as whole numbers, so 5870 does not. Digits inside an
  // IPv6 bracket are address, not port: "[2001:db8::587]:80" has port 80, and a bracket left open
  // gives no port. A unix path has no host, so its ":25" is ignored. fsockopen takes the port from
  // its second argument, even when the host text carries ":587", and socket_connect from its
  // third.
  struct Case {
    const char* function;
    std::vector<std::string> args;
    int reports;
  } cases[] = {
      {"mail", {"a@example.org"}, 1},
      {"stream_socket_client", {"tcp://smtp.example.com:587"}, 1},
      {"stream_socket_client", {"ssl://smtp.example.com:465"}, 1},
      {"stream_socket_client", {"tls://smtp.example.com:25/"}, 1},
      {"stream_socket_client", {"smtp.example.com:587"}, 1},
      {"stream_socket_client", {"192.0.2.7:25"}, 1},
      {"stream_socket_client", {"tcp://[2001:db8::25]:587"}, 1},
      {"stream_socket_client", {"[2001:db8::1]:465"}, 1},
      {"stream_socket_client", {"tcp://[2001:db8::587]:80"}, 0},
      {"stream_socket_client", {"tcp://[2001:db8::1]"}, 0},
      {"stream_socket_client", {"tcp://[2001:db8::1:587"}, 0},
      {"stream_socket_client", {"tcp://smtp.example.com:80"}, 0},
      {"stream_socket_client", {"tcp://smtp.example.com"}, 0},
      {"stream_socket_client", {"tcp://smtp.example.com:5870"}, 0},
      {"stream_socket_client", {"unix:///var/run/smtp:25"}, 0},
      {"stream_socket_client", {"tcp://"}, 0},
      {"stream_socket_client", {""}, 0},
      {"stream_socket_client", {}, 0},
      {"fsockopen", {"ssl://smtp.example.com", "465"}, 1},
      {"fsockopen", {"smtp.example.com", "587"}, 1},
      {"fsockopen", {"tcp://[2001:db8::1]", "25"}, 1},
      {"fsockopen", {"tcp://smtp.example.com:587", "80"}, 0},
      {"pfsockopen", {"smtp.example.com", "25"}, 1},
      {"socket_connect", {"sock", "smtp.example.com", "587"}, 1},
      {"socket_connect", {"sock", "smtp.example.com", "443"}, 0},
  };
  for (const Case& c : cases) {
    // One case has no arguments, and args[0] on an empty vector would be undefined, hence the test
    // before it.
    SCOPED_TRACE(std::string(c.function) + "(" + (c.args.empty() ? "" : c.args[0]) + ")");
    set_args(c.args);
    EXPECT_EQ(ovra_check_mail_heuristic(c.function), c.reports);
  }
  set_args({});
}

}  // namespace
