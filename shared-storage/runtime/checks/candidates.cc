// Candidate lists of the group walk (see candidates.h).
#include "runtime/checks/candidates.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "containers/strmap.h"
#include "layout/global_data.h"
#include "runtime/checks/common.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/loading.h"

namespace checks {
namespace {

// Keeps one index for the whole process, from function name to the rules that can match its calls,
// and hands out pointers into it. A lookup rebuilds the index when the generation of the loaded
// copy has changed, then returns the function's own list beside the universal one. Those pointers
// hold only until the next rebuild, which clears both containers.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Index {
  uint64_t generation = 0;
  bool built = false;
  std::unordered_map<std::string, std::vector<Candidate>, NameHash, std::equal_to<>> by_name;
  std::vector<Candidate> universal;
};

Index g_index;
bool g_enabled = true;

// Block kinds 1 and 2 are judged by function name before the mail heuristic is reached, so
// check_mail counts only for the other kinds.
bool for_every_function(const Rule* rule) {
  if (rule->has_funcs == 0) return true;
  const int32_t check_block = rule->check_block;
  return check_block != 1 && check_block != 2 && rule->check_mail == 1;
}

void build(Index* index) {
  index->by_name.clear();
  index->universal.clear();
  const GlobalData* g = ovra_get_global_data();
  if (g == nullptr) return;
  uint32_t ordinal = 0;
  uint32_t steps = 0;
  for (const RuleGroup* grp = g->rule_groups; grp != nullptr && steps < kMaxListWalk;
       grp = grp->next, ++steps) {
    for (const RuleGroupCell* c = grp->rules; c != nullptr && steps < kMaxListWalk;
         c = c->next, ++steps, ++ordinal) {
      // A skipped cell still uses up its ordinal, since the loop header advances it: cells A,
      // null, B give B ordinal 2. The merge and the selection bits in chain.cc rely on these
      // positions.
      Rule* r = c->rule;
      if (r == nullptr || (r->target & kTargetBeforeExecutionNegative) != 0) continue;
      int32_t first = -1;
      if (r->detection_kind == kDetectionChar) {
        // The cast keeps byte 0xE9 at 233; as a signed char it would be -23, which cannot_hit()
        // takes for no byte.
        first = static_cast<unsigned char>(r->detection_char);
      } else if (r->detection_kind == kDetectionString) {
        const char* text = r->detection_string;
        // A missing or empty prefix never hits: any byte rejects it, and
        // the rule match says the same if it is ever asked.
        if (text != nullptr && r->detection_string_len > 0) first = static_cast<unsigned char>(text[0]);
      }
      const Candidate entry{ordinal, r->level, grp, r, first};
      if (for_every_function(r)) {
        index->universal.push_back(entry);
        continue;
      }
      StrMap* funcs = r->funcs;
      if (funcs == nullptr) continue;  // names no function: never a candidate
      uint32_t left = funcs->nnodes;
      StrMapIter it = map_iter_();
      for (const char* name; left > 0 && (name = map_next_(funcs, &it)) != nullptr; --left) {
        // Rules arrive in rising ordinal order, so a repeat can only sit at the back of the list.
        std::vector<Candidate>& list = index->by_name[name];
        // A name listed twice in one map would add the rule twice.
        if (list.empty() || list.back().ordinal != ordinal) list.push_back(entry);
      }
    }
  }
}

}  // namespace

void set_candidate_lists_enabled(bool enabled) { g_enabled = enabled; }

bool candidates_for(const char* function_name, CandidateLists* out) {
  if (!g_enabled || ovra_get_global_data() == nullptr) return false;
  const uint64_t generation = global_copy_generation();
  if (!g_index.built || g_index.generation != generation) {
    // Reset before building, so that a failed build is tried again on the next call.
    g_index.built = false;
    try {
      build(&g_index);
    } catch (const std::bad_alloc&) {
      g_index.by_name.clear();
      g_index.universal.clear();
      return false;
    }
    g_index.generation = generation;
    g_index.built = true;
  }
  out->specific = nullptr;
  out->specific_count = 0;
  out->universal = g_index.universal.data();
  out->universal_count = g_index.universal.size();
  if (function_name != nullptr) {
    auto it = g_index.by_name.find(std::string_view(function_name));
    if (it != g_index.by_name.end()) {
      out->specific = it->second.data();
      out->specific_count = it->second.size();
    }
  }
  return true;
}

}  // namespace checks
