// The dictionary printers (standard output) and the small accessors. (ovra_is_eval_in_func_list lives with the hook-code lookups.)
#include <cstdio>
#include <cstring>

#include "containers/strmap.h"
#include "layout/global_data.h"
#include "runtime/diagnostics/diagnostics.h"

namespace {

// The first character of a map value, or '?' for an empty or missing one.
char first_char(const void* value) {
  const char* text = static_cast<const char*>(value);
  return text != nullptr && text[0] != '\0' ? text[0] : '?';
}

// The groups map holds its texts in place, NUL included.
const char* text_value(const void* value) {
  return value != nullptr ? static_cast<const char*>(value) : "";
}

}  // namespace

extern "C" void ovra_print_func_dict_letter(void) {
  GlobalData* g = ovra_get_global_data();
  if (g == nullptr) return;
  StrMapIter it = brp_map_iter_();
  while (const char* name = brp_map_next_(&g->hooked_funcs, &it, nullptr)) {
    std::printf("%c\t%s\n", first_char(brp_map_value_(&it, nullptr)), name);
  }
  it = brp_map_iter_();
  while (const char* key = brp_map_next_(&g->groups, &it, nullptr)) {
    const char* value = text_value(brp_map_value_(&it, nullptr));
    if (brp_map_get_(&g->hooked_funcs, value, nullptr) != nullptr) continue;
    std::printf("%c\t%s\n", key[0] != '\0' ? key[0] : '?', value);
  }
}

extern "C" void ovra_print_func_dict(void) {
  GlobalData* g = ovra_get_global_data();
  if (g == nullptr) return;
  bool printed[256] = {};
  StrMapIter it = brp_map_iter_();
  while (const char* name = brp_map_next_(&g->hooked_funcs, &it, nullptr)) {
    const char c = first_char(brp_map_value_(&it, nullptr));
    if (printed[static_cast<unsigned char>(c)]) continue;
    printed[static_cast<unsigned char>(c)] = true;
    const char key[2] = {c, '\0'};
    const void* group = brp_map_get_(&g->groups, key, nullptr);
    std::printf("%c\t%s\n", c, group != nullptr ? text_value(group) : name);
  }
}

extern "C" void ovra_print_groups_dict(void) {
  GlobalData* g = ovra_get_global_data();
  if (g == nullptr) return;
  // Enabled: the group filter with application id 0 and no group id.
  for (const RuleGroup* group = g->rule_groups; group != nullptr; group = group->next) {
    if (group->enabled == 0) continue;
    std::printf("%d\t%s\n", static_cast<int>(group->group_id),
                group->group_name != nullptr ? group->group_name : "");
  }
}

extern "C" uint32_t ovra_make_anyop_old(unsigned char a, unsigned char b) {
  return 1u | (static_cast<uint32_t>(a) << 16) | (static_cast<uint32_t>(b) << 24);
}
