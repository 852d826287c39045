// ovra-install-rules against scratch options directories: what a worker
// loads after an install, that a failure anywhere leaves the installed files
// as they were (bad sources, a failing step, a full disk), and that a worker
// loading while installs run back to back never finds rules missing.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hs/hs.h>

#include "runtime/include/ovra.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"
#include "support/fixture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

constexpr long long kSigA = 2024061501;  // the example rules as they are
constexpr long long kSigB = 2024061502;
const char kScriptWithRules[] = "/var/www/site/wp-login.php";

struct ToolRun {
  int status;
  std::string out;  // stdout and stderr
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ToolRun install(const std::vector<std::string>& args, const std::string& env = "") {
  std::string cmd = "env OVRA_MAKE_STORAGE=" + quote(MAKE_STORAGE_BIN) +
                    " OVRA_MAKE_DATABASE=" + quote(MAKE_DATABASE_BIN) + " " + env + " " +
                    quote(INSTALL_RULES_BIN);
  for (const std::string& a : args) cmd += " " + quote(a);
  cmd += " 2>&1";
  ToolRun r{-1, ""};
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Every name under `dir` with its kind and content: two equal snapshots mean
// nothing was added, removed or rewritten.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      s[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      s[rel] = "dir";
    } else {
      s[rel] = read_text(it->path().string());
    }
  }
  return s;
}

// What a worker finds in `opts`: load status, the signature, whether the
// checks are ready and whether the rules of one script are found.
struct Loaded {
  int status = -1;
  long long sig = 0;
  bool ready = false;
  bool script_rules = false;
  int database_version = -1;
  int db_status = -1;
};

Loaded load(const std::string& opts) {
  Loaded l;
  if (!ovra_internal::set_options_dir(opts.c_str())) return l;
  l.status = ovra_make_global_copy(nullptr);
  l.sig = ovra_get_current_db_sig();
  l.ready = ovra_check_chain_ready() != 0;
  l.database_version = ovra_get_database_version();
  l.db_status = ovra_pd_database_status();
  static int token;  // a fresh token per load, so that nothing is answered from memo
  ++token;
  l.script_rules = ovra_get_script_rules(kScriptWithRules, &token, 1) != nullptr;
  ovra_free_global_copy();
  ovra_internal::set_options_dir(nullptr);
  return l;
}

class InstallRules : public test_support::ScratchDirTest {
 protected:
  InstallRules() {
    fs::create_directories(a_);
    fs::create_directories(b_);
    test_support::copy_dir(EXAMPLE_RULES, a_);
    test_support::copy_dir(EXAMPLE_RULES, b_);
    std::string yaml = read_text(b_ + "/rules.yaml");
    const size_t at = yaml.find("signs: 2024061501");
    if (at == std::string::npos) std::abort();
    yaml.replace(at, 17, "signs: 2024061502");
    write_text(b_ + "/rules.yaml", yaml);
  }
  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(opts_)) {
      if (e.path().filename().string().rfind(".ovra-install.", 0) == 0) return true;
    }
    return false;
  }
  const std::string a_ = dir_.string() + "/a";
  const std::string b_ = dir_.string() + "/b";
  const std::string opts_ = dir_.string() + "/opts";
};

TEST_F(InstallRules, InstallsIntoAFreshDirectoryAndReplacesTheSetLaterOn) {
  ToolRun r = install({a_, opts_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[0518] Installed the rule set 2024061501"), std::string::npos) << r.out;
  EXPECT_TRUE(test_support::file_exists(opts_ + "/.ovra-lock"));
  Loaded l = load(opts_);
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.sig, kSigA);
  EXPECT_TRUE(l.ready);
  EXPECT_TRUE(l.script_rules);
  EXPECT_FALSE(staging_left());
  for (const char* f : {"/.rules", "/.rulesdump"}) {
    struct stat st;
    ASSERT_EQ(::stat((opts_ + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }

  // The second install runs within the same second: the dump it installs must
  // still win over the first set's files. A staging directory that a killed
  // install left behind is removed.
  fs::create_directories(opts_ + "/.ovra-install.Ab12Cd/src");
  write_text(opts_ + "/.ovra-install.Ab12Cd/src/rules.yaml", "left over");
  r = install({b_, opts_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[0525]"), std::string::npos) << r.out;
  EXPECT_FALSE(staging_left());
  l = load(opts_);
  EXPECT_EQ(l.sig, kSigB);
  EXPECT_TRUE(l.script_rules);
  EXPECT_STREQ(ovra_get_current_db_path(), (opts_ + "/.rules").c_str());

  // A set without per-script rules leaves none of the earlier set's behind.
  std::string yaml = read_text(a_ + "/rules.yaml");
  for (size_t at; (at = yaml.find("      script: ")) != std::string::npos;) {
    yaml.erase(at, yaml.find('\n', at) + 1 - at);
  }
  write_text(a_ + "/rules.yaml", yaml);
  r = install({a_, opts_});
  ASSERT_EQ(r.status, 0) << r.out;
  l = load(opts_);
  EXPECT_EQ(l.sig, kSigA);
  EXPECT_FALSE(l.script_rules);
  EXPECT_TRUE(fs::is_directory(opts_ + "/phptarvosy.compiled.rules"));
}

// A pair S left newer than the pair an install writes would win the
// loader's choice; the installed pair is made newer than every image file.
TEST_F(InstallRules, TheInstalledPairIsNewerThanEveryEarlierImageFile) {
  ASSERT_EQ(install({a_, opts_}).status, 0);
  const std::string sig_dir = opts_ + "/sigs/PA_RULES_VERSION";
  fs::create_directories(sig_dir);
  fs::copy_file(opts_ + "/.rules", sig_dir + "/.rules");
  fs::copy_file(opts_ + "/.rulesdump", sig_dir + "/.rulesdump");
  const time_t later = ::time(nullptr) + 100;
  test_support::set_mtime(sig_dir + "/.rules", later);
  test_support::set_mtime(sig_dir + "/.rulesdump", later);
  ASSERT_EQ(install({b_, opts_}).status, 0);
  const Loaded l = load(opts_);
  EXPECT_EQ(l.sig, kSigB);
  EXPECT_STREQ(ovra_get_current_db_path(), (opts_ + "/.rules").c_str());
}

TEST_F(InstallRules, ADatabaseIsInstalledOrAnOlderOneMovedOut) {
  if (hs_valid_platform() != HS_SUCCESS) GTEST_SKIP() << "Hyperscan does not run on this machine";
  ToolRun r = install({"--database", a_, opts_});
  ASSERT_EQ(r.status, 0) << r.out;
  Loaded l = load(opts_);
  // make-database's database is bound to the image installed with it: the
  // image serves, narrowed by the database.
  EXPECT_EQ(l.database_version, 0);
  EXPECT_EQ(l.db_status, OVRA_DB_BOUND);
  EXPECT_EQ(l.sig, kSigA);

  // The new image alone: the database of the older set would still be preferred.
  r = install({b_, opts_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[0519]"), std::string::npos) << r.out;
  l = load(opts_);
  EXPECT_EQ(l.database_version, 0);
  EXPECT_EQ(l.db_status, OVRA_DB_NOT_FOUND);
  EXPECT_EQ(l.sig, kSigB);
}

// Each way an install can fail, after a first set was installed: the
// status, the message that says why, and the installed files untouched.
TEST_F(InstallRules, AFailureLeavesTheInstalledRulesAsTheyWere) {
  ASSERT_EQ(install({"--database", a_, opts_}).status, 0);
  const std::string bad = dir_.string() + "/bad";
  fs::create_directories(bad);
  test_support::copy_dir(EXAMPLE_RULES, bad);
  write_text(bad + "/rules.yaml", read_text(bad + "/rules.yaml") + "\n  - rule: [unclosed\n");
  const std::string no_yaml = dir_.string() + "/no-yaml";
  fs::create_directories(no_yaml);
  test_support::copy_dir(EXAMPLE_RULES, no_yaml);
  test_support::remove_file(no_yaml + "/rules.yaml");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string env;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"broken rules.yaml", {bad, opts_}, "", "[0508] make-storage mkbin failed"},
      {"no rules.yaml", {no_yaml, opts_}, "", "[0508] make-storage mkbin failed"},
      {"no source directory", {dir_.string() + "/none", opts_}, "", "[0505]"},
      {"per-script directory refused", {b_, opts_}, "OVRA_TESTING_FAIL_AT=scripts", "[0516]"},
      {".rules refused", {b_, opts_}, "OVRA_TESTING_FAIL_AT=rules", "[0516]"},
      {".rulesdump refused", {b_, opts_}, "OVRA_TESTING_FAIL_AT=rulesdump", "[0516]"},
      {"moving the database out refused", {b_, opts_}, "OVRA_TESTING_FAIL_AT=database", "[0516]"},
      {"database refused", {"--database", b_, opts_}, "OVRA_TESTING_FAIL_AT=database", "[0516]"},
  };
  const auto before = snapshot(opts_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun r = install(c.args, c.env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[0518]"), std::string::npos) << r.out;
    EXPECT_TRUE(snapshot(opts_) == before);
    EXPECT_FALSE(staging_left());
  }
  const Loaded l = load(opts_);
  EXPECT_EQ(l.sig, kSigA);
}

TEST_F(InstallRules, CheckOnlyBuildsAndVerifiesWithoutInstalling) {
  ToolRun r = install({"--check", b_});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[0524] The rule set 2024061502"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(opts_));
  write_text(b_ + "/rules.yaml", "rules:\n  - rule: [\n");
  r = install({"--check", b_});
  EXPECT_EQ(r.status, 1) << r.out;
  r = install({"--bogus", b_});
  EXPECT_EQ(r.status, 64) << r.out;
  r = install({});
  EXPECT_EQ(r.status, 64) << r.out;
}

// A disk that fills up while the new set is built: a small tmpfs in a
// private mount namespace of this test process (root only).
TEST_F(InstallRules, AFullDiskLeavesTheInstalledRulesAsTheyWere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  const std::string disk = dir_.string() + "/disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("ovra-test", disk.c_str(), "tmpfs", 0, "size=1m"), 0);
  const std::string opts = disk + "/opts";
  ASSERT_EQ(install({a_, opts}).status, 0);
  const auto before = snapshot(opts);

  // Free space left for the new set: none, a little (the sources fit, the
  // image does not), and enough for the image but not its dump.
  for (const off_t left : {off_t{0}, off_t{64} << 10, off_t{150} << 10}) {
    SCOPED_TRACE(left);
    const std::string filler = disk + "/filler";
    {
      FILE* f = std::fopen(filler.c_str(), "w");
      ASSERT_NE(f, nullptr);
      static char block[4096];
      while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
      }
      std::fclose(f);
    }
    ASSERT_EQ(::truncate(filler.c_str(), fs::file_size(filler) - left), 0);
    const ToolRun r = install({b_, opts});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("[0518]"), std::string::npos) << r.out;
    EXPECT_TRUE(snapshot(opts) == before);
    test_support::remove_file(filler);
  }
  EXPECT_EQ(load(opts).sig, kSigA);
  ::umount2(disk.c_str(), MNT_DETACH);
}

// A worker process loads the rules again and again while installs of two
// sets alternate: every load finds a whole set, with its per-script rules,
// and a load right after an install finds the set just installed.
TEST_F(InstallRules, WorkersLoadingDuringInstallsNeverFindRulesMissing) {
  ASSERT_EQ(install({a_, opts_}).status, 0);
  const std::string stop = dir_.string() + "/stop";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    long loads = 0, bad = 0;
    struct stat st;
    while (::stat(stop.c_str(), &st) != 0 && ::getppid() != 1) {
      const Loaded l = load(opts_);
      ++loads;
      if (l.status != 0 || !l.ready || !l.script_rules || (l.sig != kSigA && l.sig != kSigB)) {
        ++bad;
        std::fprintf(stderr, "bad load %ld: status %d ready %d script rules %d sig %lld\n", loads,
                     l.status, l.ready, l.script_rules, l.sig);
      }
    }
    std::fprintf(stderr, "reader: %ld loads, %ld bad\n", loads, bad);
    _exit(bad == 0 && loads > 0 ? 0 : 1);
  }
  for (int i = 0; i < 20; ++i) {
    const bool b = i % 2 == 0;
    const ToolRun r = install({b ? b_ : a_, opts_});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(load(opts_).sig, b ? kSigB : kSigA) << "install " << i;
  }
  write_text(stop, "");
  int status = 0;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
