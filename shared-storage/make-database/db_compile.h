// The database compiler: from the root record that the rule-source readers
// build (the same build as mkbin's), a plan of rule sets, then the bytes of a
// ".rules.v2" file in the layout of layout/database.h, and the
// exclude-list expression of "pd-combined-compiled".
//
// What a database can carry: a rule of a group whose detection is a regular
// expression, a literal prefix or a first character, filtered by level, group
// and "funcname", exempted by the rules whitelist, with its action, id and
// description. Such a rule gets one bit in each rule set it belongs to; its
// detection is a Hyperscan pattern of the subject database of that set:
// prefixes and characters exactly, regular expressions in Hyperscan's
// prefilter mode confirmed by the rule's own stored PCRE expression (so the
// verdict is PCRE's, as in image mode). Everything else that the image's rule
// match tests is reported by rule id and reason and left out (unsupported()).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout/global_data.h"
#include "layout/rule.h"

// Why a rule cannot be carried, or "" when it can. `root` is the image the
// rule belongs to (its global false-positive index counts). A regular
// expression that Hyperscan refuses even in prefilter mode (callouts,
// recursion, some conditionals, ...) cannot be carried either.
std::string unsupported(const Rule* rule, const GlobalData* root);

// A rule left out of the database.
struct SkippedRule {
  int64_t id;
  std::string reason;
};

// One rule of the database as the compiler carries it.
struct PlannedRule {
  const Rule* rule;
  const RuleGroup* group;
};

// One rule set: a hooked function and the indexes (into DbPlan::rules) of the
// rules that apply to it, in the order of the image's group walk.
struct PlannedSet {
  std::string name;
  char letter = 0;
  bool write_log = false;
  std::vector<uint32_t> rules;
};

struct DbPlan {
  int32_t signature = 0;
  std::vector<PlannedRule> rules;
  std::vector<PlannedSet> sets;  // "fopen" (when hooked) is the file-open rule set
  std::vector<SkippedRule> skipped;
  std::vector<std::string> exclude_suffixes;  // lines of the exclude-files list
  std::vector<std::string> domains;           // keys of the black-URL map
};

// Collects the plan from a built root record (region flavour maps of
// `region`). `exclude_lines` are the lines of the exclude-files list.
DbPlan plan_database(GlobalData* root, Region* region, const std::vector<std::string>& exclude_lines);

// Result of a compilation: the file bytes, or an error text.
struct DbBytes {
  std::string bytes;
  std::string error;  // empty on success
};

// Compiles the plan with Hyperscan and lays the file out. Rule sets with the
// same rules share their database and rule records.
DbBytes write_database(const DbPlan& plan);

// The exclude-list expression: the lines as literal suffixes of a path,
// compiled with PCRE and saved as its bytes. Empty when there are no lines;
// `error` set when PCRE refuses the expression.
DbBytes compile_exclude_list(const std::vector<std::string>& suffixes);

// Lines of a line-list file (no line ends, empty lines dropped); empty when
// the file does not exist. A file that is there but cannot be read, or is no
// regular file, ends the process with a numbered message naming it.
std::vector<std::string> read_lines(const char* path);
