// The fixed order of the source readers that fill the root record, and one
// build of the storage as mkbin runs it.
#include "make-storage/root.h"

#include <cstring>

#include "allocator/region_info.h"

#include "make-storage/aux_tables.h"
#include "make-storage/fp_rules.h"
#include "make-storage/groups.h"
#include "make-storage/line_lists.h"
#include "make-storage/rules.h"

// Fills the root one slot at a time. The hook map, the process-wide false-positive entries and the
// two lists of rules and rule groups pass from one call to a later one, so a new reader has to be
// placed after the calls whose results it uses.
void fill_params_list_full(const char* rce_patterns, const char* /*suspicious_files*/,
                           const char* black_urls, const char* params_patterns,
                           const char* rules_yaml, const char* exclude_files, Region* region,
                           GlobalData* root) {
  constexpr int kBuild = 0;
  // The hook map is cleared once, before its first reader. The parameter, danger and old-format
  // calls below get the same map, so clearing it again later would drop the entries gathered so
  // far.
  std::memset(&root->hooked_funcs, 0, sizeof root->hooked_funcs);
  make_transformators(rules_yaml, &root->hooked_funcs, region, kBuild);
  std::memset(&root->black_urls, 0, sizeof root->black_urls);
  std::memset(&root->reserved_set, 0, sizeof root->reserved_set);
  read_file_from_map(black_urls, &root->black_urls, region);
  read_file_params_from_map(params_patterns, &root->hooked_funcs, region);
  root->rce_patterns = read_file_from_storage(rce_patterns, region);
  make_danger(rules_yaml, &root->hooked_funcs, region, kBuild);
  // Has to run before make_detectors(), which looks up "check_fp_list" ids in the entry list left
  // here. The other way round, a rule that names id 1 would end the build with [0020].
  make_fp_list(rules_yaml, &root->fp_index, region, kBuild);
  // With a null script map a "script" key has no effect, so a rule that has one stays in this
  // list.
  root->rules = make_detectors(rules_yaml, region, nullptr);
  root->rule_groups = make_groups_detectors(rules_yaml, region);
  make_groups(rules_yaml, &root->groups, region, kBuild);
  std::memset(&root->func_codes, 0, sizeof root->func_codes);
  std::memset(&root->prefix_funcs, 0, sizeof root->prefix_funcs);
  make_old_format(&root->func_codes, &root->prefix_funcs, &root->hooked_funcs, region);
  make_writeloggers(rules_yaml, &root->writeloggers, region, kBuild);
  make_signs(rules_yaml, &root->signs, region, kBuild);
  ovra_make_env_table(region, &root->env_names, kBuild);
  // Takes the two lists returned by make_detectors() and make_groups_detectors(), so it has to
  // follow both.
  fill_rules_groups_list(root->rules, root->rule_groups, region);
  read_rev_ordered_set_from_file(exclude_files, &root->exclude_files, region);
}

GlobalData* build_storage(Region* region) {
  auto* root = static_cast<GlobalData*>(brp_calloc(region, 1, sizeof(GlobalData)));
  if (root == nullptr) return nullptr;
  brp_make_pointers_table(region, 1);
  brp_set_pointer_to_number(region, 0, root);
  fill_params_list_full("rce_patterns_list", "suspicious_files_list", "black_urls_list",
                        "params_pattern_list", "rules.yaml", "exclude_files_list", region, root);
  return root;
}
