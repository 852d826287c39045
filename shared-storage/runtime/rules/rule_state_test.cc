// Tests of the rule state: a reload loads the new rules beside the ones in
// force and keeps those whenever any piece of the new set is bad (with the
// file and the reason of the failure), a good update afterwards applies, and
// no kind of file in place of an installed one hangs or crashes a load.
#include "runtime/rules/rule_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/database/database.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/script_rules.h"
#include "support/db_gen.h"
#include "support/db_testing.h"
#include "support/fixture.h"
#include "support/options_dir.h"
#include "support/storage_images.h"

namespace {

using namespace test_support;

constexpr time_t kT = 1700000000;
constexpr const char kScript[] = "/srv/a.php";

ImageContent image_with_sig(int64_t sig) {
  ImageContent c;
  c.signs = sig;
  c.hooked = {{"eval", "c00"}};
  return c;
}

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

void set_args_for_test(const std::vector<std::string>& args) {
  ovra_free_func_params_new();
  for (const std::string& a : args) ASSERT_EQ(ovra_add_func_param_new(a.data(), a.size()), 0);
}

void write_raw(const std::string& path, const std::string& bytes) {
  std::filesystem::remove_all(path);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string read_raw(const std::string& path) { return read_text(path); }

// What can stand in a file's place.
enum class Kind { kFifo, kDirectory, kSymlinkLoop, kDevZero, kEmpty, kTruncated, kBitFlip };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kFifo: return "FIFO";
    case Kind::kDirectory: return "directory";
    case Kind::kSymlinkLoop: return "symlink loop";
    case Kind::kDevZero: return "symlink to /dev/zero";
    case Kind::kEmpty: return "empty";
    case Kind::kTruncated: return "truncated";
    case Kind::kBitFlip: return "one bit flipped";
  }
  return "?";
}

// Puts a file of `kind` at `path`; truncated and flipped are made from the
// file there (or from `model` when there is none). Written under another
// name and renamed in, as a package would.
void replace_with(const std::string& path, Kind kind, const std::string& model = "") {
  std::string content = std::filesystem::is_regular_file(path) ? read_raw(path) : model;
  if (content.empty()) content = std::string(4096, 'x');
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
      break;
    case Kind::kDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      break;
    case Kind::kSymlinkLoop:
      ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0) << path;
      break;
    case Kind::kDevZero:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << path;
      break;
    case Kind::kEmpty:
      write_raw(path + ".new", "");
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
      break;
    case Kind::kTruncated:
      write_raw(path + ".new", content.substr(0, content.size() / 2));
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
      break;
    case Kind::kBitFlip:
      content[content.size() * 2 / 3] ^= 0x10;
      write_raw(path + ".new", content);
      ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
      break;
  }
}

// Stops a test that hangs instead of letting it block the run.
class HangGuard {
 public:
  HangGuard() { ::alarm(20); }
  ~HangGuard() { ::alarm(0); }
};

// An options directory with a good copy in force: the M pair (signature 2, its
// dump current), a script list with the rules 501 for kScript.
class Reload : public ::testing::Test {
 public:
  void SetUp() override { install_good_copy(); }

  // A fresh options directory with the good copy loaded from it.
  void install_good_copy() {
    dir_holder_.reset();
    dir_holder_ = std::make_unique<OptionsDir>();
    OptionsDir& dir_ = *dir_holder_;
    dir_.make_lock_file();
    write_global_image(opts_path::main_rules(), image_with_sig(2));
    set_mtime(opts_path::main_rules(), kT);
    dumps_.write(opts_path::main_rules(), opts_path::main_rules_dump());
    set_mtime(opts_path::main_rules_dump(), kT + 1);
    write_script_list(list_path(), {{kScript, script_base_name(kScript)}});
    dumps_.write(list_path(), list_dump_path());
    write_rule_file(rule_file(), rules_with_ids({501}));
    dumps_.release();
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    ASSERT_TRUE(serving(2));
  }

  OptionsDir& dir() const { return *dir_holder_; }
  std::string list_path() const { return dir().script_file("autorules.slist"); }
  std::string list_dump_path() const { return dir().script_file("autorules.slistdump"); }
  std::string rule_file() const { return dir().script_file(script_base_name(kScript) + ".srule"); }
  std::string script_dir() const {
    std::string d = opts_path::script_rules_dir();
    return d.substr(0, d.size() - 1);  // without the trailing slash
  }

  // The ids of kScript's per-script rules (a fresh token: no memo answers).
  std::vector<int64_t> script_ids() {
    ScriptRuleSet* set = ovra_get_script_rules(kScript, &tokens_[next_token_++ % sizeof tokens_], 0);
    std::vector<int64_t> ids;
    for (const Rule* r = ovra_script_rules_first(set); r != nullptr; r = ovra_rule_next(r)) {
      ids.push_back(ovra_rule_id(r));
    }
    return ids;
  }

  // True when the rules of signature `sig` are whole in force: root record,
  // hooked functions, and kScript's per-script rules.
  ::testing::AssertionResult serving(int64_t sig, std::vector<int64_t> ids = {501}) {
    if (ovra_get_global_data() == nullptr) return ::testing::AssertionFailure() << "no root record";
    if (ovra_get_current_db_sig() != sig) {
      return ::testing::AssertionFailure() << "signature " << ovra_get_current_db_sig();
    }
    if (slot_hooked_funcs() == nullptr) return ::testing::AssertionFailure() << "no hooked functions";
    if (script_ids() != ids) return ::testing::AssertionFailure() << "per-script rules differ";
    return ::testing::AssertionSuccess();
  }

  // Installs a good new M file (signature `sig`), newer than everything.
  void good_update(int64_t sig) {
    write_global_image(opts_path::main_rules() + std::string(".new"), image_with_sig(sig));
    ASSERT_EQ(::rename((opts_path::main_rules() + std::string(".new")).c_str(), opts_path::main_rules()), 0);
    set_mtime(opts_path::main_rules(), kT + 100);
  }

  std::unique_ptr<OptionsDir> dir_holder_;
  DumpWriter dumps_;
  char tokens_[64] = {};
  size_t next_token_ = 0;
};

// ---- each kind of bad update keeps the copy in force ------------------------------------

TEST_F(Reload, BadUpdateKeepsThePreviousRulesAndNamesFileAndReason) {
  struct Case {
    const char* name;
    std::function<void(Reload&)> spoil;
    int32_t reason;
    std::function<std::string(Reload&)> file;
  };
  auto main_rules = [](Reload&) { return std::string(opts_path::main_rules()); };
  // A new ".rules" file newer than the dump, then spoiled.
  auto new_rules = [](Kind k) {
    return [k](Reload&) {
      write_global_image(opts_path::main_rules(), image_with_sig(9));
      replace_with(opts_path::main_rules(), k);
      if (k != Kind::kSymlinkLoop && k != Kind::kDevZero) set_mtime(opts_path::main_rules(), kT + 5);
    };
  };
  const Case cases[] = {
      {"truncated .rules", new_rules(Kind::kTruncated), OVRA_LOAD_DAMAGED, main_rules},
      {"zero-length .rules renamed in", new_rules(Kind::kEmpty), OVRA_LOAD_EMPTY, main_rules},
      {"one bit flipped in .rules", new_rules(Kind::kBitFlip), OVRA_LOAD_DAMAGED, main_rules},
      {"directory in place of .rules", new_rules(Kind::kDirectory), OVRA_LOAD_NOT_REGULAR, main_rules},
      {"FIFO in place of .rules", new_rules(Kind::kFifo), OVRA_LOAD_NOT_REGULAR, main_rules},
      {"symlink loop as .rules", new_rules(Kind::kSymlinkLoop), OVRA_LOAD_NOT_REGULAR, main_rules},
      {"the pair deleted",
       [](Reload&) {
         remove_file(opts_path::main_rules());
         remove_file(opts_path::main_rules_dump());
       },
       OVRA_LOAD_NOT_FOUND, main_rules},
      {"lock file missing beside a bad dump",
       [](Reload&) {
         replace_with(opts_path::main_rules_dump(), Kind::kTruncated);
         set_mtime(opts_path::main_rules_dump(), kT + 6);
         remove_file(opts_path::lock_file());
       },
       OVRA_LOAD_NO_LOCK_FILE, [](Reload&) { return std::string(opts_path::lock_file()); }},
      {"FIFO in place of the whitelist", [](Reload&) { replace_with(opts_path::global_whitelist(), Kind::kFifo); },
       OVRA_LOAD_NOT_REGULAR, [](Reload&) { return std::string(opts_path::global_whitelist()); }},
      {"directory in place of the whitelist",
       [](Reload&) { replace_with(opts_path::global_whitelist(), Kind::kDirectory); }, OVRA_LOAD_NOT_REGULAR,
       [](Reload&) { return std::string(opts_path::global_whitelist()); }},
      {"script-rules directory removed", [](Reload& t) { std::filesystem::remove_all(t.script_dir()); },
       OVRA_LOAD_NOT_FOUND, [](Reload& t) { return t.list_path(); }},
      {"a file in place of the script-rules directory",
       [](Reload& t) {
         std::filesystem::remove_all(t.script_dir());
         write_raw(t.script_dir(), "not a directory");
       },
       OVRA_LOAD_NOT_FOUND, [](Reload& t) { return t.list_path(); }},
      {"script list and its dump truncated",
       [](Reload& t) {
         replace_with(t.list_path(), Kind::kTruncated);
         replace_with(t.list_dump_path(), Kind::kTruncated);
       },
       OVRA_LOAD_DAMAGED, [](Reload& t) { return t.list_path(); }},
      {"script list a FIFO, its dump removed",
       [](Reload& t) {
         replace_with(t.list_path(), Kind::kFifo);
         remove_file(t.list_dump_path());
       },
       OVRA_LOAD_NOT_REGULAR, [](Reload& t) { return t.list_path(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_good_copy();
    c.spoil(*this);
    {
      HangGuard guard;
      EXPECT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_KEPT_PREVIOUS);
    }
    EXPECT_TRUE(serving(2));
    EXPECT_EQ(ovra_load_failure(), c.reason) << ovra_load_reason_text(ovra_load_failure());
    EXPECT_EQ(ovra_load_failure_file(), c.file(*this));
    const std::string state = ovra_load_state();
    EXPECT_EQ(state.rfind("serving the previous rules since ", 0), 0u) << state;
    EXPECT_NE(state.find(c.file(*this) + ": " + ovra_load_reason_text(c.reason)), std::string::npos) << state;
    // The path shown for the rules in force stays the one they came from.
    EXPECT_STREQ(ovra_get_current_db_path(), opts_path::main_rules());
  }
}

TEST_F(Reload, GoodUpdateAfterABadOneApplies) {
  replace_with(opts_path::main_rules(), Kind::kFifo);
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_KEPT_PREVIOUS);
  // A second failure keeps the time of the first.
  const std::string first = ovra_load_state();
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_KEPT_PREVIOUS);
  EXPECT_EQ(first.substr(0, 50), std::string(ovra_load_state()).substr(0, 50));

  good_update(7);
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_TRUE(serving(7));
  EXPECT_EQ(ovra_load_failure(), OVRA_LOAD_OK);
  EXPECT_STREQ(ovra_load_failure_file(), "");
  const std::string state = ovra_load_state();
  EXPECT_EQ(state.rfind("serving the rules loaded at ", 0), 0u) << state;
  EXPECT_NE(state.find(opts_path::main_rules()), std::string::npos) << state;
}

TEST_F(Reload, ScriptListRebuiltAppliesItsNewRules) {
  write_rule_file(dir().script_file("other.srule"), rules_with_ids({777}));
  write_script_list(list_path(), {{kScript, "other"}});
  remove_file(list_dump_path());
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_TRUE(serving(2, {777}));
}

TEST_F(Reload, WithoutACopyInForceIsAFirstLoad) {
  ovra_free_global_copy();
  EXPECT_STREQ(ovra_load_state(), "no rules loaded");
  remove_file(opts_path::main_rules());
  remove_file(opts_path::main_rules_dump());
  EXPECT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_NO_IMAGE);
  EXPECT_EQ(ovra_get_global_data(), nullptr);
  EXPECT_EQ(ovra_load_failure(), OVRA_LOAD_NOT_FOUND);
  const std::string state = ovra_load_state();
  EXPECT_EQ(state, std::string("no rules loaded: ") + opts_path::main_rules() + ": not found");
}

TEST_F(Reload, ExplicitRulesPath) {
  const std::string mine = dir().path("mine.rules");
  write_global_image(mine, image_with_sig(5));
  GlobalCopyOptions options{mine.c_str(), nullptr};
  ASSERT_EQ(ovra_reload_global_copy(&options), OVRA_COPY_OK);
  EXPECT_TRUE(serving(5));
  replace_with(mine, Kind::kTruncated);
  EXPECT_EQ(ovra_reload_global_copy(&options), OVRA_COPY_KEPT_PREVIOUS);
  EXPECT_TRUE(serving(5));
  EXPECT_EQ(ovra_load_failure_file(), mine);
  EXPECT_EQ(ovra_load_failure(), OVRA_LOAD_DAMAGED);
}

// An install within the same second as the file it replaces is newer: the
// times are compared to the nanosecond.
TEST_F(Reload, SameSecondInstallIsSeen) {
  struct timespec times[2];
  times[0].tv_sec = kT + 1;
  times[0].tv_nsec = 500000000;
  times[1] = times[0];
  write_global_image(opts_path::main_rules(), image_with_sig(8));
  ASSERT_EQ(::utimensat(AT_FDCWD, opts_path::main_rules(), times, 0), 0);
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_TRUE(serving(8));
}

// ---- database mode ---------------------------------------------------------------------------

const db_testing::CompiledDb& example_db() {
  static const db_testing::CompiledDb c = [] {
    db_testing::GenOptions o;
    o.rules = 20;
    db_testing::CompiledDb r = db_testing::compile_yaml(db_testing::generated_rules_yaml(o), {"cache.php"});
    if (!r.error.empty()) std::abort();
    return r;
  }();
  return c;
}

TEST_F(Reload, BadDatabaseKeepsTheDatabaseInForce) {
  const std::string v2 = dir().path(".rules.v2");
  db_testing::write_bytes(v2, example_db().bytes);
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  ASSERT_EQ(ovra_get_database_version(), 1);
  const int64_t db_sig = ovra_get_current_db_sig();

  for (Kind k : {Kind::kTruncated, Kind::kEmpty, Kind::kFifo, Kind::kDirectory}) {
    SCOPED_TRACE(kind_name(k));
    replace_with(v2, k, example_db().bytes);
    HangGuard guard;
    EXPECT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_KEPT_PREVIOUS);
    EXPECT_EQ(ovra_get_database_version(), 1);
    EXPECT_EQ(db_mapped(), 1);
    EXPECT_EQ(ovra_get_current_db_sig(), db_sig);
    EXPECT_EQ(ovra_load_failure_file(), v2);
    EXPECT_STREQ(ovra_get_current_db_path(), v2.c_str());
  }
  // The database gone: the image serves again.
  std::filesystem::remove_all(v2);
  ASSERT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 0);
  EXPECT_TRUE(serving(2));
}

// The exclude list installed beside the rules comes in with them, in both
// modes, and the exclude-list precheck applies it to the call's arguments.
TEST_F(Reload, InstalledExcludeListIsLoadedInBothModes) {
  const std::string list = opts_path::exclude_list();
  db_testing::write_bytes(list, example_db().exclude);
  set_args_for_test({"/var/www/wp-content/cache.php"});
  for (bool database : {false, true}) {
    SCOPED_TRACE(database ? "database mode" : "image mode");
    ovra_free_exclude_list();
    // Newer than any content loaded before in this process: read again.
    set_mtime(list, ::time(nullptr) + 100000 + (database ? 1 : 0));
    if (database) db_testing::write_bytes(dir().path(".rules.v2"), example_db().bytes);
    ovra_free_global_copy();
    EXPECT_EQ(ovra_check_exclude_list(), 0) << "nothing loaded yet";
    ASSERT_EQ(ovra_make_global_copy(nullptr), OVRA_COPY_OK);
    EXPECT_EQ(ovra_get_database_version(), database ? 1 : 0);
    EXPECT_EQ(ovra_check_exclude_list(), 1);
  }
  set_args_for_test({"/var/www/index.php"});
  EXPECT_EQ(ovra_check_exclude_list(), 0);
  set_args_for_test({});
  ovra_free_exclude_list();
}

TEST_F(Reload, BadDatabaseBesideTheImageLeavesTheImageServing) {
  const std::string v2 = dir().path(".rules.v2");
  replace_with(v2, Kind::kTruncated, example_db().bytes);
  EXPECT_EQ(ovra_reload_global_copy(nullptr), OVRA_COPY_OK);
  EXPECT_EQ(ovra_get_database_version(), 0);
  EXPECT_NE(ovra_pd_database_status(), OVRA_DB_OK);
  EXPECT_TRUE(serving(2));
}

// ---- every file the loader opens, every kind of file in its place ----------------------------

// From the good copy in force, one installed file is replaced by a file of
// another kind and the rules are reloaded: no hang, no crash, and the rules in
// force stay those of the good copy (a reload may still succeed when the
// spoiled file is a cache the loader passes over, or one that may be absent).
TEST_F(Reload, MutatedFilesNeverDropTheRulesInForce) {
  struct Target {
    const char* name;
    std::function<std::string(Reload&)> path;
    bool per_script_rules_kept;  // false: the script's own rule file itself
  };
  const Target targets[] = {
      {".rules", [](Reload&) { return std::string(opts_path::main_rules()); }, true},
      {".rulesdump", [](Reload&) { return std::string(opts_path::main_rules_dump()); }, true},
      {"S .rules", [](Reload&) { return std::string(opts_path::sig_rules()); }, true},
      {"rules_whitelist", [](Reload&) { return std::string(opts_path::global_whitelist()); }, true},
      {"autorules.slist", [](Reload& t) { return t.list_path(); }, true},
      {"autorules.slistdump", [](Reload& t) { return t.list_dump_path(); }, true},
      {"the script's .srule", [](Reload& t) { return t.rule_file(); }, false},
      {"the script's .sruledump", [](Reload& t) { return t.rule_file() + "dump"; }, true},
      {"pd-combined-compiled", [](Reload&) { return std::string(opts_path::exclude_list()); }, true},
      {".rules.v2", [](Reload&) { return std::string(opts_path::main_database()); }, true},
  };
  const Kind kinds[] = {Kind::kFifo, Kind::kDirectory, Kind::kSymlinkLoop, Kind::kDevZero,
                        Kind::kEmpty, Kind::kTruncated, Kind::kBitFlip};
  for (const Target& target : targets) {
    for (Kind kind : kinds) {
      SCOPED_TRACE(std::string(target.name) + " as " + kind_name(kind));
      install_good_copy();
      replace_with(target.path(*this), kind, kind == Kind::kTruncated ? example_db().bytes : "");
      HangGuard guard;
      const int32_t rc = ovra_reload_global_copy(nullptr);
      EXPECT_TRUE(rc == OVRA_COPY_OK || rc == OVRA_COPY_KEPT_PREVIOUS) << rc;
      EXPECT_EQ(ovra_get_database_version(), 0);
      EXPECT_EQ(ovra_get_current_db_sig(), 2);
      EXPECT_NE(slot_hooked_funcs(), nullptr);
      if (target.per_script_rules_kept) {
        EXPECT_EQ(script_ids(), std::vector<int64_t>{501});
      } else {
        // A rule file spoiled in place is read at its first use: no rules.
        EXPECT_NO_FATAL_FAILURE(script_ids());
      }
      // A first load over the same files neither hangs nor crashes either.
      ovra_free_global_copy();
      const int32_t first = ovra_make_global_copy(nullptr);
      EXPECT_TRUE(first == OVRA_COPY_OK || first == OVRA_COPY_NO_IMAGE) << first;
      EXPECT_NO_FATAL_FAILURE(script_ids());
    }
  }
}

}  // namespace
