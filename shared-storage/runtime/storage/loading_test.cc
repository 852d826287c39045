// Tests of the loader: which image pair and which file of it is used, the
// status codes and the state they leave, the slot references and the
// whitelist, release and reload, re-binding of stored expressions, and the
// shared lock around a ".rules" restore (against other processes that hold
// the lock exclusively).
#include "runtime/storage/loading.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fixture.h"
#include "support/options_dir.h"
#include "support/storage_images.h"
#include "runtime/checks/inputs.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/region_root.h"
#include "runtime/identity/settings.h"
#include "runtime/storage/whitelist.h"

namespace {

using namespace test_support;

constexpr time_t kT = 1700000000;

bool nothing_loaded() {
  return ovra_get_global_data() == nullptr && loaded_image() == nullptr &&
         slot_hooked_funcs() == nullptr && slot_black_urls() == nullptr &&
         slot_writeloggers() == nullptr && slot_fp_index() == nullptr &&
         slot_exclude_files() == nullptr && ovra_get_current_db_sig() == 0;
}

// ---- choice of the image pair and of the file within it ------------------------------

enum class Path { kS, kM, kUnchanged };

// Files of a case: the modification time as an offset from kT, or -1 when the
// file is absent. The two pairs carry distinct signatures (S 1, M 2); each dump
// is made from a build of its own pair's rules, and whether the loaded root
// record lies in a dump's mapping tells the dump from its file.
struct PairCase {
  const char* name;
  int s_file, s_dump, m_file, m_dump;
  bool lock;
  int32_t status;
  int64_t sig;  // 0: nothing loaded
  bool from_dump;
  Path path;
};

const PairCase kPairCases[] = {
    {"only M file", -1, -1, 0, -1, true, 0, 2, false, Path::kM},
    {"equal times go to S", 5, -1, 5, -1, true, 0, 1, false, Path::kS},
    {"newer M file", 4, -1, 5, -1, true, 0, 2, false, Path::kM},
    {"newer S file", 6, -1, 5, -1, true, 0, 1, false, Path::kS},
    {"dump as new as its file", 5, 5, -1, -1, true, 0, 1, true, Path::kS},
    {"dump newer than its file", 5, 9, 2, -1, true, 0, 1, true, Path::kS},
    {"dump older than its file", 5, 4, -1, -1, true, 0, 1, false, Path::kS},
    {"M dump current, S older", 3, 9, 5, 5, true, 0, 2, true, Path::kM},
    {"dumps of the other pair unused", 3, 9, 5, 4, true, 0, 2, false, Path::kM},
    {"S dump without S file", -1, 9, 5, -1, true, 0, 2, false, Path::kM},
    {"only dumps", -1, 5, -1, 5, true, 2, 0, false, Path::kUnchanged},
    {"nothing", -1, -1, -1, -1, true, 2, 0, false, Path::kUnchanged},
    {"no lock file, no dump", 5, -1, -1, -1, false, 2, 0, false, Path::kS},
    {"no lock file, stale dump", 5, 4, -1, -1, false, 2, 0, false, Path::kS},
    {"no lock file, current dump", 5, 5, -1, -1, false, 0, 1, true, Path::kS},
};

TEST(LoadingPairChoice, Table) {
  for (const PairCase& c : kPairCases) {
    SCOPED_TRACE(c.name);
    OptionsDir dir;
    const std::string s_file = opts_path::sig_rules();
    const std::string m_file = opts_path::main_rules();
    const std::string s_dump = opts_path::sig_rules_dump();
    const std::string m_dump = opts_path::main_rules_dump();
    // Every .rules file first: making one allocates large blocks, which could
    // take the address range that a dump made earlier records.
    if (c.s_file >= 0) write_global_image(s_file, small_image(1));
    if (c.m_file >= 0) write_global_image(m_file, small_image(2));
    if (c.s_dump >= 0) write_global_image(dir.path("src3.rules"), small_image(1));
    if (c.m_dump >= 0) write_global_image(dir.path("src4.rules"), small_image(2));
    if (c.s_dump >= 0) write_dump(dir.path("src3.rules"), s_dump);
    if (c.m_dump >= 0) write_dump(dir.path("src4.rules"), m_dump);
    const std::pair<const std::string*, int> times[] = {
        {&s_file, c.s_file}, {&s_dump, c.s_dump}, {&m_file, c.m_file}, {&m_dump, c.m_dump}};
    for (const auto& [p, t] : times) {
      if (t >= 0) set_mtime(*p, kT + t);
    }
    if (c.lock) dir.make_lock_file();

    const std::string path_before = ovra_get_current_db_path();
    const int32_t status = ovra_make_global_copy(nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ovra_get_database_version(), 0);
    const std::string want_path =
        c.path == Path::kS ? s_file : c.path == Path::kM ? m_file : path_before;
    EXPECT_EQ(ovra_get_current_db_path(), want_path);
    if (c.sig == 0) {
      EXPECT_TRUE(nothing_loaded());
      continue;
    }
    ASSERT_NE(ovra_get_global_data(), nullptr);
    EXPECT_EQ(root_mismatch(ovra_get_global_data(), small_image(c.sig)), "");
    // A dump is used in place: the root record lies in its mapping.
    const std::string& dump = c.path == Path::kS ? s_dump : m_dump;
    const bool in_dump = file_exists(dump) && inside_dump_image(ovra_get_global_data(), read_dump_header(dump));
    EXPECT_EQ(in_dump, c.from_dump);
    ovra_free_global_copy();
    EXPECT_TRUE(nothing_loaded());
  }
}

// A dump is used only with the ".rules" file it was made from: a newer dump
// of another build (other rules, or the same rules with another signature)
// gives way to the file; one that cannot be compared with an unreadable file
// still serves.
TEST(LoadingPairChoice, DumpOfAnotherBuildIsNotUsed) {
  struct Case {
    const char* name;
    ImageContent dump_source;
    bool file_readable;
    int32_t status;
    int64_t sig;
    bool from_dump;
  };
  ImageContent other_rules = small_image(2);
  other_rules.hooked.push_back({"assert", "c00"});
  ImageContent other_sig = small_image(2);
  other_sig.signs = 9;
  const Case cases[] = {
      {"the same build", small_image(2), true, 0, 2, true},
      {"other rules", other_rules, true, 0, 2, false},
      {"the same rules, another signature", other_sig, true, 0, 2, false},
      {"file truncated, dump of another build", other_sig, false, 0, 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsDir dir;
    dir.make_lock_file();
    const std::string file = opts_path::main_rules();
    const std::string dump = opts_path::main_rules_dump();
    write_global_image(file, small_image(2));
    write_global_image(dir.path("src.rules"), c.dump_source);
    write_dump(dir.path("src.rules"), dump);
    if (!c.file_readable) {
      const std::string bytes = read_text(file);
      write_text(file, bytes.substr(0, 10));
    }
    set_mtime(file, kT);
    set_mtime(dump, kT + 1);
    EXPECT_EQ(ovra_make_global_copy(nullptr), c.status);
    ASSERT_NE(ovra_get_global_data(), nullptr);
    EXPECT_EQ(ovra_get_current_db_sig(), c.sig);
    EXPECT_EQ(inside_dump_image(ovra_get_global_data(), read_dump_header(dump)), c.from_dump);
  }
}

// A chosen file that cannot be restored, or a dump that cannot be mapped at
// its address, are no image; a broken dump falls back to its file.
TEST(LoadingPairChoice, BrokenFiles) {
  struct Case {
    const char* name;
    bool corrupt_file;
    bool corrupt_dump;
    int32_t status;
    int64_t sig;
  };
  const Case cases[] = {
      {"corrupt .rules, no dump", true, false, 2, 0},
      {"corrupt dump, sound .rules", false, true, 0, 2},
      {"both corrupt", true, true, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsDir dir;
    dir.make_lock_file();
    const std::string file = opts_path::main_rules();
    const std::string dump = opts_path::main_rules_dump();
    write_global_image(file, small_image(2));
    if (c.corrupt_dump) {
      write_dump(file, dump);
      // Mapping address 0 marks a corrupt dump.
      std::fstream f(dump, std::ios::in | std::ios::out | std::ios::binary);
      const uint64_t zero = 0;
      f.seekp(8);
      f.write(reinterpret_cast<const char*>(&zero), 8);
    }
    if (c.corrupt_file) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(-1, std::ios::end);
      char last = 0;
      f.read(&last, 1);
      last = static_cast<char>(last ^ 0x40);
      f.seekp(-1, std::ios::end);
      f.write(&last, 1);
    }
    EXPECT_EQ(ovra_make_global_copy(nullptr), c.status);
    if (c.sig == 0) {
      EXPECT_TRUE(nothing_loaded());
    } else {
      EXPECT_EQ(root_mismatch(ovra_get_global_data(), small_image(c.sig)), "");
    }
  }
}

// ---- rules_path and the status codes ---------------------------------------------------------

TEST(LoadingStatus, RulesPath) {
  struct Case {
    const char* name;
    const char* file;  // under the options directory
    bool lock;
    int32_t status;
    int64_t sig;
  };
  const Case cases[] = {
      {"exactly this file, the installed pairs ignored", "mine.rules", true, 0, 5},
      {"lock file missing", "mine.rules", false, 1, 0},
      {"missing file", "absent.rules", true, 2, 0},
      {"image without root record", "rootless.rules", true, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsDir dir;
    write_global_image(opts_path::sig_rules(), small_image(1));
    write_global_image(opts_path::main_rules(), small_image(2));
    write_global_image(dir.path("mine.rules"), small_image(5));
    write_rootless_image(dir.path("rootless.rules"));
    if (c.lock) dir.make_lock_file();
    const std::string path = dir.path(c.file);
    GlobalCopyOptions options{path.c_str(), "tenant-7"};
    ovra_set_database_version(1);
    const std::string path_before = ovra_get_current_db_path();

    EXPECT_EQ(ovra_make_global_copy(&options), c.status);
    EXPECT_STREQ(ovra_get_cur_tenant(), "tenant-7");  // whatever the status
    EXPECT_EQ(ovra_get_database_version(), 0);
    EXPECT_EQ(ovra_get_current_db_path(), path_before);
    if (c.sig == 0) {
      EXPECT_TRUE(nothing_loaded());
    } else {
      EXPECT_EQ(root_mismatch(ovra_get_global_data(), small_image(c.sig)), "");
    }
  }
}

TEST(LoadingStatus, RootlessImageLeavesNothingLoaded) {
  OptionsDir dir;
  dir.make_lock_file();
  write_rootless_image(opts_path::main_rules());
  write_dump(opts_path::main_rules(), opts_path::main_rules_dump());
  const MmapDumpHeader h = read_dump_header(opts_path::main_rules_dump());
  EXPECT_EQ(ovra_make_global_copy(nullptr), 3);
  EXPECT_TRUE(nothing_loaded());
  // The mapping was given back.
  errno = 0;
  EXPECT_EQ(::msync(reinterpret_cast<void*>(h.mapping_address), 4096, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(LoadingStatus, EmptyStateIsHarmless) {
  OptionsDir dir;
  EXPECT_EQ(ovra_get_current_db_sig(), 0);
  ovra_free_global_copy();
  ovra_free_global_copy();
  EXPECT_TRUE(nothing_loaded());
  EXPECT_EQ(ovra_get_script_rules("/srv/a.php", "token", 0), nullptr);
}

TEST(LoadingStatus, DatabaseVersionIsStored) {
  ovra_set_database_version(1);
  EXPECT_EQ(ovra_get_database_version(), 1);
  ovra_set_database_version(0);
  EXPECT_EQ(ovra_get_database_version(), 0);
}

// ---- what a load publishes -----------------------------------------------------------------

// A version 4 whitelist file: records {key, ids}.
void write_whitelist_v4(const std::string& path,
                        const std::vector<std::pair<std::string, std::vector<uint32_t>>>& recs) {
  std::string bytes;
  const uint32_t version = 4;
  bytes.append(reinterpret_cast<const char*>(&version), 4);
  for (const auto& [key, ids] : recs) {
    const uint16_t len = static_cast<uint16_t>(key.size() + 1);
    bytes.append(reinterpret_cast<const char*>(&len), 2);
    bytes.append(key.c_str(), key.size() + 1);
    bytes.push_back(static_cast<char>(ids.size()));
    for (uint32_t id : ids) bytes.append(reinterpret_cast<const char*>(&id), 4);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LoadingPublish, SlotReferencesWhitelistAndSignature) {
  struct Case {
    const char* name;
    const char* tenant;
    const char* whitelist_file;  // under the options directory
  };
  const Case cases[] = {
      {"tenant whitelist", "site1", "applications/site1_rules_whitelist"},
      {"no tenant: global whitelist", nullptr, "rules_whitelist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionsDir dir;
    dir.make_lock_file();
    write_global_image(opts_path::main_rules(), small_image(7));
    write_whitelist_v4(dir.path(c.whitelist_file), {{"/srv/a.php", {5, 9}}});
    GlobalCopyOptions options{nullptr, c.tenant};
    ASSERT_EQ(ovra_make_global_copy(&options), 0);

    GlobalData* root = ovra_get_global_data();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root, image_root(loaded_image()));
    EXPECT_EQ(slot_hooked_funcs(), &root->hooked_funcs);
    EXPECT_EQ(slot_black_urls(), &root->black_urls);
    EXPECT_EQ(slot_writeloggers(), &root->writeloggers);
    EXPECT_EQ(slot_fp_index(), &root->fp_index);
    EXPECT_EQ(slot_exclude_files(), &root->exclude_files);
    EXPECT_EQ(ovra_get_current_db_sig(), 7);

    EXPECT_EQ(uint32_t{root->rules_whitelist.nnodes}, 1u);
    EXPECT_EQ(wl_root_map(), &root->rules_whitelist);
    ovra_set_cur_php_fname("/srv/a.php", nullptr, 1);
    EXPECT_TRUE(wl_rule_whitelisted(9));
    EXPECT_FALSE(wl_rule_whitelisted(6));

    ovra_free_global_copy();
    EXPECT_TRUE(nothing_loaded());
    EXPECT_EQ(wl_root_map(), nullptr);
    EXPECT_EQ(cur_wl_entry(), nullptr);
    EXPECT_FALSE(wl_rule_whitelisted(9));
    ovra_set_cur_php_fname(nullptr, nullptr, 1);
  }
}

TEST(LoadingPublish, MissingWhitelistDoesNotChangeTheStatus) {
  OptionsDir dir;
  dir.make_lock_file();
  write_global_image(opts_path::main_rules(), small_image(7));
  GlobalCopyOptions options{nullptr, "nobody"};
  ASSERT_EQ(ovra_make_global_copy(&options), 0);
  const StrMap empty{};
  EXPECT_EQ(std::memcmp(&ovra_get_global_data()->rules_whitelist, &empty, sizeof empty), 0);
}

// ---- release and reload ----------------------------------------------------------------------

TEST(LoadingReload, FreeThenMakeGivesTheSameRoot) {
  for (const bool dump : {false, true}) {
    SCOPED_TRACE(dump ? "from the dump" : "from the .rules file");
    OptionsDir dir;
    dir.make_lock_file();
    const ImageContent content = small_image(11);
    write_global_image(opts_path::main_rules(), content);
    if (dump) write_dump(opts_path::main_rules(), opts_path::main_rules_dump());
    write_whitelist_v4(dir.path("rules_whitelist"), {{"/srv/a.php", {5}}});

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(ovra_make_global_copy(nullptr), 0);
      EXPECT_EQ(root_mismatch(ovra_get_global_data(), content), "");
      EXPECT_EQ(uint32_t{ovra_get_global_data()->rules_whitelist.nnodes}, 1u);
      if (dump) {
        EXPECT_TRUE(inside_dump_image(ovra_get_global_data(),
                                      read_dump_header(opts_path::main_rules_dump())));
      }
      ovra_free_global_copy();
      ovra_free_global_copy();
      EXPECT_TRUE(nothing_loaded());
    }
  }
}

// A second load without a release in between releases the first copy: the
// dump maps at its address again, which it could not while still mapped.
TEST(LoadingReload, MakeTwiceReleasesTheFirstCopy) {
  OptionsDir dir;
  dir.make_lock_file();
  write_global_image(opts_path::main_rules(), small_image(12));
  write_dump(opts_path::main_rules(), opts_path::main_rules_dump());
  const MmapDumpHeader h = read_dump_header(opts_path::main_rules_dump());
  ASSERT_EQ(ovra_make_global_copy(nullptr), 0);
  ASSERT_TRUE(inside_dump_image(ovra_get_global_data(), h));
  ASSERT_EQ(ovra_make_global_copy(nullptr), 0);
  EXPECT_TRUE(inside_dump_image(ovra_get_global_data(), h));
  EXPECT_EQ(root_mismatch(ovra_get_global_data(), small_image(12)), "");
}

// ---- re-binding of stored expressions -----------------------------------------------------------

// Every expression of this image is "\d" compiled under tables in which 'x'
// is a digit. A re-bound expression no longer matches "x". The load binds the
// remote-code patterns; every other expression is bound when it first runs.
TEST(LoadingRebind, StoredExpressionsAreBoundToTheBuiltInTablesAtTheirFirstRun) {
  // The probe works: bound to the odd tables, "\d" matches "x".
  const Compiled odd = compile("\\d", x_is_digit_tables(), false);
  ASSERT_GE(exec_stored(odd.code.data(), odd.code.size(), "x"), 1);

  OptionsDir dir;
  dir.make_lock_file();
  ImageContent content;
  content.tables = x_is_digit_tables();
  content.rce = {{"\\d", kRceCompiled}, {"\\d", kRceFailed}};
  RuleContent a;
  a.id = 1;
  a.pattern = "\\d";
  a.sample = "7";
  a.matchers[0] = {kMatchRegex, "\\d"};
  a.matchers[1] = {kMatchRegex, "\\d"};
  a.matchers[2] = {kMatchRegex, "\\d"};
  a.script_ext = {kMatchRegex, "\\d"};
  a.fp = {"\\d", "\\d"};
  RuleContent b;
  b.id = 2;
  b.pattern = "\\d";
  b.sample = "7";
  b.matchers[0] = {kMatchText, "\\d"};  // plain text: its block is not an expression
  content.rules = {a, b};
  content.fp_lists = {{"\\d"}, {}, {"\\d", "\\d"}};
  write_global_image(opts_path::main_rules(), content);
  ASSERT_EQ(ovra_make_global_copy(nullptr), 0);
  const GlobalData* g = ovra_get_global_data();

  struct Probe {
    std::string where;
    const void* code;
    uint64_t size;
    bool rebound;          // bound once the checks have run it
    bool at_load = false;  // bound by the load itself
  };
  std::vector<Probe> probes;
  const RcePattern* p = g->rce_patterns;
  probes.push_back({"rce status 1", p->code, p->code_size, true, true});
  probes.push_back({"rce status -1", p->next->code, p->next->code_size, false});
  const Rule* r = g->rules;
  probes.push_back({"rule", r->code, r->code_size, true});
  probes.push_back({"check_buf", r->check_buf.code, r->check_buf.code_size, true});
  probes.push_back({"file_op_name", r->file_op_name.code, r->file_op_name.code_size, true});
  probes.push_back(
      {"file_op_content", r->file_op_content.code, r->file_op_content.code_size, true});
  probes.push_back({"script_ext", r->script_ext_code, r->script_ext_code_size, true});
  int n = 0;
  for (const Rule* fp = r->fp.lists[0].rule; fp != nullptr; fp = fp->next) {
    probes.push_back({"rule fp " + std::to_string(n++), fp->code, fp->code_size, true});
  }
  const Rule* r2 = r->next;
  probes.push_back({"second rule", r2->code, r2->code_size, true});
  probes.push_back({"plain-text matcher", r2->check_buf.code, r2->check_buf.code_size, false});
  for (int32_t i = 0; i < g->fp_index.count; ++i) {
    n = 0;
    for (const Rule* fp = g->fp_index.lists[i].rule; fp != nullptr; fp = fp->next) {
      probes.push_back({"fp_index " + std::to_string(i) + "." + std::to_string(n++), fp->code,
                        fp->code_size, true});
    }
  }
  EXPECT_EQ(probes.size(), 14u);
  for (const Probe& pr : probes) {
    SCOPED_TRACE(pr.where);
    // After the load only the remote-code pattern is bound; the loader does
    // not visit the rules.
    EXPECT_EQ(exec_stored(pr.code, pr.size, "x") >= 1, !pr.at_load);
    // The first run through the checks binds the rules' expressions; the two
    // blocks that are never run as expressions stay as stored.
    if (pr.rebound && !pr.at_load) {
      EXPECT_TRUE(checks::expr_hit({pr.code, pr.size, nullptr, 0, nullptr, 0}, "7", 1, false));
    }
    EXPECT_GE(exec_stored(pr.code, pr.size, "7"), 1);
    if (pr.rebound) {
      EXPECT_EQ(exec_stored(pr.code, pr.size, "x"), PCRE_ERROR_NOMATCH);
    } else {
      EXPECT_GE(exec_stored(pr.code, pr.size, "x"), 1);
    }
  }
}

// ---- the shared lock --------------------------------------------------------------------------------

// Takes a POSIX record lock on the whole file (blocking unless `wait` is off).
int lock_whole(int fd, short type, bool wait) {
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  return ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &lk);
}

int wait_child(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// While another process holds the lock exclusively and rewrites the ".rules"
// file in place, a load waits for it and then reads the new file whole.
TEST(LoadingLock, RestoreWaitsForAnExclusiveHolder) {
  for (const bool with_rules_path : {false, true}) {
    SCOPED_TRACE(with_rules_path ? "rules_path" : "automatic choice");
    OptionsDir dir;
    dir.make_lock_file();
    const std::string file = opts_path::main_rules();
    write_global_image(file, small_image(21));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(opts_path::lock_file(), O_RDWR | O_CLOEXEC);
      if (fd < 0 || lock_whole(fd, F_WRLCK, true) != 0) ::_exit(2);
      if (::write(ready[1], "L", 1) != 1) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      write_global_image(file, small_image(22));
      ::_exit(0);  // releases the lock
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto t0 = std::chrono::steady_clock::now();
    GlobalCopyOptions options{file.c_str(), nullptr};
    const int32_t status = ovra_make_global_copy(with_rules_path ? &options : nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(status, 0);
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_EQ(root_mismatch(ovra_get_global_data(), small_image(22)), "");

    // The loader let go of its shared lock: another process gets it exclusively.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
      const int fd = ::open(opts_path::lock_file(), O_RDWR | O_CLOEXEC);
      ::_exit(fd >= 0 && lock_whole(fd, F_WRLCK, false) == 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_child(probe), 0);
  }
}

// Returns true once /proc/locks shows process `pid` blocked on a lock.
bool blocked_on_a_lock(pid_t pid) {
  std::ifstream in("/proc/locks");
  std::string line;
  const std::string id = " " + std::to_string(pid) + " ";
  while (std::getline(in, line)) {
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
}

// A lock that cannot be granted (the kernel refuses a wait that would
// deadlock) gives 4 with rules_path and no image with the automatic choice.
TEST(LoadingLock, RefusedLock) {
  OptionsDir dir;
  dir.make_lock_file();
  write_global_image(opts_path::main_rules(), small_image(2));
  const std::string other = dir.path("other.lock");
  const int other_fd = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(other_fd, 0);
  ASSERT_EQ(lock_whole(other_fd, F_WRLCK, false), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Holds the loader's lock, then waits for the lock the test holds.
    const int fd = ::open(opts_path::lock_file(), O_RDWR | O_CLOEXEC);
    const int ofd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ofd < 0 || lock_whole(fd, F_WRLCK, true) != 0) ::_exit(2);
    if (::write(ready[1], "L", 1) != 1) ::_exit(3);
    ::_exit(lock_whole(ofd, F_WRLCK, true) == 0 ? 0 : 4);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  bool blocked = false;
  for (int i = 0; i < 500 && !(blocked = blocked_on_a_lock(pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (blocked) {
    const std::string file = opts_path::main_rules();
    GlobalCopyOptions options{file.c_str(), nullptr};
    EXPECT_EQ(ovra_make_global_copy(&options), 4);
    EXPECT_TRUE(nothing_loaded());
    EXPECT_EQ(ovra_make_global_copy(nullptr), 2);
    EXPECT_TRUE(nothing_loaded());
  }
  ::close(other_fd);  // lets the child go
  EXPECT_EQ(wait_child(pid), 0);
  if (!blocked) GTEST_SKIP() << "/proc/locks does not show blocked locks here";
}

}  // namespace
