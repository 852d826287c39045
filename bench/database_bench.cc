// Database mode: compile time and file size of generated rule sources at
// 1,000 and 10,000 rules; loading (ovra_pd_database_init: selection, mapping,
// every structural check, hs_database_info, the scratch) and release; the
// private memory each of several worker processes keeps after loading (from
// /proc/PID/smaps_rollup while all of them hold the mapping), against the
// scratch size; ovra_pd_database_check at 1,000 rules for a 1 KiB and a
// 64 KiB subject with three arguments, and ovra_check_chain in image mode on
// the same rules (built by mkbin) and the same calls, in the same run.
#include <hs/hs.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "make-storage/commands.h"
#include "runtime/database/database.h"
#include "runtime/storage/paths.h"
#include "support/db_gen.h"
#include "support/options_dir.h"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

// Rules of the benchmarks: every rule names two of the ten functions, so that
// each function's rule set holds about a fifth of them (a rule set has room
// for 4,032 rules).
std::string sources(int rules) {
  db_testing::GenOptions o;
  o.rules = rules;
  o.funcname_percent = 100;
  o.seed = 42;
  return db_testing::generated_rules_yaml(o);
}

struct Installed {
  OptionsDir dir;
  size_t bytes = 0;
  double compile_seconds = 0;
};

// One options directory per rule count with the compiled database, and (for
// the check comparison) the image of the same sources.
Installed& installed(int rules) {
  static std::map<int, Installed*> all;
  Installed*& slot = all[rules];
  if (slot != nullptr) return *slot;
  slot = new Installed;
  std::string scratch = (fs::temp_directory_path() / "database-bench-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const db_testing::CompiledDb db = db_testing::compile_sources_in(scratch, sources(rules));
  slot->compile_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!db.error.empty()) {
    std::fprintf(stderr, "compile: %s\n", db.error.c_str());
    std::abort();
  }
  slot->bytes = db.bytes.size();
  std::ofstream(slot->dir.path(".rules.v2"), std::ios::binary) << db.bytes;
  if (rules <= 1000) {
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch);
    if (mk_binfile() != 0) std::abort();
    fs::current_path(cwd);
    fs::copy_file(fs::path(scratch) / ".rules", slot->dir.path("image.rules"));
  }
  fs::remove_all(scratch);
  ovra_internal::set_options_dir(slot->dir.path("").c_str());
  slot->dir.make_lock_file();
  return *slot;
}

void use(Installed& in) { ovra_internal::set_options_dir(in.dir.path("").c_str()); }

// Args: {rules}. The compilation runs once, outside the timing loop; its time
// and the file size are the counters.
void BM_Compile(benchmark::State& state) {
  Installed& in = installed(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(in.bytes);
  state.counters["compile_s"] = in.compile_seconds;
  state.counters["file_MB"] = static_cast<double>(in.bytes) / 1e6;
}
BENCHMARK(BM_Compile)->Arg(1000)->Arg(10000)->ArgName("rules")->Iterations(1);

// Args: {rules}.
void BM_LoadAndRelease(benchmark::State& state) {
  Installed& in = installed(static_cast<int>(state.range(0)));
  use(in);
  if (ovra_pd_database_init() != 1) {
    state.SkipWithError("the database did not load");
    return;
  }
  ovra_pd_database_deinit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ovra_pd_database_init());
    ovra_pd_database_deinit();
  }
}
BENCHMARK(BM_LoadAndRelease)->Arg(1000)->Arg(10000)->ArgName("rules")->Unit(benchmark::kMicrosecond);

// A field of /proc/self/smaps_rollup in bytes, read into a static buffer so
// that the reading itself allocates nothing.
long long rollup(const char* key) {
  static char buf[4096];
  const int fd = open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = std::strstr(buf, key);
  return at != nullptr ? std::atoll(at + std::strlen(key)) * 1024 : -1;
}

long long private_bytes() { return rollup("Private_Dirty:") + rollup("Private_Clean:"); }

// Args: {rules}. Four workers load the database and each measures what the
// load added to its private memory while all four hold the mapping.
void BM_WorkerPrivateMemory(benchmark::State& state) {
  constexpr int kWorkers = 4;
  Installed& in = installed(static_cast<int>(state.range(0)));
  use(in);
  // One load and release first, so that the libraries' own first-use set-up
  // is not counted as the load's.
  ovra_pd_database_init();
  ovra_pd_database_deinit();
  for (auto _ : state) {
    int ready[2], go[2], report[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0) std::abort();
    for (int w = 0; w < kWorkers; ++w) {
      if (fork() == 0) {
        const long long before = private_bytes();
        const long long before_clean = rollup("Private_Clean:");
        long long result[3] = {-1, 0, 0};
        if (ovra_pd_database_init() == 1) {
          char c = 'r';
          if (write(ready[1], &c, 1) != 1) _exit(1);
          if (read(go[0], &c, 1) != 1) _exit(1);
          result[0] = private_bytes() - before;
          result[1] = rollup("Shared_Clean:");
          result[2] = rollup("Private_Clean:") - before_clean;
        }
        if (write(report[1], result, sizeof result) != sizeof result) _exit(1);
        _exit(0);
      }
    }
    for (int w = 0; w < kWorkers; ++w) {
      char c;
      if (read(ready[0], &c, 1) != 1) std::abort();
    }
    const char go_all[kWorkers] = {};
    if (write(go[1], go_all, kWorkers) != kWorkers) std::abort();
    long long most = 0, shared = 0, clean = 0;
    for (int w = 0; w < kWorkers; ++w) {
      long long r[3];
      if (read(report[0], r, sizeof r) != sizeof r || r[0] < 0) std::abort();
      if (r[0] > most) {
        most = r[0];
        clean = r[2];
      }
      shared = r[1];
    }
    for (int w = 0; w < kWorkers; ++w) wait(nullptr);
    for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) close(fd);
    // The scratch of this file, for comparison.
    ovra_pd_database_init();
    size_t scratch = 0;
    hs_scratch_t* s = db_take_scratch();
    hs_scratch_size(s, &scratch);
    db_release_scratch(s);
    ovra_pd_database_deinit();
    state.counters["private_kB_max"] = static_cast<double>(most) / 1024;
    state.counters["of_it_clean_kB"] = static_cast<double>(clean) / 1024;
    state.counters["scratch_kB"] = static_cast<double>(scratch) / 1024;
    state.counters["shared_clean_MB"] = static_cast<double>(shared) / 1e6;
    state.counters["file_MB"] = static_cast<double>(in.bytes) / 1e6;
  }
}
BENCHMARK(BM_WorkerPrivateMemory)->Arg(1000)->Arg(10000)->ArgName("rules")->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A subject of `size` bytes of PHP-like text that no rule matches, and three
// arguments.
std::string benign(size_t size) {
  static const char* const kWords[] = {"echo ", "$value", " = ", "array(", "'key'", " => ", "strlen(", ");\n",
                                       "function ", "return ", "if (", "} else {", "foreach ", " as ", "$i++"};
  std::string s;
  db_testing::Rng rng(7);
  while (s.size() < size) s += kWords[rng.below(15)];
  s.resize(size);
  return s;
}

void set_three_args(const std::string& subject) {
  ovra_free_func_params_new();
  ovra_add_func_param_new(subject.data(), subject.size());
  ovra_add_func_param_new("/var/www/site/index.php", 23);
  ovra_add_func_param_new("rb", 2);
}

const OvraDbRuleSet* g_eval;
void find_eval(const char* name, const void*, int, int, const OvraDbRuleSet* set) {
  if (std::string(name) == "eval") g_eval = set;
}

// Args: {subject bytes}, 1,000 rules.
void BM_DatabaseCheck(benchmark::State& state) {
  Installed& in = installed(1000);
  use(in);
  if (ovra_make_global_copy(nullptr) != 0 || ovra_get_database_version() != 1) {
    state.SkipWithError("database mode did not load");
    return;
  }
  g_eval = nullptr;
  ovra_func_foreach(find_eval);
  std::string subject = benign(static_cast<size_t>(state.range(0)));
  set_three_args(subject);
  ovra_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  CheckResult r;
  for (auto _ : state) {
    ovra_pd_database_check(&r, g_eval, subject.data(), subject.size(), 0, 0, 0);
    benchmark::DoNotOptimize(r);
  }
  if (r.detected != 0) state.SkipWithError("the benign subject was detected");
  ovra_free_global_copy();
}
BENCHMARK(BM_DatabaseCheck)->Arg(1024)->Arg(65536)->ArgName("subject")->Unit(benchmark::kMicrosecond);

// The same rules and calls in image mode.
void BM_ImageCheck(benchmark::State& state) {
  Installed& in = installed(1000);
  use(in);
  const std::string image = in.dir.path("image.rules");
  GlobalCopyOptions o{image.c_str(), nullptr};
  if (ovra_make_global_copy(&o) != 0 || ovra_get_database_version() != 0) {
    state.SkipWithError("image mode did not load");
    return;
  }
  std::string subject = benign(static_cast<size_t>(state.range(0)));
  set_three_args(subject);
  ovra_set_cur_php_fname("/var/www/site/index.php", nullptr, 1);
  CheckResult r;
  for (auto _ : state) {
    ovra_check_chain(nullptr, &r, 0, "eval", subject.data(), subject.size(), 0, 0);
    benchmark::DoNotOptimize(r);
  }
  if (r.detected != 0) state.SkipWithError("the benign subject was detected");
  ovra_free_global_copy();
}
BENCHMARK(BM_ImageCheck)->Arg(1024)->Arg(65536)->ArgName("subject")->Unit(benchmark::kMicrosecond);

}  // namespace
