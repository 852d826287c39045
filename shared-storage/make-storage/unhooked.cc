// The warning about rules on functions that are not hooked (see unhooked.h).
#include "make-storage/unhooked.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "containers/strmap.h"
#include "layout/rule.h"

namespace {

// A restored image was verified against its sources; the bounds only keep a
// walk finite whatever it holds.
constexpr uint32_t kMaxRules = 1u << 20;

std::vector<std::string> names_of(StrMap* map) {
  std::vector<std::string> names;
  if (map == nullptr) return names;
  uint32_t left = map->nnodes;
  StrMapIter it = map_iter_();
  for (const char* name; left > 0 && (name = map_next_(map, &it)) != nullptr; --left) {
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int warn_unhooked_rule_functions(const GlobalData* root) {
  if (root == nullptr) return 0;
  StrMap* hooked = const_cast<StrMap*>(&root->hooked_funcs);
  int count = 0;
  uint32_t steps = 0;
  for (const Rule* r = root->rules; r != nullptr && steps < kMaxRules; r = r->next, ++steps) {
    if (r->has_funcs == 0) continue;
    for (const std::string& name : names_of(r->funcs)) {
      if (map_get_(hooked, name.c_str()) != nullptr) continue;
      std::fprintf(stderr,
                   "[0240] Rule %lld names the function %s, which preffix does not hook: the rule "
                   "never fires\n",
                   static_cast<long long>(r->id), name.c_str());
      ++count;
    }
  }
  return count;
}
