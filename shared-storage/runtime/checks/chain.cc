// The check chain: the rule match, the recognizers over the image's groups
// and the running script's rules, the verdict record and the small host
// calls around it (action filter, function enumeration).
//
// Subject mark. A matching rule with danger files or without the
// false-positive test upper-cases the subject's first byte, and does so even
// when its own false-positive test then excuses the match. A walk judges every
// rule on the subject as the host passed it: it takes back a mark before the
// next rule runs and puts it back when the walk ends, so the host still sees
// the mark while no rule sees another rule's.
#include <pcre.h>

#include <cstddef>
#include <cstring>

#include "containers/strmap.h"
#include "layout/global_data.h"
#include "layout/rule_ids.h"
#include "runtime/checks/candidates.h"
#include "runtime/checks/common.h"
#include "runtime/checks/hooks.h"
#include "runtime/checks/inputs.h"
#include "runtime/checks/verdict.h"
#include "runtime/checks/walk.h"
#include "runtime/expr/engine.h"
#include "runtime/identity/settings.h"
#include "runtime/storage/loading.h"
#include "runtime/storage/script_rules.h"
#include "runtime/storage/whitelist.h"

// The result record crosses the C interface, so its layout is pinned here and a moved field stops
// the build. The 8 bytes between description at 16 and recognizer_name at 24 fit 64-bit pointers.
static_assert(sizeof(CheckResult) == 40);
static_assert(offsetof(CheckResult, detected) == 0);
static_assert(offsetof(CheckResult, recognizer) == 4);
static_assert(offsetof(CheckResult, rule_id) == 8);
static_assert(offsetof(CheckResult, reserved) == 12);
static_assert(offsetof(CheckResult, description) == 16);
static_assert(offsetof(CheckResult, recognizer_name) == 24);
static_assert(offsetof(CheckResult, block_mode) == 32);

using checks::kMaxListWalk;

namespace {

// The index is the action number, so the order is part of the interface. ovra_action_name takes
// its upper bound from the array's size, so an appended name is accepted without another change.
constexpr const char* kActionNames[] = {"log", "block", "kill", "disabled", "no_action"};

// Plain ASCII, independent of the locale. A byte outside a-z comes back as it was, so marking
// "/tmp/a" changes nothing.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Takes back and restores the mark of the subject's first byte (see above).
class SubjectMark {
 public:
  // A null or empty subject leaves first_ null, which turns the other steps into no-ops.
  SubjectMark(char* subject, uint64_t length)
      : first_(subject != nullptr && length > 0 ? subject : nullptr),
        original_(first_ != nullptr ? *first_ : '\0') {}
  // Before each rule: the subject as the host passed it.
  void before_rule() {
    // A mark is recognised only by the byte differing from the original. marked_ then stays set,
    // because the byte itself no longer shows that an earlier rule marked it.
    if (first_ != nullptr && *first_ != original_) {
      marked_ = true;
      *first_ = original_;
    }
  }
  // The first byte as the host passed it ('\0' for an empty subject).
  char original() const { return original_; }
  // When the walk ends: the mark, if any rule set one.
  ~SubjectMark() {
    // Runs on each way out of a walk, hit or not. The comparison catches a mark set by the last
    // rule, which no before_rule() followed. For "eval": one rule leaves 'E', before_rule() puts
    // 'e' back for the next rule, and the end of the walk writes 'E' again.
    if (first_ == nullptr) return;
    if (*first_ != original_) marked_ = true;
    *first_ = marked_ ? upper(original_) : original_;
  }

 private:
  // Points into the caller's buffer, which must outlive the walk. It has to stay declared before
  // original_, whose initialiser reads it.
  char* first_;
  char original_;
  bool marked_ = false;
};

bool detection_hits(const Rule* rule, const char* subject, uint64_t length) {
  switch (rule->detection_kind) {
    case kDetectionRegex:
      return checks::expr_hit({rule->code, rule->code_size, rule->study, rule->study_size,
                                rule->pattern, 0},
                               subject,
                              static_cast<size_t>(length), true);
    case kDetectionString: {
      const char* text = rule->detection_string;
      const uint64_t n = rule->detection_string_len;
      if (text == nullptr || n == 0 || subject == nullptr || length < n) return false;
      return subject[0] == text[0] && std::memcmp(subject, text, static_cast<size_t>(n)) == 0;
    }
    case kDetectionChar:
      return subject != nullptr && length > 0 && subject[0] == rule->detection_char;
    default:
      return false;
  }
}

// A rule with at least one list of its own uses that index alone; the shared one serves only rules
// whose count is zero.
const FpIndex* fp_index_of(const Rule* rule) {
  return rule->fp.count > 0 ? &rule->fp : slot_fp_index();
}

// What stays the same during one walk, looked up once: whether the counters
// run (the timing calls cost nothing otherwise) and whether any whitelist
// entry could exempt a rule.
struct Walk {
  bool timed;
  bool whitelist;
};

// A snapshot: counters or whitelist entries switched on during a walk count from the next walk on.
Walk current_walk() {
  return Walk{ovra_counter_saver_is_active() != 0,
              cur_wl_entry() != nullptr || wl_default_entry() != nullptr};
}

int match_rule(Rule* rule, char* subject, uint64_t length, const char* function_name,
               const Walk& walk, bool known_hit = false);

// One rule match, timed under the rule's id while the counters run.
// `known_hit`: the detection is known to hit (an exact database match).
int timed_match(Rule* rule, char* subject, uint64_t length, const char* function_name,
                const Walk& walk, bool known_hit = false) {
  if (!walk.timed) return match_rule(rule, subject, length, function_name, walk, known_hit);
  const uint64_t start = checks::timer_start();
  const int hit = match_rule(rule, subject, length, function_name, walk, known_hit);
  checks::timer_book(static_cast<uint32_t>(rule->id), start);
  return hit;
}

// Null without global data. The group loops then make no turn, and a call is judged by the script
// rules alone.
const RuleGroup* first_group() {
  const GlobalData* g = ovra_get_global_data();
  return g != nullptr ? g->rule_groups : nullptr;
}

void fill_from_rule(CheckResult* result, const Rule* rule) {
  checks::fill_verdict(result, rule->id, rule->action, rule->check_block == 2, rule->description);
}

// The script stage, inside a walk that owns the subject mark.
Rule* script_walk(const char* function_name, char* subject, uint64_t length, SubjectMark* mark,
                  const Walk& walk, checks::MatchVisitor visit, void* context) {
  const void* token = cur_php_fname_token();
  const char* keys[3] = {ovra_get_cur_php_fname_prefixed(), ovra_get_cur_php_fname(), "*"};
  for (int slot = 0; slot < 3; ++slot) {
    if (keys[slot] == nullptr || keys[slot][0] == '\0') continue;
    ScriptRuleSet* set = ovra_get_script_rules(keys[slot], token, slot);
    if (set == nullptr) continue;
    uint32_t steps = 0;
    for (Rule* r = set->first_rule; r != nullptr && steps < kMaxListWalk; r = r->next, ++steps) {
      mark->before_rule();
      if (timed_match(r, subject, length, function_name, walk) != 0 && visit(context, r)) return r;
    }
  }
  return nullptr;
}

// The visitor of the first-match recognizers.
bool stop_at_first(void* /*context*/, Rule* /*rule*/) { return true; }

}  // namespace

namespace {

// The rule match. The whitelist test and the detection are both pure, so
// their order does not change the answer: the cheaper one runs first.
int match_rule(Rule* rule, char* subject, uint64_t length, const char* function_name,
               const Walk& walk, bool known_hit) {
  if (rule == nullptr) return 0;
  const auto exempt = [&] {
    return walk.whitelist &&
           ovra_is_file_white_listed(static_cast<int>(static_cast<uint32_t>(rule->id))) != 0;
  };
  if (rule->detection_kind == kDetectionRegex) {
    if (rule->status <= 0 || exempt() || (!known_hit && !detection_hits(rule, subject, length))) return 0;
  } else if (!detection_hits(rule, subject, length) || exempt()) {
    return 0;
  }

  const int32_t check_block = rule->check_block;
  if (check_block == 2) {
    return ovra_precheck_function_name(rule, function_name) != 0 &&
                   (ovra_precheck_params_for_inclusion() != 0 || ovra_check_exclude_list() != 0) &&
                   ovra_precheck_susp_file_list(rule) != 0
               ? 1
               : 0;
  }
  if (check_block == 1) {
    return ovra_precheck_function_name(rule, function_name) != 0 &&
                   ovra_precheck_params_for_inclusion() != 0 &&
                   ovra_precheck_susp_file_list(rule) != 0
               ? 1
               : 0;
  }
  if (rule->check_mail == 1) return ovra_check_mail_heuristic(function_name);

  RuleRe condition;
  if (ovra_precheck_script_ext(rule) == 0) return 0;
  if (ovra_precheck_params_ext(rule) == 0) return 0;
  std::memcpy(&condition, &rule->check_buf, sizeof condition);
  if (ovra_precheck_params(static_cast<int>(rule->target), &condition) == 0) return 0;
  std::memcpy(&condition, &rule->file_op_name, sizeof condition);
  if (ovra_precheck_param_fop(&condition, 0) == 0) return 0;
  std::memcpy(&condition, &rule->file_op_content, sizeof condition);
  if (ovra_precheck_param_fop(&condition, 1) == 0) return 0;
  if (ovra_precheck_function_name(rule, function_name) == 0) return 0;
  if (ovra_precheck_susp_file_list(rule) == 0) return 0;
  if (ovra_target_wp_core_protect(rule, function_name) == 0) return 0;

  if ((rule->has_danger_files != 0 || rule->no_fp_check == 1) && subject != nullptr && length > 0) {
    subject[0] = upper(subject[0]);
  }
  if (rule->no_fp_check == 1) return 1;
  return ovra_check_fp_inner(subject, length, 0, fp_index_of(rule)) != 0 ? 0 : 1;
}

}  // namespace

extern "C" int ovra_default_recognizer_rule_match(Rule* rule, char* subject, uint64_t length,
                                                  const char* function_name) {
  // A single rule judged outside a walk: no SubjectMark is in place, so a mark stays in the
  // caller's buffer, and the time is not booked.
  return match_rule(rule, subject, length, function_name, current_walk());
}

extern "C" int ovra_is_group_enabled(const RuleGroup* group, int app_id, uint64_t group_id) {
  if (group == nullptr) return 0;
  const int32_t id = group->group_id;
  // Naming a group admits it even when it is disabled or belongs to another application. It does
  // not shut out the others: with group_id 8, an enabled group 7 still passes through the test
  // below. Both ids are widened with their sign, so negative ids compare equal too.
  if (group_id != 0 && group_id == static_cast<uint64_t>(static_cast<int64_t>(id))) return 1;
  return group->enabled != 0 &&
                 (app_id == 0 || static_cast<uint32_t>(app_id) == group->app_name_id)
             ? 1
             : 0;
}

// Zero switches off the application filter, so both chains take each enabled group whatever its
// app_name_id.
extern "C" int ovra_get_app_id(void) { return 0; }

namespace checks {

Rule* walk_script(const char* function_name, char* subject, uint64_t length, MatchVisitor visit,
                  void* context) {
  SubjectMark mark(subject, length);
  const Walk walk = current_walk();
  return script_walk(function_name, subject, length, &mark, walk, visit, context);
}

Rule* walk_call(const char* function_name, char* subject, uint64_t length, int min_level,
                int app_id, int group_id, MatchVisitor visit, void* context, KeptLists* kept) {
  SubjectMark mark(subject, length);
  const Walk walk = current_walk();
  const uint64_t wanted = static_cast<uint64_t>(static_cast<int64_t>(group_id));
  CandidateLists lists;
  if (candidates_for(function_name, kept, &lists)) {
    // A database bound to this image tells which rules can hit the subject
    // (as the host passed it: the scan runs before any rule marks it); the
    // others would fail their detection and are not evaluated.
    RuleSelection selection{};
    const SelectHook select = selection_hook();
    const bool selected = select != nullptr && select(function_name, subject, length, &selection);
    const auto bit = [](const uint64_t* set, uint32_t n) { return ((set[n / 64] >> (n % 64)) & 1u) != 0; };
    // The two lists merged by walk position: the order of the full walk.
    size_t i = 0;
    size_t j = 0;
    const RuleGroup* last_group = nullptr;
    bool last_enabled = false;
    while (i < lists.specific_count || j < lists.universal_count) {
      const Candidate& c =
          (j >= lists.universal_count ||
           (i < lists.specific_count && lists.specific[i].ordinal < lists.universal[j].ordinal))
              ? lists.specific[i++]
              : lists.universal[j++];
      if (c.group != last_group) {
        last_group = c.group;
        last_enabled = ovra_is_group_enabled(c.group, app_id, wanted) != 0;
      }
      if (!last_enabled || c.level < min_level || cannot_hit(c, length, mark.original())) {
        continue;
      }
      bool known_hit = false;
      if (selected) {
        // An ordinal past the selection is a rule the database does not know.
        if (c.ordinal < selection.bits) {
          if (!bit(selection.run, c.ordinal)) continue;
          known_hit = bit(selection.exact, c.ordinal);
        }
      }
      mark.before_rule();
      if (timed_match(c.rule, subject, length, function_name, walk, known_hit) != 0 &&
          visit(context, c.rule)) {
        return c.rule;
      }
    }
    return script_walk(function_name, subject, length, &mark, walk, visit, context);
  }
  uint32_t steps = 0;
  for (const RuleGroup* g = first_group(); g != nullptr && steps < kMaxListWalk;
       g = g->next, ++steps) {
    if (ovra_is_group_enabled(g, app_id, wanted) == 0) continue;
    for (const RuleGroupCell* c = g->rules; c != nullptr && steps < kMaxListWalk;
         c = c->next, ++steps) {
      Rule* r = c->rule;
      if (r == nullptr || r->level < min_level || (r->target & kTargetBeforeExecutionNegative) != 0) {
        continue;
      }
      mark.before_rule();
      if (timed_match(r, subject, length, function_name, walk) != 0 && visit(context, r)) return r;
    }
  }
  return script_walk(function_name, subject, length, &mark, walk, visit, context);
}

Rule* walk_request_start(int min_level, int app_id, int64_t group_id, const char* script_path,
                         MatchVisitor visit, void* context) {
  static char empty[1] = {'\0'};
  uint32_t steps = 0;
  for (const RuleGroup* g = first_group(); g != nullptr && steps < kMaxListWalk;
       g = g->next, ++steps) {
    if (ovra_is_group_enabled(g, app_id, static_cast<uint64_t>(group_id)) == 0) continue;
    for (const RuleGroupCell* c = g->rules; c != nullptr && steps < kMaxListWalk;
         c = c->next, ++steps) {
      Rule* r = c->rule;
      if (r == nullptr || r->level < min_level || (r->target & kTargetBeforeExecutionNegative) == 0) {
        continue;
      }
      const uint64_t start = timer_start();
      bool chosen = false;
      if (ovra_target_before_execution_negative(r, script_path) != 0) {
        chosen = r->no_fp_check == 1 || ovra_check_fp_inner(empty, 0, 0, fp_index_of(r)) == 0;
      }
      timer_book(static_cast<uint32_t>(r->id), start);
      if (chosen && visit(context, r)) return r;
    }
  }
  return nullptr;
}

}  // namespace checks

extern "C" Rule* ovra_script_default_recognizer(const char* function_name, char* subject,
                                                uint64_t length) {
  return checks::walk_script(function_name, subject, length, stop_at_first, nullptr);
}

extern "C" Rule* ovra_default_recognizer(const char* function_name, char* subject, uint64_t length,
                                         int min_level, int app_id, int group_id) {
  return checks::walk_call(function_name, subject, length, min_level, app_id, group_id,
                           stop_at_first, nullptr);
}

extern "C" Rule* ovra_default_recognizer_rinit(int min_level, int app_id, int64_t group_id,
                                               const char* script_path) {
  return checks::walk_request_start(min_level, app_id, group_id, script_path, stop_at_first,
                                    nullptr);
}

extern "C" void ovra_check_chain(void* /*handle*/, CheckResult* result, int log_flag,
                                 const char* function_name, char* subject, uint64_t subject_len,
                                 int min_level, int group_id) {
  if (result == nullptr) return;
  // Cleared first, so that without a match finish_verdict still receives a result with nothing
  // detected and null texts.
  std::memset(result, 0, sizeof *result);
  if (const Rule* r = ovra_default_recognizer(function_name, subject, subject_len, min_level,
                                              ovra_get_app_id(), group_id)) {
    fill_from_rule(result, r);
  }
  checks::finish_verdict(result, log_flag);
}

extern "C" void ovra_check_chain_rinit(CheckResult* result, int log_flag, int min_level,
                                       int group_id, const char* script_path) {
  if (result == nullptr) return;
  std::memset(result, 0, sizeof *result);
  static const char empty[1] = {'\0'};
  const checks::RinitHook rinit = checks::database_hooks().rinit;
  // A nonzero answer settles the check even when the database found nothing; the image is walked
  // only after a zero answer or without a hook.
  const bool handled = rinit != nullptr && rinit(result, min_level, group_id, empty, 0) != 0;
  if (!handled) {
    if (const Rule* r =
            ovra_default_recognizer_rinit(min_level, ovra_get_app_id(), group_id, script_path)) {
      fill_from_rule(result, r);
    }
  }
  checks::finish_verdict(result, log_flag);
}

extern "C" int ovra_check_chain_ready(void) {
  if (ovra_get_global_data() != nullptr) return 1;
  const checks::ReadyHook ready = checks::database_hooks().ready;
  return ready != nullptr && ready() != 0 ? 1 : 0;
}

extern "C" int ovra_result_action(const CheckResult* result, int action) {
  if (result == nullptr) return 0;
  if (result->recognizer == OVRA_RECOGNIZER_INTERNAL || result->rule_id == rule_ids::kNeverActs) return 0;
  return action;
}

extern "C" const char* ovra_action_name(int action) {
  if (action < 0 || action >= static_cast<int>(sizeof kActionNames / sizeof kActionNames[0])) {
    return nullptr;
  }
  return kActionNames[action];
}

extern "C" void ovra_func_foreach(OvraFuncVisitor visitor) {
  if (visitor == nullptr) return;
  const checks::ForeachHook foreach = checks::database_hooks().foreach;
  // A database that enumerates replaces both tables; nothing below is added to its list.
  if (foreach != nullptr && foreach(visitor) != 0) return;
  StrMap* hooked = slot_hooked_funcs();
  StrMap* loggers = slot_writeloggers();
  if (hooked != nullptr) {
    // At most nnodes entries: a damaged chain cannot loop the walk.
    uint32_t left = hooked->nnodes;
    StrMapIter it = map_iter_();
    for (const char* name; left > 0 && (name = map_next_(hooked, &it)) != nullptr; --left) {
      // A name in both tables is reported once, here, with both flags set. With system and exec
      // hooked, and exec and fopen as loggers, the visitor gets system (1, 0), exec (1, 1) and
      // later fopen (0, 1).
      const int in_loggers = loggers != nullptr && map_get_(loggers, name) != nullptr ? 1 : 0;
      visitor(name, map_value_(&it), 1, in_loggers, 0);
    }
  }
  if (loggers != nullptr) {
    uint32_t left = loggers->nnodes;
    StrMapIter it = map_iter_();
    for (const char* name; left > 0 && (name = map_next_(loggers, &it)) != nullptr; --left) {
      // Already reported by the first loop.
      if (hooked != nullptr && map_get_(hooked, name) != nullptr) continue;
      visitor(name, nullptr, 0, 1, 0);
    }
  }
}

// ---- preparing the image's expressions ---------------------------------------------------------

namespace {

void prepare_condition(const RuleRe& c) {
  if (c.kind != kMatchRegex || c.status <= 0) return;
  checks::expr_prepare({c.code, c.code_size, nullptr, 0, c.text, static_cast<uint64_t>(c.len)}, false);
}

}  // namespace

// Every group's rules, as the walks run them: the detection anchored, the
// argument conditions and the script extension unanchored (see
// detection_hits and prechecks.cc), and the remote-code patterns.
// False-positive patterns (run only once a rule matched) and the per-script
// rules stay to their first run.
extern "C" int32_t ovra_prepare_expressions(void) {
  // A bound database answers for the detections: nothing to prepare.
  if (checks::selection_hook() != nullptr) return 0;
  int32_t prepared = 0;
  uint32_t steps = 0;
  for (const RuleGroup* g = first_group(); g != nullptr && steps < kMaxListWalk; g = g->next, ++steps) {
    for (const RuleGroupCell* c = g->rules; c != nullptr && steps < kMaxListWalk; c = c->next, ++steps) {
      const Rule* r = c->rule;
      if (r == nullptr) continue;
      if (r->detection_kind == kDetectionRegex && r->status > 0) {
        checks::expr_prepare({r->code, r->code_size, r->study, r->study_size, r->pattern, 0}, true);
        ++prepared;
      }
      prepare_condition(r->check_buf);
      prepare_condition(r->file_op_name);
      prepare_condition(r->file_op_content);
      if (r->script_ext_kind == kMatchRegex && r->script_ext_status > 0) {
        checks::expr_prepare({r->script_ext_code, r->script_ext_code_size, nullptr, 0, r->script_ext,
                              r->script_ext_len},
                             false);
      }
    }
  }
  // The remote-code patterns, run on the arguments of every call of a
  // function with list flags (args/params.cc: anchored, no start
  // optimisation; bound to this process with the image).
  if (const GlobalData* root = ovra_get_global_data()) {
    steps = 0;
    for (const RcePattern* p = root->rce_patterns; p != nullptr && steps < kMaxListWalk; p = p->next, ++steps) {
      if (p->status <= 0) continue;
      const ovra_internal::StoredExpression x{p->code, p->code_size, p->study, p->study_size, p->pattern, 0};
      ovra_internal::engine_form(x, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE);
    }
  }
  return prepared;
}
