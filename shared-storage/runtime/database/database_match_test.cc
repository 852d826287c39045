// Database mode against image mode: the same rule sources built by mkbin (an
// image) and by the database compiler give the same CheckResult for every
// call of a deterministic corpus. Then the matching details a corpus does not
// reach: confirmation runs once per entry and scan, the flag-driven scans and
// their edge cases on compiler-made files with flags set, a mapping at another
// address, the request-start check.
#include <gtest/gtest.h>
#include <pcre.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "make-storage/commands.h"
#include "runtime/database/database.h"
#include "runtime/database/match.h"
#include "runtime/include/ovra_ext.h"
#include "support/db_testing.h"
#include "support/options_dir.h"
#include "support/storage_images.h"

namespace {

using namespace db_testing;
using namespace db_layout;
using namespace test_support;

// A verdict with its description as text, so that two modes compare.
struct Verdict {
  uint32_t detected, recognizer;
  int32_t rule_id;
  uint32_t reserved, block_mode;
  std::string description, recognizer_name;
  bool operator==(const Verdict&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Verdict& v) {
  return o << "{det " << v.detected << " rec " << v.recognizer << " id " << v.rule_id << " block " << v.block_mode
           << " '" << v.description << "' '" << v.recognizer_name << "'}";
}
Verdict verdict(const CheckResult& r) {
  return {r.detected,          r.recognizer, r.rule_id, r.reserved, r.block_mode,
          r.description ? r.description : "", r.recognizer_name ? r.recognizer_name : ""};
}

// One call of the corpus.
struct Call {
  std::string function;
  std::string subject;
  std::vector<std::string> args;
  std::string script;
  int log_flag, min_level, group_id;
};

const std::vector<std::string> kScripts = {"", "/var/www/site/index.php", "/var/www/site/wp-admin/a.php",
                                           "/var/www/site/other.php"};

std::vector<Call> corpus(const std::vector<std::string>& functions, int rules, uint64_t seed, int count,
                         const std::vector<std::string>& scripts = kScripts) {
  Rng rng(seed * 7919 + 3);
  std::vector<Call> calls;
  for (int k = 0; k < count; ++k) {
    Call c;
    c.function = functions[rng.below(static_cast<uint32_t>(functions.size()))];
    const int i = static_cast<int>(rng.below(static_cast<uint32_t>(rules)));
    const std::string tok = gen_token(i);
    switch (rng.below(10)) {
      case 0: c.subject = tok + "(rest"; break;
      case 1: c.subject = tok + "  \t(" ; break;
      case 2: c.subject = "abc" + tok + "123"; break;
      case 3: c.subject = tok; break;
      case 4: c.subject = "alt" + std::to_string(i) + " tail"; break;
      case 5: c.subject = std::string(1, static_cast<char>('A' + i % 26)) + tok; break;
      case 6: c.subject = "x\n" + tok + "("; break;
      case 7: c.subject = "zzzzzzzzz" + tok + "9"; break;  // prefix too long for [a-z]{0,8}
      case 8: c.subject = "prefix " + tok; break;
      default: {
        const uint32_t n = rng.below(40);
        for (uint32_t b = 0; b < n; ++b) c.subject += static_cast<char>(rng.below(256));
      }
    }
    const uint32_t nargs = rng.below(4);
    for (uint32_t a = 0; a < nargs; ++a) c.args.push_back(a == 0 ? c.subject : "arg" + std::to_string(a));
    c.script = scripts[rng.below(static_cast<uint32_t>(scripts.size()))];
    c.log_flag = rng.below(4) == 0 ? 1 : 0;
    c.min_level = static_cast<int>(rng.below(6));
    c.group_id = static_cast<int>(rng.below(5));
    calls.push_back(c);
  }
  return calls;
}

void set_call(const Call& c) {
  ovra_free_func_params_new();
  for (const std::string& a : c.args) ovra_add_func_param_new(a.data(), a.size());
  if (c.script.empty()) {
    ovra_set_cur_php_fname(nullptr, nullptr, 1);
  } else {
    ovra_set_cur_php_fname(c.script.c_str(), nullptr, 1);
  }
}

std::map<std::string, const OvraDbRuleSet*>* g_sets;
void collect(const char* name, const void*, int, int, const OvraDbRuleSet* set) { (*g_sets)[name] = set; }
std::map<std::string, const OvraDbRuleSet*> rule_sets() {
  std::map<std::string, const OvraDbRuleSet*> m;
  g_sets = &m;
  ovra_func_foreach(collect);
  return m;
}

// A version 4 rules whitelist: per script, the exempted rule ids (a single 0:
// the whole script).
std::string whitelist_v4(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& entries) {
  std::string out;
  auto put = [&](uint64_t v, int n) { out.append(reinterpret_cast<const char*>(&v), n); };
  put(4, 4);
  for (const auto& [key, ids] : entries) {
    put(key.size() + 1, 2);
    out += key;
    out.push_back('\0');
    out.push_back(static_cast<char>(ids.size()));
    for (uint32_t id : ids) put(id, 4);
  }
  return out;
}

class DatabaseMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.make_lock_file();
    // Some generated rule ids are exempted for one script, a second script is
    // exempted from every rule.
    std::vector<uint32_t> ids;
    for (uint32_t id = 1000; id < 1080; id += 3) ids.push_back(id);
    write_bytes(opts_.path("rules_whitelist"),
                whitelist_v4({{"/var/www/site/index.php", ids}, {"/var/www/site/wp-admin/a.php", {0}}}));
  }

  // Installs the image (made by mkbin) and the database of `yaml`.
  void install(const std::string& yaml) {
    {
      test_support::TempDir src("mkbin");
      test_support::CurrentDir cwd(src.path());
      src.write("rules.yaml", yaml);
      ASSERT_EQ(mk_binfile(), 0);
      std::filesystem::copy_file(src.file(".rules"), opts_.path("image.rules"),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    db_ = compile_yaml(yaml);
    ASSERT_EQ(db_.error, "");
    write_bytes(opts_.path(".rules.v2"), db_.bytes);
  }

  std::vector<Verdict> run_image(const std::vector<Call>& calls) {
    const std::string image = opts_.path("image.rules");
    GlobalCopyOptions o{image.c_str(), nullptr};
    EXPECT_EQ(ovra_make_global_copy(&o), OVRA_COPY_OK);
    EXPECT_EQ(ovra_get_database_version(), 0);
    std::vector<Verdict> out;
    for (const Call& c : calls) {
      set_call(c);
      std::string subject = c.subject;
      CheckResult r;
      ovra_check_chain(nullptr, &r, c.log_flag, c.function.c_str(), subject.data(), subject.size(), c.min_level,
                       c.group_id);
      out.push_back(verdict(r));
    }
    ovra_free_global_copy();
    return out;
  }

  std::vector<Verdict> run_database(const std::vector<Call>& calls) {
    EXPECT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    EXPECT_EQ(ovra_get_database_version(), 1);
    const auto sets = rule_sets();
    std::vector<Verdict> out;
    for (const Call& c : calls) {
      set_call(c);
      std::string subject = c.subject;
      CheckResult r;
      auto it = sets.find(c.function);
      EXPECT_TRUE(it != sets.end()) << c.function;
      ovra_pd_database_check(&r, it != sets.end() ? it->second : nullptr, subject.data(), subject.size(),
                             c.log_flag, c.min_level, c.group_id);
      out.push_back(verdict(r));
    }
    ovra_free_global_copy();
    return out;
  }

  OptionsDir opts_;
  CompiledDb db_;
};

std::vector<std::string> all_functions() {
  std::vector<std::string> f;
  for (const auto& [letter, names] : gen_functions()) f.insert(f.end(), names.begin(), names.end());
  f.push_back("mysql_query");
  return f;
}

TEST_F(DatabaseMatch, SameVerdictsAsImageModeOnGeneratedRuleSets) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    GenOptions o;
    o.rules = 80;
    o.seed = seed;
    install(generated_rules_yaml(o));
    ASSERT_TRUE(db_.skipped.empty());
    const std::vector<Call> calls = corpus(all_functions(), o.rules, seed, 3000);
    const std::vector<Verdict> image = run_image(calls);
    const std::vector<Verdict> database = run_database(calls);
    ASSERT_EQ(image.size(), database.size());
    int detected = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(image[i], database[i]) << "call " << i << ": " << calls[i].function << " '" << calls[i].subject << "'";
      if (image[i].detected && image[i].recognizer != OVRA_RECOGNIZER_LOG) ++detected;
      // The whitelist is in force: the exempted script is never reported.
      if (calls[i].script == "/var/www/site/wp-admin/a.php") {
        EXPECT_NE(image[i].recognizer, 4u) << i;
      }
    }
    // The corpus reaches the rules: a good share of the calls is detected.
    EXPECT_GT(detected, 120);
  }
}

// With false-positive lists: the rules they can excuse are left out and
// reported; the rules carried ("check_fp: no", or lists of file names without
// records) judge as in image mode, where the lists are looked up for every
// match (scripts with and without a list, a key that is the whole name, the
// catch-all key, a key without records that ends the lookup).
TEST_F(DatabaseMatch, SameVerdictsWithFalsePositiveLists) {
  const std::vector<std::string> scripts = {"",
                                            "/var/www/site/index.php",
                                            "/var/www/site/other.php",
                                            "/var/www/site/broken.php",
                                            "/var/www/notsite/index.php",
                                            "/var/www/site/x/***",
                                            "/var/www/site/wp-admin/a.php"};
  for (const auto& [seed, mode] : {std::pair<uint64_t, int>{1, 1}, {2, 1}, {3, 2}}) {
    SCOPED_TRACE(seed);
    GenOptions o;
    o.rules = 80;
    o.seed = seed;
    o.fp_lists = mode;
    // All of them: what the lists can excuse is left out with its reason.
    const CompiledDb full = compile_yaml(generated_rules_yaml(o));
    ASSERT_EQ(full.error, "");
    // Mode 2 has no record that could excuse: everything is carried.
    ASSERT_EQ(full.skipped.empty(), mode == 2);
    for (const SkippedRule& k : full.skipped) {
      EXPECT_EQ(k.reason.rfind("false-positive lists apply to it", 0), 0u) << k.id << ": " << k.reason;
      o.omit.push_back(static_cast<int>(k.id));
    }
    // Rules with lists that excuse nothing are carried.
    EXPECT_GT(full.rules, 8u);

    // Without the rules left out, both modes judge every call alike.
    install(generated_rules_yaml(o));
    ASSERT_TRUE(db_.skipped.empty()) << db_.skipped[0].id << ": " << db_.skipped[0].reason;
    EXPECT_EQ(db_.rules, full.rules);
    const std::vector<Call> calls = corpus(all_functions(), o.rules, seed, 3000, scripts);
    const std::vector<Verdict> image = run_image(calls);
    const std::vector<Verdict> database = run_database(calls);
    ASSERT_EQ(image.size(), database.size());
    int detected = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(image[i], database[i]) << "call " << i << ": " << calls[i].function << " '" << calls[i].subject
                                       << "' in '" << calls[i].script << "'";
      if (image[i].detected && image[i].recognizer != OVRA_RECOGNIZER_LOG) ++detected;
    }
    EXPECT_GT(detected, 30);
  }
}

// The verdicts do not depend on where the file is mapped: the same calls with
// the first mapping's address range held by something else.
TEST_F(DatabaseMatch, VerdictsHoldAtAnotherMappingAddress) {
  GenOptions o;
  o.rules = 60;
  install(generated_rules_yaml(o));
  const std::vector<Call> calls = corpus(all_functions(), o.rules, 9, 1500);
  ASSERT_EQ(ovra_pd_database_init(), 1);
  const void* first = db_base();
  const size_t size = db_size();
  ovra_pd_database_deinit();
  const std::vector<Verdict> before = run_database(calls);
  void* hold = ::mmap(const_cast<void*>(first), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                      -1, 0);
  ASSERT_NE(hold, MAP_FAILED);
  ASSERT_EQ(ovra_pd_database_init(), 1);
  EXPECT_NE(db_base(), first);
  ovra_pd_database_deinit();
  const std::vector<Verdict> after = run_database(calls);
  ::munmap(hold, size);
  EXPECT_EQ(before, after);
}

// ---- matching details ------------------------------------------------------------------

int g_callouts;
int count_callout(pcre_callout_block*) {
  ++g_callouts;
  return 0;
}

TEST_F(DatabaseMatch, ConfirmationRunsOncePerEntryAndScan) {
  GenOptions none;
  none.rules = 0;
  install(generated_rules_yaml(none) +
          "  - rule:\n      id: 1\n      description: d\n      detection: 'r:[\\s\\S]*?evil'\n"
          "      level: 1\n      group_id: 1\n      action: BLOCK\n");
  // The entry's expression gets a callout that counts its runs: a copy with
  // one is appended and the table pointed at it.
  const char* error = nullptr;
  int error_offset = 0;
  pcre* counted = pcre_compile("(?C1)[\\s\\S]*?evil", 0, &error, &error_offset, nullptr);
  ASSERT_NE(counted, nullptr);
  size_t code_size = 0;
  pcre_fullinfo(counted, nullptr, PCRE_INFO_SIZE, &code_size);
  std::string b = db_.bytes;
  const uint64_t entry = u64_at(b, header_of(b).confirm_table);
  while (b.size() % 8) b.push_back('\0');
  const uint64_t copy = b.size();
  b.append(b.substr(entry, sizeof(DbConfirm)));
  put_u64(b, copy + 8, 0);  // no study data
  b.append(reinterpret_cast<const char*>(counted), code_size);
  pcre_free(counted);
  put_u64(b, header_of(b).confirm_table, copy);
  write_bytes(opts_.path(".rules.v2"), b);
  ASSERT_EQ(ovra_pd_database_init(), 1);
  ASSERT_EQ(db_index()->confirm_count, 1u);
  const std::string subject(64 * 1024, 'a');
  uint64_t bits[kMaxWords] = {0};
  uint64_t tried[1] = {0}, confirmed[1] = {0};
  db_match::ScanContext c{bits, static_cast<uint32_t>(db_index()->words), subject.data(),
                          static_cast<uint32_t>(subject.size()), tried, confirmed};
  pcre_callout = count_callout;
  g_callouts = 0;
  for (int hit = 0; hit < 1024; ++hit) db_match::match_set_index(db_index()->confirm_base, 0, hit, 0, &c);
  EXPECT_EQ(g_callouts, 1);
  EXPECT_EQ(bits[1], 0u);  // the subject has no "evil"
  // A fresh scan runs it again: the memo belongs to one scan.
  g_callouts = 0;
  std::string evil = "xx evil";
  CheckResult r;
  const auto sets = [] {
    std::map<std::string, const OvraDbRuleSet*> m;
    g_sets = &m;
    ovra_pd_database_func_foreach(collect);
    return m;
  }();
  ovra_pd_database_check(&r, sets.at("eval"), evil.data(), evil.size(), 0, 0, 0);
  EXPECT_EQ(r.rule_id, 1);
  EXPECT_GE(g_callouts, 1);
  pcre_callout = nullptr;
  // Ids past 64 x W and entries past the table are ignored.
  uint64_t bits2[kMaxWords] = {0};
  c.bits = bits2;
  db_match::match_set_index(64 * c.words, 0, 0, 0, &c);
  db_match::match_set_index(db_index()->confirm_base + 1, 0, 0, 0, &c);
  for (uint32_t w = 0; w < c.words; ++w) EXPECT_EQ(bits2[w], 0u);
  db_match::match_set_index(70, 0, 0, 0, &c);
  EXPECT_EQ(bits2[1], 1ull << 6);
  ovra_pd_database_deinit();
}

// A compiler-made database with extra flags set on one rule set, to reach the
// argument, script and list scans.
class FlaggedDatabase : public DatabaseMatch {
 protected:
  void SetUp() override {
    DatabaseMatch::SetUp();
    GenOptions o;
    o.rules = 10;
    const std::string yaml = generated_rules_yaml(o);
    test_support::TempDir unused("x");
    db_ = compile_yaml(yaml, {"/uploads/evil.php"});
    ASSERT_EQ(db_.error, "");
    bytes_ = db_.bytes;
  }
  // Loads bytes_ with `flags` ORed into the rule set of `function`.
  const DbRuleSet* load_with(const std::string& function, uint64_t flags) {
    std::string b = bytes_;
    for (uint64_t at = 96;; at += 8) {
      const uint64_t set = u64_at(b, at);
      if (is_none(set)) break;
      if (std::string(b.data() + u64_at(b, set)) == function) put_u64(b, set + 16, u64_at(b, set + 16) | flags);
    }
    const uint64_t fopen = header_of(b).fopen_set;
    if (function == "fopen") put_u64(b, fopen + 16, u64_at(b, fopen + 16) | flags);
    write_bytes(opts_.path(".rules.v2"), b);
    EXPECT_EQ(ovra_pd_database_init(), 1);
    std::map<std::string, const OvraDbRuleSet*> m;
    g_sets = &m;
    ovra_pd_database_func_foreach(collect);
    return db_checked_set(m.at(function));
  }
  uint64_t word0(const DbRuleSet* set, const std::vector<std::string>& args, const char* script = nullptr) {
    ovra_free_func_params_new();
    for (const std::string& a : args) ovra_add_func_param_new(a.data(), a.size());
    ovra_set_cur_php_fname(script, nullptr, 1);
    uint64_t w = 0;
    const std::string subject = "nothing to see";
    EXPECT_EQ(db_match::match_rules(set, subject.data(), subject.size(), 0, 0, &w), nullptr);
    return w;
  }
  std::string bytes_;
};

TEST_F(FlaggedDatabase, ExcludeListScansSkipShortArguments) {
  const DbRuleSet* set = load_with("eval", kSetExcludeArgsA);
  ASSERT_NE(set, nullptr);
  struct Case {
    std::vector<std::string> args;
    bool matched;
  } cases[] = {
      {{"/srv/uploads/evil.php"}, true},
      {{"abc", "/x/uploads/evil.php"}, true},
      {{"/uploads/evil.php.txt"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    const uint64_t w = word0(set, c.args);
    EXPECT_EQ((w & kSetExcludeArgsA) != 0, c.matched) << c.args.size();
    EXPECT_EQ((w & kSetExcludeArgsB) == 0, c.matched) << c.args.size();
  }
  ovra_pd_database_deinit();
  // An argument of 4 bytes is never scanned, even when the list would match it.
  db_ = compile_yaml(generated_rules_yaml(GenOptions{}), {"p"});
  bytes_ = db_.bytes;
  set = load_with("eval", kSetExcludeArgsA);
  EXPECT_EQ(word0(set, {"a/pp"}) & kSetExcludeArgsA, 0u);
  EXPECT_NE(word0(set, {"a/ppp"}) & kSetExcludeArgsA, 0u);
  ovra_pd_database_deinit();
}

TEST_F(FlaggedDatabase, ScriptPathAgainstTheExcludeList) {
  const DbRuleSet* set = load_with("eval", kSetExcludeScript);
  EXPECT_EQ(word0(set, {}, "/srv/uploads/evil.php") & kSetExcludeScript, 0u);
  EXPECT_NE(word0(set, {}, "/srv/uploads/good.php") & kSetExcludeScript, 0u);
  ovra_pd_database_deinit();
}

TEST_F(FlaggedDatabase, FileOpenModeTest) {
  const DbRuleSet* set = load_with("fopen", kSetFopenMode);
  struct Case {
    const char* mode;
    bool cleared;
  } cases[] = {{"r", true}, {"rb", true}, {"rb+", false}, {"w", false}, {"r+", false}, {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ((word0(set, {"/tmp/f", c.mode}) & kSetFopenMode) == 0, c.cleared) << c.mode;
  }
  EXPECT_NE(word0(set, {"/tmp/f"}) & kSetFopenMode, 0u);  // one argument: no mode
  ovra_pd_database_deinit();
  // The same flag on another rule set is not the file-open test.
  set = load_with("eval", kSetFopenMode);
  EXPECT_NE(word0(set, {"/tmp/f", "r"}) & kSetFopenMode, 0u);
  ovra_pd_database_deinit();
}

TEST_F(FlaggedDatabase, ArgumentsRequiredAndInfo) {
  const DbRuleSet* set = load_with("eval", kSetScanArg1);
  const auto* host = reinterpret_cast<const OvraDbRuleSet*>(set);
  EXPECT_EQ(ovra_pd_database_is_args_requirde(host), 1);
  char info[3];
  ovra_pd_database_make_info(host, info);
  EXPECT_EQ(info[0], 'c');
  EXPECT_EQ(info[1], 'd');
  EXPECT_EQ(info[2], 0x40);
  ovra_pd_database_deinit();
}

TEST_F(DatabaseMatch, LogVerdictAndRequestStart) {
  GenOptions o;
  o.rules = 5;
  install(generated_rules_yaml(o));
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  const auto sets = rule_sets();
  std::string subject = "no rule here";
  CheckResult r;
  ovra_free_func_params_new();
  ovra_pd_database_check(&r, sets.at("eval"), subject.data(), subject.size(), 1, 0, 0);
  EXPECT_EQ(verdict(r), (Verdict{1, OVRA_RECOGNIZER_LOG, 0, 0, 0, "", "Log recognizer"}));
  ovra_pd_database_check(&r, nullptr, subject.data(), subject.size(), 0, 0, 0);
  EXPECT_EQ(r.detected, 0u);
  // Request start: handled by the database even when nothing is found.
  std::memset(&r, 0, sizeof r);
  EXPECT_EQ(ovra_pd_database_check_rinit(&r, 0, 0, "", 0), 1);
  EXPECT_EQ(r.detected, 0u);
  ovra_check_chain_rinit(&r, 1, 0, 0, "/var/www/site/index.php");
  EXPECT_EQ(r.recognizer, static_cast<uint32_t>(OVRA_RECOGNIZER_LOG));
  // The timings are booked under 400 + the function letter and 301.
  ovra_counter_saver_set_active(1, 1);
  ovra_counter_saver_reset();
  ovra_pd_database_check(&r, sets.at("eval"), subject.data(), subject.size(), 0, 0, 0);
  ovra_pd_database_check_rinit(&r, 0, 0, "", 0);
  std::vector<uint32_t> ids;
  int cursor = 0;
  while (const CounterEntry* e = ovra_counter_saver_iterate(&cursor)) ids.push_back(e->id);
  ovra_counter_saver_set_active(0, 0);
  EXPECT_EQ(ids, (std::vector<uint32_t>{400 + 'c'}));  // no request-start rule set: nothing timed
  ovra_free_global_copy();
  EXPECT_EQ(ovra_pd_database_check_rinit(&r, 0, 0, "", 0), 0);
}

}  // namespace

namespace {

// The example rules without their false-positive rules, and without the rules
// that use a feature a database cannot carry: what remains is carried whole,
// so both modes must agree on every call.
std::string carried_example_rules() {
  std::ifstream in(std::string(EXAMPLE_RULES) + "/rules.yaml");
  std::string line, out, rule;
  bool in_fp = false, in_rules = false;
  auto flush_rule = [&] {
    static const char* const kUnsupported[] = {"check_block", "check_mail", "script_ext", "check_ext", "check_buf",
                                               "file_op_", "danger_files", "target:", "check_fp_list"};
    bool keep = !rule.empty();
    for (const char* k : kUnsupported) keep = keep && rule.find(k) == std::string::npos;
    if (keep) out += rule;
    rule.clear();
  };
  while (std::getline(in, line)) {
    const bool top = !line.empty() && line[0] != ' ' && line[0] != '#';
    if (top) in_fp = line.rfind("fp_rules:", 0) == 0;
    if (in_fp) continue;
    if (top && line.rfind("rules:", 0) == 0) {
      in_rules = true;
      out += line + "\n";
      continue;
    }
    if (!in_rules) {
      out += line + "\n";
      continue;
    }
    if (line.rfind("  - rule:", 0) == 0) flush_rule();
    if (line.rfind("  - rule:", 0) == 0 || !rule.empty()) rule += line + "\n";
  }
  flush_rule();
  return out;
}

// Subjects for the example rules: their own right and wrong samples, cut and
// extended, and with the first byte changed.
std::vector<std::string> example_subjects() {
  std::ifstream in(std::string(EXAMPLE_RULES) + "/rules.yaml");
  std::vector<std::string> s;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"check_right: ", "check_wrong: "}) {
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      std::string v = line.substr(at + std::strlen(key));
      if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
      for (size_t q; (q = v.find("''")) != std::string::npos;) v.erase(q, 1);
      s.push_back(v);
      s.push_back(v.substr(0, v.size() / 2));
      s.push_back(v + " tail");
      s.push_back("x" + v);
    }
  }
  return s;
}

TEST_F(DatabaseMatch, SameVerdictsAsImageModeOnTheExampleRules) {
  const std::string yaml = carried_example_rules();
  install(yaml);
  ASSERT_TRUE(db_.skipped.empty()) << db_.skipped[0].id << ": " << db_.skipped[0].reason;
  ASSERT_GE(db_.rules, 5u);
  std::vector<std::string> functions;
  {
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    for (const auto& [name, set] : rule_sets()) functions.push_back(name);
    ovra_free_global_copy();
  }
  std::vector<Call> calls;
  const std::vector<std::string> subjects = example_subjects();
  Rng rng(5);
  for (const std::string& f : functions) {
    for (const std::string& s : subjects) {
      Call c{f, s, {s}, rng.below(2) ? "/var/www/site/index.php" : "", static_cast<int>(rng.below(2)),
             static_cast<int>(rng.below(7)), static_cast<int>(rng.below(9))};
      calls.push_back(c);
    }
  }
  const std::vector<Verdict> image = run_image(calls);
  const std::vector<Verdict> database = run_database(calls);
  int detected = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(image[i], database[i]) << calls[i].function << " '" << calls[i].subject << "'";
    if (image[i].recognizer == OVRA_RECOGNIZER_COMMON || image[i].recognizer == OVRA_RECOGNIZER_INTERNAL) ++detected;
  }
  EXPECT_GT(detected, 20);
}

// A scan started from inside a match handler (while the process scratch is in
// use) works on a scratch of its own instead of failing.
const char* g_inner_subject;
uint64_t g_inner_db;
int g_inner_rc;
int nested_handler(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags, void* ctx) {
  uint64_t inner[kMaxWords] = {0};
  g_inner_rc = db_match::match_scan(g_inner_db, g_inner_subject, static_cast<uint32_t>(std::strlen(g_inner_subject)),
                                    db_match::match_set_index, inner);
  return db_match::match_set_index(id, from, to, flags, ctx);
}

TEST_F(DatabaseMatch, NestedScanGetsItsOwnScratch) {
  GenOptions o;
  o.rules = 10;
  install(generated_rules_yaml(o));
  ASSERT_EQ(ovra_pd_database_init(), 1);
  const DbRuleSet* set = db_checked_set(ovra_pd_database_ptr(first_set(db_.bytes)));
  ASSERT_NE(set, nullptr);
  g_inner_db = set->subject_db;
  // A subject that the first rule set's database reports: one of its tokens.
  std::string subject;
  for (int i = 0; i < o.rules && subject.empty(); ++i) {
    uint64_t bits[kMaxWords] = {0};
    const std::string s = gen_token(i) + "(";
    db_match::match_scan(set->subject_db, s.data(), static_cast<uint32_t>(s.size()), db_match::match_set_index, bits);
    for (int w = 1; w < kMaxWords; ++w) {
      if (bits[w] != 0) subject = s;
    }
  }
  ASSERT_FALSE(subject.empty());
  g_inner_subject = subject.c_str();
  g_inner_rc = 99;
  uint64_t bits[kMaxWords] = {0};
  EXPECT_EQ(db_match::match_scan(set->subject_db, subject.data(), static_cast<uint32_t>(subject.size()),
                                 nested_handler, bits),
            0);
  EXPECT_EQ(g_inner_rc, 0);  // not HS_SCRATCH_IN_USE
  ovra_pd_database_deinit();
}

}  // namespace

namespace {

// A request-start rule set (the compiler writes none: pointed here at a
// function rule set whose one rule also matches the empty subject) fires
// through ovra_check_chain_rinit, timed under 301, without clearing the record.
TEST_F(DatabaseMatch, RequestStartRuleSetFires) {
  GenOptions none;
  none.rules = 0;
  install(generated_rules_yaml(none) +
          "  - rule:\n      id: 90001\n      description: empty\n      detection: 'r:x*'\n"
          "      level: 1\n      group_id: 1\n      action: LOG\n      funcname: eval\n");
  std::string b = db_.bytes;
  uint64_t eval_set = 0;
  for (uint64_t at = 96; !is_none(u64_at(b, at)); at += 8) {
    if (std::string(b.data() + u64_at(b, u64_at(b, at))) == "eval") eval_set = u64_at(b, at);
  }
  ASSERT_NE(eval_set, 0u);
  put_u64(b, offsetof(DbHeader, rinit_set), eval_set);
  write_bytes(opts_.path(".rules.v2"), b);
  ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  ovra_counter_saver_set_active(1, 1);
  ovra_counter_saver_reset();
  CheckResult r;
  ovra_check_chain_rinit(&r, 0, 0, 0, "/var/www/site/index.php");
  int cursor = 0;
  const CounterEntry* e = ovra_counter_saver_iterate(&cursor);
  ovra_counter_saver_set_active(0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->id, 301u);
  // Id 90001 blocks whatever its action; the level filter applies.
  EXPECT_EQ(verdict(r), (Verdict{1, OVRA_RECOGNIZER_COMMON, 90001, 0, OVRA_BLOCK, "empty", "Common recognizer"}));
  r.reserved = 7;
  EXPECT_EQ(ovra_pd_database_check_rinit(&r, 2, 0, "", 0), 1);
  EXPECT_EQ(r.reserved, 7u);  // not cleared, nothing found at level 2
  EXPECT_EQ(r.rule_id, 90001);
  ovra_free_global_copy();
}

}  // namespace

namespace {

// Suppression entries (the compiler writes none: added here to a copy of the
// "eval" rule set at the end of the file). An entry whose condition holds
// clears its bit and keeps the per-script rules from running; one whose
// condition does not hold changes nothing.
class Suppression : public DatabaseMatch {
 protected:
  void SetUp() override {
    DatabaseMatch::SetUp();
    GenOptions none;
    none.rules = 0;
    install(generated_rules_yaml(none) +
            "  - rule:\n      id: 7\n      description: d\n      detection: 's:tk'\n"
            "      level: 1\n      group_id: 1\n      action: BLOCK\n      funcname: eval\n");
  }
  // Loads the file with one suppression entry (bit, condition bit or -1 for
  // an empty condition) before the rules of "eval".
  void load_with_entry(int32_t bit, int condition_bit) {
    std::string b = db_.bytes;
    const int32_t words = header_of(b).words;
    uint64_t slot = 0;
    for (uint64_t at = 96; !is_none(u64_at(b, at)); at += 8) {
      if (std::string(b.data() + u64_at(b, u64_at(b, at))) == "eval") slot = at;
    }
    ASSERT_NE(slot, 0u);
    const uint64_t set = u64_at(b, slot);
    while (b.size() % 8) b.push_back('\0');
    const uint64_t entry = b.size();
    b.append(reinterpret_cast<const char*>(&bit), 4);
    b.append(4 + 8 * static_cast<size_t>(words), '\0');
    if (condition_bit >= 0) b[entry + 8 + condition_bit / 8] |= static_cast<char>(1 << (condition_bit % 8));
    const uint64_t copy = b.size();
    b.append(b.substr(set, sizeof(DbRuleSet)));
    b.append(reinterpret_cast<const char*>(&entry), 8);
    b.append(8, '\0');
    for (uint64_t at = set + sizeof(DbRuleSet) + 8; !is_none(u64_at(b, at)); at += 8) b.append(b.substr(at, 8));
    b.append(8, '\0');
    put_u64(b, slot, copy);
    write_bytes(opts_.path(".rules.v2"), b);
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    ASSERT_EQ(ovra_get_database_version(), 1);
    set_ = rule_sets().at("eval");
  }
  CheckResult check(const std::string& text) {
    std::string subject = text;
    CheckResult r;
    ovra_free_func_params_new();
    ovra_pd_database_check(&r, set_, subject.data(), subject.size(), 0, 0, 0);
    return r;
  }
  uint64_t word0(const std::string& subject) {
    uint64_t w = 0;
    EXPECT_EQ(db_match::match_rules(db_checked_set(set_), subject.data(), subject.size(), 0, 0, &w), nullptr);
    return w;
  }
  const OvraDbRuleSet* set_ = nullptr;
};

TEST_F(Suppression, AnEntryThatAppliesClearsItsBitAndTheScriptRules) {
  load_with_entry(64, -1);
  EXPECT_EQ(check("tk here").detected, 0u);
  EXPECT_EQ(word0("tk here") & kSetScriptRules, 0u);
  EXPECT_EQ(word0("nothing") & kSetScriptRules, 0u);
}

TEST_F(Suppression, AnEntryWhoseConditionFailsChangesNothing) {
  load_with_entry(64, 127);  // bit 127 is never set
  EXPECT_EQ(check("tk here").rule_id, 7);
  EXPECT_NE(word0("nothing") & kSetScriptRules, 0u);
  ovra_free_global_copy();
  // Conditioned on the rule's own bit: the match itself suppresses it.
  load_with_entry(64, 64);
  EXPECT_EQ(check("tk here").detected, 0u);
  EXPECT_NE(word0("nothing") & kSetScriptRules, 0u);
}

}  // namespace

namespace {

// ---- the judge of one call in both modes ----------------------------------------------

struct Judged {
  int32_t action, unjudged, rule_id;
  uint32_t recognizer, block_mode;
  bool operator==(const Judged&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Judged& j) {
  return o << "{" << ovra_judged_action_name(j.action) << " unjudged " << j.unjudged << " id " << j.rule_id << " rec "
           << j.recognizer << " block " << j.block_mode << "}";
}

// Judges each call as a host does (the subject first, then the other
// arguments); every other call passes the function's rule set the way the
// enumeration handed it out, the others leave it to the look-up.
std::vector<Judged> judge_all(const std::vector<Call>& calls) {
  const auto sets = rule_sets();
  std::vector<Judged> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    std::vector<OvraArg> args = {{c.subject.data(), c.subject.size()}};
    for (size_t a = 1; a < c.args.size(); ++a) args.push_back({c.args[a].data(), c.args[a].size()});
    OvraCall call{};
    call.function = c.function.c_str();
    auto it = sets.find(c.function);
    if (i % 2 == 0 && it != sets.end()) call.rule_set = it->second;
    call.args = args.data();
    call.arg_count = static_cast<uint32_t>(args.size());
    call.flags = c.log_flag != 0 ? OVRA_CALL_LOG : 0;
    // A call without a script: the host clears it before, the judge keeps it.
    if (c.script.empty()) ovra_set_cur_php_fname(nullptr, nullptr, 1);
    call.script = c.script.empty() ? nullptr : c.script.c_str();
    call.min_level = c.min_level;
    call.group_id = c.group_id;
    OvraJudgement j;
    EXPECT_EQ(ovra_judge_call(&call, &j), OVRA_JUDGE_OK);
    out.push_back({j.action, j.unjudged, j.rule_id, j.recognizer, j.block_mode});
  }
  return out;
}

std::vector<Judged> judge_in_image(const std::string& image, const std::vector<Call>& calls) {
  GlobalCopyOptions o{image.c_str(), nullptr};
  EXPECT_EQ(ovra_make_global_copy(&o), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 0);
  std::vector<Judged> out = judge_all(calls);
  ovra_free_global_copy();
  return out;
}

std::vector<Judged> judge_in_database(const std::vector<Call>& calls) {
  EXPECT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 1);
  std::vector<Judged> out = judge_all(calls);
  ovra_free_global_copy();
  return out;
}

// The generated rule sets give several matching rules per call, of every
// action: the strongest of them is the same in both modes.
TEST_F(DatabaseMatch, TheJudgeGivesTheSameActionInBothModes) {
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE(seed);
    GenOptions o;
    o.rules = 80;
    o.seed = seed;
    install(generated_rules_yaml(o));
    ASSERT_TRUE(db_.skipped.empty());
    std::vector<Call> calls = corpus(all_functions(), o.rules, seed, 3000);
    // Subjects that two rules match: two tokens, the second at the end or
    // before a parenthesis.
    Rng rng(seed);
    const std::vector<std::string> functions = all_functions();
    for (int k = 0; k < 2000; ++k) {
      const std::string subject = gen_token(static_cast<int>(rng.below(80))) + "(" +
                                  gen_token(static_cast<int>(rng.below(80))) + (rng.below(2) ? "(" : "");
      calls.push_back({functions[rng.below(static_cast<uint32_t>(functions.size()))], subject, {subject},
                       kScripts[rng.below(static_cast<uint32_t>(kScripts.size()))], 0, 0,
                       static_cast<int>(rng.below(4))});
    }
    const std::vector<Judged> image = judge_in_image(opts_.path("image.rules"), calls);
    const std::vector<Judged> database = judge_in_database(calls);
    // The first matching rule of each call, as the chain reports it.
    std::vector<Call> chain_calls = calls;
    for (Call& c : chain_calls) {
      if (c.args.empty()) c.args.push_back(c.subject);
    }
    const std::vector<Verdict> first = run_image(chain_calls);
    ASSERT_EQ(image.size(), database.size());
    int acted = 0;
    int past_the_first = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      ASSERT_EQ(image[i], database[i]) << "call " << i << ": " << calls[i].function << " '" << calls[i].subject << "'";
      if (image[i].action == OVRA_JUDGED_BLOCK || image[i].action == OVRA_JUDGED_KILL) ++acted;
      if (image[i].unjudged == OVRA_UNJUDGED_NO && image[i].rule_id != first[i].rule_id) ++past_the_first;
    }
    EXPECT_GT(acted, 40);
    // Some calls are decided by a rule after the first one that matched.
    EXPECT_GT(past_the_first, 5);
  }
}

TEST_F(DatabaseMatch, ALogRuleDoesNotHideALaterKillRuleInEitherMode) {
  GenOptions none;
  none.rules = 0;
  install(generated_rules_yaml(none) +
          "  - rule:\n      id: 11\n      description: shown\n      detection: 's:cat '\n"
          "      level: 1\n      group_id: 1\n      action: LOG\n      funcname: system\n"
          "  - rule:\n      id: 12\n      description: shadow\n      detection: 'r:cat\\s+/etc/shadow'\n"
          "      level: 1\n      group_id: 1\n      action: KILL\n      funcname: system\n"
          "  - rule:\n      id: 13\n      description: notes\n      detection: 's:cat notes'\n"
          "      level: 1\n      group_id: 1\n      action: BLOCK\n      funcname: system\n");
  ASSERT_TRUE(db_.skipped.empty());
  const std::vector<Call> calls = {
      {"system", "cat /etc/shadow", {"cat /etc/shadow"}, "", 0, 0, 0},
      {"system", "cat notes.txt", {"cat notes.txt"}, "", 0, 0, 0},
      {"system", "cat other.txt", {"cat other.txt"}, "", 0, 0, 0},
      {"system", "ls", {"ls"}, "", 1, 0, 0},
      {"phpinfo", "cat /etc/shadow", {"cat /etc/shadow"}, "", 0, 0, 0},
      {"mysql_query", "cat /etc/shadow", {"cat /etc/shadow"}, "", 0, 0, 0},
  };
  const std::vector<Judged> want = {
      {OVRA_JUDGED_KILL, OVRA_UNJUDGED_NO, 12, OVRA_RECOGNIZER_COMMON, OVRA_BLOCK_NONE},
      {OVRA_JUDGED_BLOCK, OVRA_UNJUDGED_NO, 13, OVRA_RECOGNIZER_COMMON, OVRA_BLOCK},
      {OVRA_JUDGED_LOG, OVRA_UNJUDGED_NO, 11, OVRA_RECOGNIZER_COMMON, OVRA_BLOCK_NONE},
      {OVRA_JUDGED_LOG, OVRA_UNJUDGED_NO, 0, OVRA_RECOGNIZER_LOG, OVRA_BLOCK_NONE},
      {OVRA_JUDGED_NONE, OVRA_UNJUDGED_NOT_HOOKED, 0, OVRA_RECOGNIZER_NONE, OVRA_BLOCK_NONE},
      {OVRA_JUDGED_NONE, OVRA_UNJUDGED_NOT_HOOKED, 0, OVRA_RECOGNIZER_NONE, OVRA_BLOCK_NONE},
  };
  EXPECT_EQ(judge_in_image(opts_.path("image.rules"), calls), want);
  EXPECT_EQ(judge_in_database(calls), want);
}

}  // namespace
