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
#include <pcre.h>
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
#include <vector>

#include <benchmark/benchmark.h>

#include "layout/global_data.h"
#include "make-storage/commands.h"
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
  explicit LoadedRules(const std::string& yaml, bool from_dir = false) {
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
    fs::current_path(cwd);
    fs::copy_file(scratch + "/.rules", dir_.path(".rules"));
    fs::remove_all(scratch);
    if (!ovra_internal::set_options_dir(dir_.path("").c_str())) std::abort();
    dir_.make_lock_file();
  }
  void load() {
    if (!ovra_internal::set_options_dir(dir_.path("").c_str())) std::abort();
    if (ovra_make_global_copy(nullptr) != OVRA_COPY_OK) std::abort();
  }

 private:
  OptionsDir dir_;
};

// 1,000 rules of one shape, all for "system" unless `funcs` says otherwise.
std::string thousand(const std::string& detection, const std::string& funcs = "system") {
  std::string yaml = kHeader;
  for (int i = 0; i < 1000; ++i) yaml += rule_yaml(1000 + i, detection, funcs);
  return yaml;
}

// 1,000 rules over the 30 functions: a third scan for a keyword anywhere, a
// third match a call form at the start, a third are literal prefixes.
std::string generated() {
  std::string yaml = kHeader;
  for (int i = 0; i < 1000; ++i) {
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
  static LoadedRules rules(thousand("r:[\\s\\S]*?never-here", "exec"));
  per_rule(state, rules, "system");
}
void BM_RegexFailsAtFirstByte(benchmark::State& state) {
  static LoadedRules rules(thousand("r:zq[a-z]+\\d+\\s*\\("));
  per_rule(state, rules, "system");
}
void BM_PrefixFails(benchmark::State& state) {
  static LoadedRules rules(thousand("s:zq-prefix"));
  per_rule(state, rules, "system");
}
void BM_FirstCharFails(benchmark::State& state) {
  static LoadedRules rules(thousand("c:z"));
  per_rule(state, rules, "system");
}
BENCHMARK(BM_RuleNotNamingTheFunction)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_RegexFailsAtFirstByte)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_PrefixFails)->Arg(1)->Arg(0)->ArgName("lists");
BENCHMARK(BM_FirstCharFails)->Arg(1)->Arg(0)->ArgName("lists");

LoadedRules& generated_rules() {
  static LoadedRules rules(generated());
  return rules;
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
  static LoadedRules rules(EXAMPLE_RULES, true);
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
