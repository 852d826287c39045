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
#include "layout/rule_ids.h"
#include "make-database/db_compile.h"
#include "make-storage/fp_rules.h"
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
  // False-positive rules (see gen_fp_rules): 0 none, 1 lists that excuse
  // (per rule one of: no list of its own so that the global lists apply,
  // "check_fp: no", its own lists 1 and 4), 2 only file names without records
  // (per rule: the global lists, or "check_fp: no").
  int fp_lists = 0;
  // Ids of rules left out of the text (the random choices stay the same).
  std::vector<int> omit;
};

// False-positive rules of generated sources. Mode 1: lists for two of the
// corpus scripts, the catch-all key, an empty-subject record, a key that is
// the whole script name, and file names without records; mode 2: only the
// file names without records.
inline std::string gen_fp_rules(int mode) {
  struct Fp {
    const char* filename;
    const char* detection;  // null: the file name alone
    const char* right;
    const char* wrong;
  };
  static const Fp kFp[] = {
      {"site/index.php", "abc", "abc", "zz"},
      {"site/index.php", "prefix ", "prefix x", "zz"},
      {"'***'", "tk", "tk1", "zz"},
      {"other.php", "Allow", "Allow", "Deny"},
      {"wp-admin/a.php", nullptr, nullptr, nullptr},
      {"site/nolist.php", nullptr, nullptr, nullptr},
      {"/var/www/site/index.php", "x\\s", "x y", "xy"},
  };
  std::string y = "fp_rules:\n";
  int id = 1;
  for (const Fp& f : kFp) {
    if (mode == 2 && f.detection != nullptr) continue;
    y += "  - fp_rule:\n      fp_id: " + std::to_string(id++) + "\n      filename: " + f.filename + "\n";
    if (f.detection != nullptr) {
      y += std::string("      detection: '") + f.detection + "'\n      check_right: '" + f.right +
           "'\n      check_wrong: '" + f.wrong + "'\n";
    }
  }
  return y;
}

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
  if (o.fp_lists != 0) y += gen_fp_rules(o.fp_lists);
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
    if (range == 0) id = static_cast<int>(rule_ids::kBlockFirst) + i;
    if (range == 1) id = static_cast<int>(rule_ids::kInternalFirst) + i;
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
    std::string rt = "  - rule:\n      id: " + std::to_string(id) + "\n      description: rule " +
                     std::to_string(id) + "\n      detection: " + detection + "\n";
    if (static_cast<int>(rng.below(100)) < o.funcname_percent) {
      rt += "      funcname: " + all[rng.below(static_cast<uint32_t>(all.size()))] + ", " +
            all[rng.below(static_cast<uint32_t>(all.size()))] + "\n";
    }
    rt += "      level: " + std::to_string(1 + rng.below(5)) + "\n";
    rt += "      group_id: " + std::to_string(1 + rng.below(3)) + "\n";
    rt += std::string("      action: ") + kActions[rng.below(4)] + "\n";
    if (static_cast<int>(rng.below(100)) < o.unsupported_percent) rt += "      check_mail: 1\n";
    if (o.fp_lists != 0) {
      static const char* const kFpChoice[] = {"", "      check_fp: no\n", "      check_fp_list: 1, 4\n"};
      rt += kFpChoice[rng.below(o.fp_lists == 1 ? 3 : 2)];
    }
    bool omitted = false;
    for (int o_id : o.omit) omitted = omitted || o_id == id;
    if (!omitted) y += rt;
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
  // Each compilation sees only its own false-positive rules, as one run of
  // make-database does ("check_fp_list" ids resolve through a process list).
  free_fp_entry_list();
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
