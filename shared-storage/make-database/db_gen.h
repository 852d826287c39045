// A deterministic generator of rule sources for the database tests,
// benchmarks and fuzz target (the same options give the same "rules.yaml"
// text on every run), and the in-process compilation of rule sources as
// make-database does it. Test-only and header-only (no test framework needed).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "allocator/region_info.h"
#include "make-database/db_compile.h"
#include "make-storage/root.h"

namespace db_testing {

// ---- generated rule sources -----------------------------------------------------------

// Fixed-seed generator (64-bit LCG), so that every run sees the same sources.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  uint32_t next() {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(s_ >> 33);
  }
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }

 private:
  uint64_t s_;
};

struct GenOptions {
  int rules = 50;
  uint64_t seed = 1;
  // Rules with "funcname" spread over the functions; the rest apply to all.
  int funcname_percent = 40;
  // Rules with a feature the database cannot carry (check_mail).
  int unsupported_percent = 0;
};

// The hooked functions of generated sources, under their letters.
inline const std::vector<std::pair<char, std::vector<std::string>>>& gen_functions() {
  static const std::vector<std::pair<char, std::vector<std::string>>> f = {
      {'e', {"system", "exec", "shell_exec"}},
      {'c', {"eval", "assert"}},
      {'u', {"include", "require"}},
      {'f', {"fopen", "file_put_contents"}},
      {'m', {"mail"}},
  };
  return f;
}

// Token of rule i: the distinct literal part of its detection.
inline std::string gen_token(int i) { return "tk" + std::to_string(i) + "x"; }

// Rule sources: groups 1 and 2 enabled, group 3 disabled; every detection kind
// (regular expressions with classes and repeats, literal prefixes, first
// characters); levels 1..5; the three action codes; ids in the ordinary, the
// always-block and the internal ranges.
inline std::string generated_rules_yaml(const GenOptions& o) {
  Rng rng(o.seed);
  std::string y = "signs: " + std::to_string(1000 + o.seed) + "\npreffix:\n";
  std::vector<std::string> all;
  for (const auto& [letter, names] : gen_functions()) {
    y += std::string("  - ") + letter + ": [";
    for (size_t i = 0; i < names.size(); ++i) {
      y += (i ? ", " : "") + names[i];
      all.push_back(names[i]);
    }
    y += "]\n";
  }
  y += "writeloggers:\n  - mysql_query\n";
  y += "rules_group:\n";
  for (int g = 1; g <= 3; ++g) {
    y += "  - group:\n      group_id: " + std::to_string(g) + "\n      group_name: g" + std::to_string(g) +
         "\n      app_name_id: 0\n      enabled: " + (g == 3 ? "no" : "yes") + "\n";
  }
  y += "rules:\n";
  static const char* const kActions[] = {"BLOCK", "LOG", "NO_ACTION", "KILL"};
  for (int i = 0; i < o.rules; ++i) {
    int id = 1000 + i;
    const uint32_t range = rng.below(20);
    if (range == 0) id = 80000 + i;
    if (range == 1) id = 120000 + i;
    const std::string tok = gen_token(i);
    std::string detection;
    switch (rng.below(6)) {
      case 0: detection = "'s:" + tok + "'"; break;
      case 1: detection = "'c:" + std::string(1, static_cast<char>('A' + i % 26)) + "'"; break;
      case 2: detection = "'r:[\\s\\S]*?" + tok + "\\s*\\('"; break;
      case 3: detection = "'r:[a-z]{0,8}" + tok + "[0-9]+'"; break;
      case 4: detection = "'r:(?:" + tok + "|alt" + std::to_string(i) + ")'"; break;
      default: detection = "'r:.*" + tok + "$'"; break;
    }
    y += "  - rule:\n      id: " + std::to_string(id) + "\n      description: rule " + std::to_string(id) +
         "\n      detection: " + detection + "\n";
    if (static_cast<int>(rng.below(100)) < o.funcname_percent) {
      y += "      funcname: " + all[rng.below(static_cast<uint32_t>(all.size()))] + ", " +
           all[rng.below(static_cast<uint32_t>(all.size()))] + "\n";
    }
    y += "      level: " + std::to_string(1 + rng.below(5)) + "\n";
    y += "      group_id: " + std::to_string(1 + rng.below(3)) + "\n";
    y += std::string("      action: ") + kActions[rng.below(4)] + "\n";
    if (static_cast<int>(rng.below(100)) < o.unsupported_percent) y += "      check_mail: 1\n";
  }
  return y;
}

// ---- in-process compilation ------------------------------------------------------------

struct CompiledDb {
  std::string bytes;
  std::string error;
  std::vector<SkippedRule> skipped;
  size_t rules = 0;
  std::string exclude;  // bytes of "pd-combined-compiled"
};

// Writes `yaml` (and the exclude-files list when given) into the existing
// directory `dir` and compiles them there as make-database does; the current
// directory is `dir` meanwhile.
inline CompiledDb compile_sources_in(const std::string& dir, const std::string& yaml,
                                     const std::vector<std::string>& exclude = {}) {
  std::ofstream(dir + "/rules.yaml", std::ios::trunc) << yaml;
  if (!exclude.empty()) {
    std::ofstream list(dir + "/exclude_files_list", std::ios::trunc);
    for (const std::string& line : exclude) list << line << "\n";
  }
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  Region* region = ovra_sizing_arena_new(0x10000000);
  GlobalData* root = build_storage(region);
  CompiledDb out;
  if (root == nullptr) {
    out.error = "no root";
  } else {
    const DbPlan plan = plan_database(root, region, read_lines("exclude_files_list"));
    DbBytes db = write_database(plan);
    out.bytes = std::move(db.bytes);
    out.error = db.error;
    out.skipped = plan.skipped;
    out.rules = plan.rules.size();
    out.exclude = compile_exclude_list(plan.exclude_suffixes).bytes;
  }
  std::free(region);
  std::filesystem::current_path(old);
  return out;
}

}  // namespace db_testing
