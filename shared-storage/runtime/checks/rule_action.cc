// The action code of a loaded rule, for the host: a CheckResult names the rule
// by id, and what the host does with a verdict (let the call run and log it,
// refuse the call, end the request) is that rule's action.
#include <cstdint>

#include "layout/global_data.h"
#include "layout/rule.h"
#include "runtime/checks/common.h"
#include "runtime/identity/settings.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/script_rules.h"

using checks::kMaxListWalk;

namespace {

// The rule of `list` whose id has the low 32 bits `id` (as CheckResult.rule_id
// carries it), or null.
const Rule* find_in(const Rule* list, int32_t id) {
  uint32_t steps = 0;
  for (const Rule* r = list; r != nullptr && steps < kMaxListWalk; r = r->next, ++steps) {
    if (static_cast<int32_t>(static_cast<uint32_t>(r->id)) == id) return r;
  }
  return nullptr;
}

}  // namespace

extern "C" int ovra_rule_action(int32_t rule_id) {
  if (rule_id == 0) return -1;
  const GlobalData* g = ovra_get_global_data();
  const Rule* rule = g != nullptr ? find_in(g->rules, rule_id) : nullptr;
  if (rule == nullptr) {
    // The script stage looks the script's rules up under these keys; the memo
    // token is the current script's, so the lookup reuses the chain's answers.
    const void* token = cur_php_fname_token();
    const char* keys[3] = {ovra_get_cur_php_fname_prefixed(), ovra_get_cur_php_fname(), "*"};
    for (int slot = 0; slot < 3 && rule == nullptr; ++slot) {
      if (keys[slot] == nullptr || keys[slot][0] == '\0') continue;
      const ScriptRuleSet* set = ovra_get_script_rules(keys[slot], token, slot);
      if (set != nullptr) rule = find_in(set->first_rule, rule_id);
    }
  }
  return rule != nullptr ? rule->action : -1;
}
