// Cost of the check chain on calls it does not judge, on images built by the
// real build (mk_binfile on generated rules.yaml files, as a package build
// does), loaded as a worker loads them:
//   - per rule: a rule whose function list does not name the called function,
//     a regular-expression detection that fails at the subject's first byte,
//     prefix and first-character detections (1,000 such rules per image; the
//     "per_rule" counter is the chain's time divided by 1,000);
//   - a 200-byte call against 1,000 generated rules spread over 30 functions,
//     no match, and in the same run the plain loop of one anchored pcre_exec
//     per stored expression of those rules;
//   - 64 KiB hostile subjects against the example rules, every hooked function
//     in turn ("worst_call" is the slowest single call seen).
//   - one benign hooked call with the example rules, as the extension made it
//     before and through ovra_judge_call.
// Each chain benchmark runs over the candidate lists (lists:1) and over every
// rule (lists:0).
//   - the 200-byte call against the same 1,000 rules with the database bound
//     to their image (db:1) and without (db:0), and against the example rules;
//   - a worker's load (image dump and bound database) at 1,000 and 10,000
//     generated rules, and the private memory that the bound database adds to
//     each of four workers that hold it, against the Hyperscan scratch.
#include <fcntl.h>
#include <hs/hs.h>
#include <pcre.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "dumper/image.h"
#include "layout/global_data.h"
#include "make-database/bound_compile.h"
#include "make-storage/commands.h"
#include "runtime/checks/hooks.h"
#include "runtime/database/bound_layout.h"
#include "runtime/storage/region_root.h"
#include "runtime/checks/candidates.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/paths.h"
#include "support/options_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::OptionsDir;

const char kHeader[] =
    "preffix:\n"
    "  - a: [system, exec, shell_exec, passthru, popen, proc_open, eval, assert]\n"
    "  - b: [include, include_once, require, require_once]\n"
    "  - c: [fopen, file_put_contents, file_get_contents, unlink, rename, copy, move_uploaded_file]\n"
    "  - d: [mail, fsockopen, stream_socket_client, socket_connect, curl_exec]\n"
    "  - e: [mysqli_query, mysql_query, pg_query, preg_replace, create_function, base64_decode]\n"
    "groups:\n"
    "  - g: [a, b, c, d, e]\n"
    "rules_group:\n"
    "  - group:\n"
    "      group_id: 1\n"
    "      group_name: main\n"
    "      app_name_id: 0\n"
    "      enabled: yes\n"
    "rules:\n";

const char* const kFunctions[] = {
    "system",       "exec",          "shell_exec",        "passthru",    "popen",
    "proc_open",    "eval",          "assert",            "include",     "include_once",
    "require",      "require_once",  "fopen",             "file_put_contents",
    "file_get_contents", "unlink",   "rename",            "copy",        "move_uploaded_file",
    "mail",         "fsockopen",     "stream_socket_client", "socket_connect", "curl_exec",
    "mysqli_query", "mysql_query",   "pg_query",          "preg_replace", "create_function",
    "base64_decode"};
constexpr int kFunctionCount = sizeof kFunctions / sizeof kFunctions[0];

std::string rule_yaml(int id, const std::string& detection, const std::string& funcs) {
  return "  - rule:\n      id: " + std::to_string(id) + "\n      description: Rule " +
         std::to_string(id) + "\n      detection: '" + detection + "'\n      funcname: " + funcs +
         "\n      group_id: 1\n      action: BLOCK\n";
}

// Builds rules.yaml with mk_binfile in a scratch directory, installs the
// image in an options directory and loads it.
class LoadedRules {
 public:
  // `yaml` is the rules.yaml text, or with `from_dir` a directory of sources.
  // With `bound`, the database bound to the image is installed beside it, and
  // with `dump` the image's mmap dump.
  explicit LoadedRules(const std::string& yaml, bool from_dir = false, bool bound = false, bool dump = false) {
    std::string scratch = (fs::temp_directory_path() / "check-bench-XXXXXX").string();
    if (::mkdtemp(scratch.data()) == nullptr) std::abort();
    if (from_dir) {
      fs::copy(yaml, scratch, fs::copy_options::recursive);
    } else {
      std::ofstream(scratch + "/rules.yaml") << yaml;
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch);
    if (mk_binfile() != 0) std::abort();
    if (bound) write_bound(".rules", dir_.path(".rules.v2"));
    if (dump && mk_mmap_dumpfile(".rules", ".rulesdump") != 0) std::abort();
    fs::current_path(cwd);
    fs::copy_file(scratch + "/.rules", dir_.path(".rules"));
    if (dump) fs::copy_file(scratch + "/.rulesdump", dir_.path(".rulesdump"));
    fs::remove_all(scratch);
    if (!ovra_internal::set_options_dir(dir_.path("").c_str())) std::abort();
    dir_.make_lock_file();
  }
  void load() {
    if (!ovra_internal::set_options_dir(dir_.path("").c_str())) std::abort();
    const int32_t rc = ovra_make_global_copy(nullptr);
    if (rc != OVRA_COPY_OK) {
      std::fprintf(stderr, "load: status %d\n", rc);
      std::abort();
    }
  }
  std::string path(const char* name) const { return dir_.path(name); }

  // What make-database writes for the image at `rules`.
  static void write_bound(const char* rules, const std::string& target) {
    unsigned char head[bound_layout::kImageHeaderSize];
    FILE* f = std::fopen(rules, "rb");
    if (f == nullptr || std::fread(head, 1, sizeof head, f) != sizeof head) std::abort();
    std::fclose(f);
    uint64_t length;
    uint32_t crc;
    std::memcpy(&length, head + bound_layout::kImageLengthAt, sizeof length);
    std::memcpy(&crc, head + bound_layout::kImageCrcAt, sizeof crc);
    void* image = brp_restore_dump(rules, kImageKey);
    if (image == nullptr) std::abort();
    const BoundBytes db = write_bound_database(static_cast<const GlobalData*>(image_root(image)), length, crc);
    std::free(image);
    if (!db.error.empty()) std::abort();
    std::ofstream(target, std::ios::binary) << db.bytes;
  }

 private:
  OptionsDir dir_;
};

// A LoadedRules kept for the whole run. The build children that mk_binfile
// forks end with exit(), which runs the destructors of the statics built
// before; so the rules live on the heap and only the process that made them
// removes their directory.
class KeptRules {
 public:
  template <typename... Args>
  explicit KeptRules(Args&&... args) : pid_(::getpid()), rules_(new LoadedRules(std::forward<Args>(args)...)) {}
  ~KeptRules() {
    if (::getpid() == pid_) delete rules_;
  }
  LoadedRules& operator*() const { return *rules_; }

 private:
  pid_t pid_;
  LoadedRules* rules_;
};

// 1,000 rules of one shape, all for "system" unless `funcs` says otherwise.
std::string thousand(const std::string& detection, const std::string& funcs = "system") {
  std::string yaml = kHeader;
  for (int i = 0; i < 1000; ++i) yaml += rule_yaml(1000 + i, detection, funcs);
  return yaml;
}

// `count` rules over the 30 functions: a third scan for a keyword anywhere, a
// third match a call form at the start, a third are literal prefixes.
std::string generated(int count = 1000) {
  std::string yaml = kHeader;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string funcs = std::string(kFunctions[i % kFunctionCount]) + ", " +
                              kFunctions[(i * 7 + 3) % kFunctionCount];
    std::string detection;
    switch (i % 3) {
      case 0:
        detection = "r:[\\s\\S]*?(?:kw" + n + "|tok" + n + ")\\s*\\(";
        break;
      case 1:
        detection = "r:(?:call|run|load)_" + n + "\\s*\\([^)]{0,64}\\)";
        break;
      default:
        detection = "s:prefix-" + n + "-";
        break;
    }
    yaml += rule_yaml(1000 + i, detection, funcs);
  }
  return yaml;
}

std::string subject_200() {
  std::string s =
      "GET /index.php?page=products&category=garden&sort=price_asc&filter[color]=green&"
      "filter[size]=large&session=4f2a9c1e7b3d5a6f8e0c2b4d6a8f0e1c HTTP/1.1 Host: shop.example "
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64)";
  s.resize(200, 'x');
  return s;
}

void run_chain(benchmark::State& state, const char* function, const std::string& text) {
  checks::set_candidate_lists_enabled(state.range(0) != 0);
  std::vector<char> subject(text.begin(), text.end());
  CheckResult r;
  for (auto _ : state) {
    subject[0] = text[0];
    ovra_check_chain(nullptr, &r, 0, function, subject.data(), subject.size(), 0, 0);
    benchmark::DoNotOptimize(r);
  }
  checks::set_candidate_lists_enabled(true);
  if (r.detected != 0) state.SkipWithError("a rule matched");
}

// Per-rule cost of 1,000 rules of one kind that do not match.
void per_rule(benchmark::State& state, LoadedRules& rules, const char* function) {
  rules.load();
  run_chain(state, function, subject_200());
  state.counters["per_rule"] = benchmark::Counter(
      1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  ovra_free_global_copy();
}

void BM_RuleNotNamingTheFunction(benchmark::State& state) {
  static KeptRules rules(thousand("r:[\\s\\S]*?never-here", "exec"));
  per_rule(state, *rules, "system");
}
void BM_RegexFailsAtFirstByte(benchmark::State& state) {
  static KeptRules rules(thousand("r:zq[a-z]+\\d+\\s*\\("));
  per_rule(state, *rules, "system");
}
void BM_PrefixFails(benchmark::State& state) {
  static KeptRules rules(thousand("s:zq-prefix"));
  per_rule(state, *rules, "system");
}
void BM_FirstCharFails(benchmark::State& state) {
  static KeptRules rules(thousand("c:z"));
  per_rule(state, *rules, "system");
}
BENCHMARK(BM_RuleNotNamingTheFunction)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_RegexFailsAtFirstByte)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_PrefixFails)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_FirstCharFails)->Arg(1)->Arg(0)->ArgName("lists");

LoadedRules& generated_rules() {
  static KeptRules rules(generated());
  return *rules;
}

// A 200-byte call of each of the 30 functions in turn, no match.
void BM_GeneratedRules200Bytes(benchmark::State& state) {
  generated_rules().load();
  checks::set_candidate_lists_enabled(state.range(0) != 0);
  const std::string text = subject_200();
  std::vector<char> subject(text.begin(), text.end());
  CheckResult r;
  int f = 0;
  for (auto _ : state) {
    ovra_check_chain(nullptr, &r, 0, kFunctions[f], subject.data(), subject.size(), 0, 0);
    benchmark::DoNotOptimize(r);
    if (r.detected != 0) state.SkipWithError("a rule matched");
    f = (f + 1) % kFunctionCount;
  }
  checks::set_candidate_lists_enabled(true);
  ovra_free_global_copy();
}
BENCHMARK(BM_GeneratedRules200Bytes)->Arg(1)->Arg(0)->ArgName("lists");

// The plain loop: one anchored pcre_exec per stored expression of the same
// rules, with its study data, over the same 200 bytes.
void BM_PlainPcreLoop200Bytes(benchmark::State& state) {
  generated_rules().load();
  struct Expr {
    std::vector<uint64_t> code;  // an aligned copy, made once
    std::vector<uint64_t> study;
    pcre_extra extra;
  };
  std::vector<std::unique_ptr<Expr>> exprs;
  for (const Rule* r = ovra_get_global_data()->rules; r != nullptr; r = r->next) {
    if (r->detection_kind != kDetectionRegex || r->code == nullptr) continue;
    auto e = std::make_unique<Expr>();
    e->code.resize((r->code_size + 7) / 8);
    std::memcpy(e->code.data(), r->code, r->code_size);
    std::memset(&e->extra, 0, sizeof e->extra);
    if (r->study != nullptr) {
      e->study.resize((r->study_size + 7) / 8);
      std::memcpy(e->study.data(), r->study, r->study_size);
      e->extra.flags = PCRE_EXTRA_STUDY_DATA;
      e->extra.study_data = e->study.data();
    }
    exprs.push_back(std::move(e));
  }
  const std::string text = subject_200();
  int ovector[30];
  for (auto _ : state) {
    int hits = 0;
    for (const auto& e : exprs) {
      hits += pcre_exec(reinterpret_cast<const pcre*>(e->code.data()), &e->extra, text.data(),
                        static_cast<int>(text.size()), 0, PCRE_ANCHORED, ovector, 30) >= 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.counters["expressions"] = static_cast<double>(exprs.size());
  ovra_free_global_copy();
}
BENCHMARK(BM_PlainPcreLoop200Bytes);

// The example rules against 64 KiB hostile subjects, every hooked function in
// turn; worst_call is the slowest single call.
void BM_Hostile64KiB(benchmark::State& state) {
  static KeptRules kept(EXAMPLE_RULES, true);
  LoadedRules& rules = *kept;
  rules.load();
  const char* const fills[] = {"../", "a", "(", "%2e%2e/", " ", "\\x41"};
  std::string text;
  while (text.size() < 65536) text += fills[state.range(0)];
  text.resize(65536);
  std::vector<std::string> functions;
  StrMap* hooked = slot_hooked_funcs();
  StrMapIter it = map_iter_();
  for (const char* name; (name = map_next_(hooked, &it)) != nullptr;) functions.emplace_back(name);
  std::vector<char> subject(text.begin(), text.end());
  CheckResult r;
  double worst = 0;
  for (auto _ : state) {
    for (const std::string& f : functions) {
      subject[0] = text[0];
      const auto t0 = std::chrono::steady_clock::now();
      ovra_check_chain(nullptr, &r, 0, f.c_str(), subject.data(), subject.size(), 0, 0);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      worst = std::max(worst, s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["worst_call_us"] = worst * 1e6;
  state.counters["functions"] = static_cast<double>(functions.size());
  ovra_free_global_copy();
}
BENCHMARK(BM_Hostile64KiB)->DenseRange(0, 5)->ArgName("fill")->Unit(benchmark::kMillisecond);

// One benign hooked call with the example rules, the way a host makes it:
// judge:0 the steps the extension made itself (call store, argument tests,
// call trail, the chain stopping at the first match), judge:1 one
// ovra_judge_call (the same steps, walking to the strongest action). The
// calls are those that dominate a WordPress page: trim, str_replace and
// preg_replace on short texts.
void BM_BenignHookedCall(benchmark::State& state) {
  static LoadedRules rules(EXAMPLE_RULES, true);
  rules.load();
  ovra_queue_buffer_init(0);
  const bool judge = state.range(0) != 0;
  struct Call {
    const char* function;
    std::vector<std::string> args;
  };
  const Call calls[] = {
      {"trim", {"  Hello world  "}},
      {"str_replace", {"{title}", "A post title", "<h1>{title}</h1>"}},
      {"preg_replace", {"/\\s+/", " ", "some   text with   spaces"}},
  };
  std::vector<std::vector<OvraArg>> views;
  std::vector<std::string> codes;
  for (const Call& c : calls) {
    std::vector<OvraArg> v;
    for (const std::string& a : c.args) v.push_back({a.data(), a.size()});
    views.push_back(v);
    char code[4] = {};
    if (ovra_is_function_hooked(c.function, code) == nullptr) std::abort();
    codes.emplace_back(code, 3);
  }
  const char* script = "/var/www/site/wp-includes/formatting.php";
  ovra_set_cur_php_fname(script, nullptr, 1);
  char subject[256];
  for (auto _ : state) {
    for (size_t i = 0; i < std::size(calls); ++i) {
      if (judge) {
        OvraCall call{};
        call.function = calls[i].function;
        call.hook_code = codes[i].c_str();
        call.args = views[i].data();
        call.arg_count = static_cast<uint32_t>(views[i].size());
        call.script = script;
        OvraJudgement j;
        ovra_judge_call(&call, &j);
        benchmark::DoNotOptimize(j);
      } else {
        ovra_set_cur_php_fname(script, nullptr, 0);
        ovra_free_func_params_new();
        for (const OvraArg& a : views[i]) ovra_add_func_param_new(a.data, a.length);
        char mark = codes[i][0];
        ovra_param_check(&mark, nullptr, ovra_get_params_flags(codes[i].c_str()));
        ovra_queue_buffer_add(mark);
        const OvraArg& first = views[i][0];
        std::memcpy(subject, first.data, first.length);
        subject[first.length] = '\0';
        CheckResult r;
        ovra_check_chain(nullptr, &r, 0, calls[i].function, subject, first.length, 0, 0);
        int action = r.detected == 1 ? ovra_rule_action(r.rule_id) : -1;
        benchmark::DoNotOptimize(action);
      }
    }
  }
  state.counters["per_call"] = benchmark::Counter(static_cast<double>(state.iterations() * std::size(calls)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  ovra_free_global_copy();
}
BENCHMARK(BM_BenignHookedCall)->Arg(0)->Arg(1)->ArgName("judge");

// file_put_contents of a PHP file in uploads with the example rules, the
// content state.range(0) bytes of padding then "<?php": one ovra_judge_call
// each, the content judged whole. bytes_per_second stays flat from 1 KiB to
// 16 MiB when the cost is linear in the content's length.
void BM_JudgeLongWriteContent(benchmark::State& state) {
  static LoadedRules rules(EXAMPLE_RULES, true);
  rules.load();
  const std::string path = "/var/www/site/wp-content/uploads/2024/x.php";
  const std::string content = std::string(static_cast<size_t>(state.range(0)), ' ') + "<?php echo 1;";
  const OvraArg args[2] = {{path.data(), path.size()}, {content.data(), content.size()}};
  OvraCall call{};
  call.function = "file_put_contents";
  call.args = args;
  call.arg_count = 2;
  call.script = "/var/www/site/wp-admin/x.php";
  int32_t action = OVRA_JUDGED_NONE;
  for (auto _ : state) {
    OvraJudgement j;
    ovra_judge_call(&call, &j);
    action = j.action;
    benchmark::DoNotOptimize(j);
  }
  if (action != OVRA_JUDGED_BLOCK) state.SkipWithError("the padded content was not blocked");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
  ovra_set_cur_php_fname(nullptr, nullptr, 1);
  ovra_free_global_copy();
}
BENCHMARK(BM_JudgeLongWriteContent)->RangeMultiplier(16)->Range(1 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// ---- the database bound to the image ---------------------------------------------------------

LoadedRules& generated_bound() {
  static KeptRules rules(generated(), false, true);
  return *rules;
}

// The 200-byte call of each of the 30 functions in turn, no match, with the
// bound database (db:1) and without it (db:0).
void BM_GeneratedRules200BytesBound(benchmark::State& state) {
  LoadedRules& rules = state.range(0) != 0 ? generated_bound() : generated_rules();
  rules.load();
  if ((ovra_pd_database_status() == OVRA_DB_BOUND) != (state.range(0) != 0)) {
    state.SkipWithError("the bound database is not in the state wanted");
  }
  const std::string text = subject_200();
  std::vector<char> subject(text.begin(), text.end());
  CheckResult r;
  int f = 0;
  for (auto _ : state) {
    ovra_check_chain(nullptr, &r, 0, kFunctions[f], subject.data(), subject.size(), 0, 0);
    benchmark::DoNotOptimize(r);
    if (r.detected != 0) state.SkipWithError("a rule matched");
    f = (f + 1) % kFunctionCount;
  }
  ovra_free_global_copy();
}
BENCHMARK(BM_GeneratedRules200BytesBound)->Arg(1)->Arg(0)->ArgName("db")->Repetitions(5)->ReportAggregatesOnly(true);

// The example rules, a benign 200-byte call of every hooked function in turn.
void BM_ExampleRules200BytesBound(benchmark::State& state) {
  static KeptRules with(EXAMPLE_RULES, true, true);
  static KeptRules without(EXAMPLE_RULES, true, false);
  LoadedRules& rules = state.range(0) != 0 ? *with : *without;
  rules.load();
  std::vector<std::string> functions;
  StrMap* hooked = slot_hooked_funcs();
  StrMapIter it = map_iter_();
  for (const char* name; (name = map_next_(hooked, &it)) != nullptr;) functions.emplace_back(name);
  const std::string text = subject_200();
  std::vector<char> subject(text.begin(), text.end());
  CheckResult r;
  size_t f = 0;
  for (auto _ : state) {
    subject[0] = text[0];
    ovra_check_chain(nullptr, &r, 0, functions[f].c_str(), subject.data(), subject.size(), 0, 0);
    benchmark::DoNotOptimize(r);
    f = (f + 1) % functions.size();
  }
  ovra_free_global_copy();
}
BENCHMARK(BM_ExampleRules200BytesBound)->Arg(1)->Arg(0)->ArgName("db");

LoadedRules& dumped(int rules, bool bound) {
  static std::map<std::pair<int, bool>, KeptRules*> all;
  KeptRules*& slot = all[{rules, bound}];
  if (slot == nullptr) slot = new KeptRules(generated(rules), false, bound, true);
  return **slot;
}

// A worker's load and release: the dump, and (db:1) the bound database.
void BM_LoadDumpAndBound(benchmark::State& state) {
  LoadedRules& rules = dumped(static_cast<int>(state.range(0)), state.range(1) != 0);
  rules.load();
  const bool bound = ovra_pd_database_status() == OVRA_DB_BOUND;
  ovra_free_global_copy();
  if (bound != (state.range(1) != 0)) state.SkipWithError("the bound database is not in the state wanted");
  for (auto _ : state) {
    rules.load();
    ovra_free_global_copy();
  }
  struct stat st;
  state.counters["db_bytes"] = ::stat(rules.path(".rules.v2").c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}
BENCHMARK(BM_LoadDumpAndBound)->Args({1000, 0})->Args({1000, 1})->Args({10000, 0})->Args({10000, 1})
    ->ArgNames({"rules", "db"})->Unit(benchmark::kMicrosecond);

// The anonymous memory of this process (heap, scratch, stacks) from
// /proc/self/smaps_rollup: what a worker keeps for itself. The database's
// file pages are the page cache's, shared by every worker that maps them
// (the kernel may account a huge-page file mapping under Private_ fields, so
// those are not used here).
long long private_bytes() {
  static char buf[4096];
  const int fd = ::open("/proc/self/smaps_rollup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  long long total = 0;
  for (const char* key : {"Anonymous:"}) {
    const char* at = std::strstr(buf, key);
    if (at == nullptr) return -1;
    total += std::atoll(at + std::strlen(key)) * 1024;
  }
  return total;
}

// Eight fresh workers: four load the image alone, four the image with its
// bound database; each judges a call of every function and measures how much
// its anonymous memory grew since the fork, while all of them hold their
// mappings. Counters: the growth with the database less the growth without
// it (the largest of each group), the Hyperscan scratch size, and what is
// left beyond the scratch.
void BM_BoundPrivateMemory(benchmark::State& state) {
  constexpr int kWorkers = 8;
  LoadedRules& alone = generated_rules();
  LoadedRules& bound = generated_bound();
  long long grew[2] = {0, 0};  // [without, with]
  long long scratch_size = 0;
  for (auto _ : state) {
    int pipes[kWorkers][2];
    int go[2];
    if (::pipe(go) != 0) std::abort();
    pid_t pids[kWorkers];
    for (int w = 0; w < kWorkers; ++w) {
      if (::pipe(pipes[w]) != 0) std::abort();
      pids[w] = ::fork();
      if (pids[w] == 0) {
        ::close(go[1]);
        const std::string text = subject_200();
        std::vector<char> subject(text.begin(), text.end());
        CheckResult r;
        const long long before = private_bytes();
        (w % 2 == 0 ? alone : bound).load();
        for (const char* f : kFunctions) ovra_check_chain(nullptr, &r, 0, f, subject.data(), subject.size(), 0, 0);
        char c;
        if (::read(go[0], &c, 1) != 1) _exit(1);  // every worker holds its mapping now
        const long long out = private_bytes() - before;
        if (::write(pipes[w][1], &out, sizeof out) != sizeof out) _exit(1);
        _exit(0);
      }
      ::close(pipes[w][1]);
    }
    ::close(go[0]);
    ::usleep(300000);
    for (int w = 0; w < kWorkers; ++w) {
      if (::write(go[1], "g", 1) != 1) std::abort();
    }
    for (int w = 0; w < kWorkers; ++w) {
      long long in = 0;
      if (::read(pipes[w][0], &in, sizeof in) == sizeof in) grew[w % 2] = std::max(grew[w % 2], in);
      ::close(pipes[w][0]);
      ::waitpid(pids[w], nullptr, 0);
    }
    ::close(go[1]);
  }
  // The scratch that the bound database's function databases need together.
  {
    hs_scratch_t* scratch = nullptr;
    std::ifstream in(bound.path(".rules.v2"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    void* copy = nullptr;
    if (posix_memalign(&copy, 64, bytes.size()) != 0) std::abort();
    std::memcpy(copy, bytes.data(), bytes.size());
    bound_layout::BoundHeader h;
    std::memcpy(&h, copy, sizeof h);
    for (uint32_t i = 0; i < h.function_count; ++i) {
      bound_layout::BoundFunction f;
      std::memcpy(&f, static_cast<char*>(copy) + h.functions + uint64_t{i} * sizeof f, sizeof f);
      if (f.database != 0) {
        hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(static_cast<char*>(copy) + f.database), &scratch);
      }
    }
    size_t size = 0;
    if (scratch != nullptr) hs_scratch_size(scratch, &size);
    scratch_size = static_cast<long long>(size);
    hs_free_scratch(scratch);
    std::free(copy);
  }
  state.counters["growth_without_db"] = static_cast<double>(grew[0]);
  state.counters["growth_with_db"] = static_cast<double>(grew[1]);
  state.counters["db_growth"] = static_cast<double>(grew[1] - grew[0]);
  state.counters["scratch"] = static_cast<double>(scratch_size);
  state.counters["beyond_scratch"] = static_cast<double>(grew[1] - grew[0] - scratch_size);
}
BENCHMARK(BM_BoundPrivateMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
