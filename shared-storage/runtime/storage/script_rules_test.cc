// Tests of the per-script rules: where the script list and each rule file are
// loaded from, the cache (including the absent marker), the three memo slots,
// reset and release, on files written the way mksbins writes them.
#include "runtime/storage/script_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/storage/loading.h"
#include "support/fixture.h"
#include "support/options_dir.h"
#include "support/storage_images.h"
#include "runtime/storage/paths.h"

namespace {

using namespace test_support;

std::vector<RuleContent> rules_with_ids(std::vector<int64_t> ids) {
  std::vector<RuleContent> rules;
  for (int64_t id : ids) {
    RuleContent r;
    r.id = id;
    r.pattern = "^r" + std::to_string(id) + "[0-9]+";
    r.sample = "r" + std::to_string(id) + "42";
    rules.push_back(r);
  }
  return rules;
}

std::vector<int64_t> ids_of(const ScriptRuleSet* set) {
  std::vector<int64_t> ids;
  if (set == nullptr) return ids;
  for (const Rule* r = set->first_rule; r != nullptr; r = r->next) ids.push_back(int64_t{r->id});
  return ids;
}

// Distinct caller tokens: only their addresses matter.
char tokens[16];

// The script-rules directory of a fresh options directory, with helpers that
// write what mksbins writes there.
class ScriptRulesTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name) const { return dir_.script_file(name); }
  std::string base(const std::string& script) const { return script_base_name(script); }

  // The script list maps each script to its base name.
  void write_list(const std::string& name, const std::vector<std::string>& scripts) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& s : scripts) entries.emplace_back(s, base(s));
    write_script_list(file(name), entries);
  }
  // The rule file of `script` and, when asked, its dump.
  void write_rules(const std::string& script, std::vector<int64_t> ids, bool plain, bool dump) {
    const std::string path = file(base(script) + ".srule");
    write_rule_file(path, rules_with_ids(ids));
    if (dump) dumps_.write(path, path + "dump");
    if (!plain) remove_file(path);
  }
  void write_list_dump(const std::string& name) {
    dumps_.write(file(name), file("autorules.slistdump"));
  }
  // Frees the address ranges of the dumps written so far, then loads the list.
  void load() {
    dumps_.release();
    ovra_load_script_rules();
  }

  OptionsDir dir_;
  DumpWriter dumps_;
};

// ---- the script list ---------------------------------------------------------------------

// The dump maps only "/srv/a.php", the plain list also "/srv/b.php", so the
// answer for b tells which one was loaded.
TEST_F(ScriptRulesTest, ListSource) {
  enum Kind { kNone, kSound, kCorrupt, kRootless };
  struct Case {
    const char* name;
    Kind dump;
    Kind plain;
    bool a, b;  // which scripts have rules
  };
  const Case cases[] = {
      {"dump first", kSound, kSound, true, false},
      {"only the list", kNone, kSound, true, true},
      {"only the dump", kSound, kNone, true, false},
      {"corrupt dump: the list", kCorrupt, kSound, true, true},
      {"dump without root: the list", kRootless, kSound, true, true},
      {"corrupt list, no dump", kNone, kCorrupt, false, false},
      {"nothing", kNone, kNone, false, false},
  };
  write_rules("/srv/a.php", {1}, true, false);
  write_rules("/srv/b.php", {2}, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_file(file("autorules.slist"));
    remove_file(file("autorules.slistdump"));
    if (c.dump == kSound) {
      write_list("dump-src", {"/srv/a.php"});
      write_list_dump("dump-src");
    } else if (c.dump == kRootless) {
      write_rootless_image(file("dump-src"));
      write_list_dump("dump-src");
    } else if (c.dump == kCorrupt) {
      write_text(file("autorules.slistdump"), std::string(40, 'x'));
    }
    if (c.plain == kSound) {
      write_list("autorules.slist", {"/srv/a.php", "/srv/b.php"});
    } else if (c.plain == kCorrupt) {
      write_text(file("autorules.slist"), std::string(100, 'y'));
    }
    load();
    EXPECT_EQ(script_list_map() != nullptr, c.a || c.b);
    EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[0], 0)),
              c.a ? std::vector<int64_t>{1} : std::vector<int64_t>{});
    EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/b.php", &tokens[1], 0)),
              c.b ? std::vector<int64_t>{2} : std::vector<int64_t>{});
    ovra_free_script_rules();
    EXPECT_EQ(script_list_map(), nullptr);
    EXPECT_EQ(ovra_get_script_rules("/srv/a.php", &tokens[2], 0), nullptr);
  }
}

// ---- one script's rule file --------------------------------------------------------------------

TEST_F(ScriptRulesTest, RuleFileSource) {
  write_rules("/srv/both.php", {11, 12, 13}, true, true);
  write_rules("/srv/plain.php", {21}, true, false);
  write_rules("*", {31}, false, true);
  write_rules("/srv/none.php", {41}, false, false);  // listed, no file at all
  write_rules("/srv/bad-dump.php", {51}, true, false);
  write_text(file(base("/srv/bad-dump.php") + ".sruledump"), std::string(64, 'z'));
  write_rootless_image(file(base("/srv/rootless.php") + ".srule"));
  write_list("autorules.slist", {"/srv/both.php", "/srv/plain.php", "*", "/srv/none.php",
                                 "/srv/bad-dump.php", "/srv/rootless.php"});
  load();
  ASSERT_NE(script_list_map(), nullptr);

  struct Case {
    const char* key;
    std::vector<int64_t> ids;  // empty: none
    bool from_dump;
  };
  const Case cases[] = {
      {"/srv/both.php", {11, 12, 13}, true},  // rules in rules-file order
      {"/srv/plain.php", {21}, false},
      {"*", {31}, true},
      {"/srv/none.php", {}, false},
      {"/srv/bad-dump.php", {51}, false},
      {"/srv/rootless.php", {}, false},
      {"/srv/unlisted.php", {}, false},
  };
  int t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ScriptRuleSet* set = ovra_get_script_rules(c.key, &tokens[t++], 1);
    EXPECT_EQ(ids_of(set), c.ids);
    if (set == nullptr) continue;
    if (c.from_dump) {
      EXPECT_EQ(set->release, &mmapdumpfile_free);
      const MmapDumpHeader h = read_dump_header(file(base(c.key) + ".sruledump"));
      EXPECT_TRUE(inside_dump_image(set->first_rule, h));
    } else {
      EXPECT_EQ(set->release, static_cast<OvraImageRelease>(std::free));
    }
    // Every stored expression of the file is usable.
    for (const Rule* r = set->first_rule; r != nullptr; r = r->next) {
      const std::string sample = "r" + std::to_string(int64_t{r->id}) + "7";
      EXPECT_GE(exec_stored(r->code, r->code_size, sample.c_str()), 1);
    }
  }
}

// A key without rules is remembered as such: its files are not looked at
// again until the cache is reset.
TEST_F(ScriptRulesTest, AbsentIsCachedUntilReset) {
  write_list("autorules.slist", {"/srv/late.php"});
  load();
  EXPECT_EQ(ovra_get_script_rules("/srv/late.php", &tokens[0], 0), nullptr);
  write_rules("/srv/late.php", {7}, true, true);
  EXPECT_EQ(ovra_get_script_rules("/srv/late.php", &tokens[1], 0), nullptr);
  EXPECT_EQ(ovra_get_script_rules("/srv/late.php", &tokens[2], 2), nullptr);
  ovra_free_queue();
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/late.php", &tokens[3], 0)),
            std::vector<int64_t>{7});
}

// After a reset the next lookup of a known key reads its file again; before
// it, the cached rules are answered even for a new token.
TEST_F(ScriptRulesTest, ResetReloadsRuleFiles) {
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "dump" : ".srule");
    write_rules("/srv/a.php", {1, 2}, true, dump);
    write_list("autorules.slist", {"/srv/a.php"});
    load();
    EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[0], 0)),
              (std::vector<int64_t>{1, 2}));
    write_rules("/srv/a.php", {3}, true, dump);
    dumps_.release();
    EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[1], 0)),
              (std::vector<int64_t>{1, 2}));
    ovra_reset_script_rules();
    EXPECT_NE(script_list_map(), nullptr);  // the list stays
    EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[2], 0)),
              std::vector<int64_t>{3});
    ovra_free_script_rules();
  }
}

// ---- the memo slots ------------------------------------------------------------------------------

TEST_F(ScriptRulesTest, MemoAnswersPerSlotWhileTheTokenStays) {
  write_rules("/srv/a.php", {1}, true, false);
  write_rules("/srv/b.php", {2}, true, false);
  write_list("autorules.slist", {"/srv/a.php", "/srv/b.php", "/srv/c.php"});
  load();
  const void* t = &tokens[0];
  // Same token, same slot: the first answer, whatever the key.
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", t, 0)), std::vector<int64_t>{1});
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/b.php", t, 0)), std::vector<int64_t>{1});
  // The slots are independent.
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/b.php", t, 1)), std::vector<int64_t>{2});
  EXPECT_EQ(ovra_get_script_rules("/srv/c.php", t, 2), nullptr);
  EXPECT_EQ(ovra_get_script_rules("/srv/a.php", t, 2), nullptr);  // memo of "absent"
  // A new token looks up again.
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/b.php", &tokens[1], 0)), std::vector<int64_t>{2});
  // A reset forgets the memo too.
  ovra_reset_script_rules();
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[1], 0)), std::vector<int64_t>{1});
}

TEST_F(ScriptRulesTest, InvalidArgumentsAnswerNone) {
  write_rules("/srv/a.php", {1}, true, false);
  write_list("autorules.slist", {"/srv/a.php"});
  load();
  struct Case {
    const char* name;
    const char* key;
    const void* token;
    int slot;
  };
  const Case cases[] = {
      {"slot 3", "/srv/a.php", &tokens[0], 3}, {"slot -1", "/srv/a.php", &tokens[0], -1},
      {"null token", "/srv/a.php", nullptr, 0}, {"null key", nullptr, &tokens[0], 0},
      {"empty key", "", &tokens[0], 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ovra_get_script_rules(c.key, c.token, c.slot), nullptr);
  }
  // None of them used up the memo of slot 0.
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[0], 0)), std::vector<int64_t>{1});
}

// ---- with the global copy -----------------------------------------------------------------------

TEST_F(ScriptRulesTest, LoadedAndReleasedWithTheGlobalCopy) {
  dir_.make_lock_file();
  write_global_image(opts_path::main_rules(), small_image(1));
  write_rules("/srv/a.php", {1}, true, true);
  write_list("autorules.slist", {"/srv/a.php"});
  write_list_dump("autorules.slist");
  dumps_.release();
  ASSERT_EQ(ovra_make_global_copy(nullptr), 0);
  EXPECT_EQ(ids_of(ovra_get_script_rules("/srv/a.php", &tokens[0], 0)), std::vector<int64_t>{1});
  ovra_free_global_copy();
  EXPECT_EQ(script_list_map(), nullptr);
  EXPECT_EQ(ovra_get_script_rules("/srv/a.php", &tokens[1], 0), nullptr);
  // A failed load loads no script list either.
  remove_file(opts_path::main_rules());
  EXPECT_EQ(ovra_make_global_copy(nullptr), 2);
  EXPECT_EQ(script_list_map(), nullptr);
}

// Per-script rules are compiled by the tool like the main image's: their
// stored expressions are re-bound to the built-in tables on load.
TEST_F(ScriptRulesTest, RuleFileExpressionsAreRebound) {
  RuleContent r;
  r.id = 9;
  r.pattern = "\\d";
  r.matchers[0] = {kMatchRegex, "\\d"};
  const std::string path = file(base("/srv/a.php") + ".srule");
  write_rule_file(path, {r}, x_is_digit_tables());
  write_list("autorules.slist", {"/srv/a.php"});
  load();
  const ScriptRuleSet* set = ovra_get_script_rules("/srv/a.php", &tokens[0], 0);
  ASSERT_NE(set, nullptr);
  const Rule* rule = set->first_rule;
  EXPECT_EQ(exec_stored(rule->code, rule->code_size, "x"), PCRE_ERROR_NOMATCH);
  EXPECT_EQ(exec_stored(rule->check_buf.code, rule->check_buf.code_size, "x"), PCRE_ERROR_NOMATCH);
  EXPECT_GE(exec_stored(rule->code, rule->code_size, "4"), 1);
}

// ---- paths ------------------------------------------------------------------------------------------

TEST(ScriptRulesArtifact, FitsOrIsEmpty) {
  OptionsDir dir;
  const std::string want = dir.script_file("autorules.slist");
  struct Case {
    size_t size;
    std::string result;
  };
  const Case cases[] = {
      {4096, want},
      {want.size() + 1, want},
      {want.size(), ""},
      {1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buf(c.size, '#');
    EXPECT_EQ(ovra_script_rules_artifact(buf.data(), buf.size(), "autorules.slist"), buf.data());
    EXPECT_EQ(std::string(buf.data()), c.result);
  }
  char untouched = '#';
  EXPECT_EQ(ovra_script_rules_artifact(&untouched, 0, "x"), &untouched);
  EXPECT_EQ(untouched, '#');
}

}  // namespace
