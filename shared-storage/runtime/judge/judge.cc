// The judge of one hooked call: everything a host does between catching a
// call and acting on it, in one place, so that every host (the PHP extension,
// ovra-check) carries out the same action for the same call.
//
// It sits above the check chain and the database check and uses their walks
// with a visitor that keeps going past the rules that match: the action is the
// strongest among them (kill, block, log; the first in rule order among
// equals), so that a rule that only logs never hides a later rule that blocks.
// The walk ends early only at a kill, which nothing outranks. The verdict that
// is reported is the deciding rule's, with the chain's final steps applied; the
// logger log mode may turn its report internal but never changes the action.
//
// The subject is judged whole, from a private copy (a rule may upper-case its
// first byte; the host's bytes are never written). The call store keeps its
// own rule (ten values, a value above 1024 bytes cut to 1023), and what
// ovra_get_params_*() hand out is the store's; but the checks that read an
// argument (the prechecks, the argument tests, the database's argument
// conditions) see it whole: for the length of one judgement, a private copy
// of each argument the store cut is laid over its slot. Each copy is made
// once per judgement, so the cost is linear in the arguments' length.
#include <cstdlib>
#include <cstring>

#include "layout/rule.h"
#include "layout/rule_ids.h"
#include "runtime/args/params.h"
#include "runtime/checks/inputs.h"
#include "runtime/checks/verdict.h"
#include "runtime/checks/walk.h"
#include "runtime/database/database.h"
#include "runtime/database/match.h"
#include "runtime/include/ovra_ext.h"

namespace {

constexpr const char* kActionNames[] = {"none", "log", "block", "kill"};
constexpr const char* kUnjudgedTexts[] = {"judged", "no rules loaded", "function not hooked"};

// Subjects up to this size are copied into the static buffer; longer ones
// into a heap copy that lives for one judgement.
constexpr size_t kSubjectBuffer = 8192;
char g_subject[kSubjectBuffer];

// The strongest verdict of the walks so far.
struct Strongest {
  CheckResult verdict{};  // as the rule filled it, before the final steps
  int32_t rule_action = -1;
  int32_t action = OVRA_JUDGED_NONE;
  bool any = false;
  const db_layout::DbRule* db_rule = nullptr;  // database mode: the deciding rule

  // Takes a matched verdict when it outranks the one taken; returns true once
  // nothing can outrank it.
  bool offer(const CheckResult& v, int32_t code, const db_layout::DbRule* from_db) {
    const int32_t a = checks::carried_action(v, code);
    if (!any || a > action) {
      verdict = v;
      rule_action = code;
      action = a;
      any = true;
      db_rule = from_db;
    }
    return action == OVRA_JUDGED_KILL;
  }
};

bool take_rule(void* context, Rule* rule) {
  CheckResult v{};
  checks::fill_verdict(&v, rule->id, rule->action, rule->check_block == 2, rule->description);
  return static_cast<Strongest*>(context)->offer(v, rule->action, nullptr);
}

bool take_db_rule(void* context, const db_layout::DbRule* rule) {
  CheckResult v{};
  db_match::fill_from_db_rule(&v, rule);
  db_layout::DbRule r;
  std::memcpy(&r, rule, sizeof r);
  return static_cast<Strongest*>(context)->offer(v, r.action, rule);
}

// A private, NUL-terminated copy of a subject; null data is the empty text.
class SubjectCopy {
 public:
  SubjectCopy(const char* data, uint64_t length) : length_(data != nullptr ? length : 0) {
    if (length_ < kSubjectBuffer) {
      text_ = g_subject;
    } else if (length_ < SIZE_MAX) {
      heap_ = static_cast<char*>(std::malloc(static_cast<size_t>(length_) + 1));
      text_ = heap_;
    }
    if (text_ == nullptr) return;
    if (length_ > 0) std::memcpy(text_, data, static_cast<size_t>(length_));
    text_[length_] = '\0';
  }
  ~SubjectCopy() { std::free(heap_); }
  SubjectCopy(const SubjectCopy&) = delete;
  SubjectCopy& operator=(const SubjectCopy&) = delete;

  bool ok() const { return text_ != nullptr; }
  char* text() { return text_; }
  uint64_t length() const { return length_; }

 private:
  uint64_t length_;
  char* text_ = nullptr;
  char* heap_ = nullptr;
};

bool database_mode() {
  return ovra_get_database_version() == 1 && db_base() != nullptr;
}

const char* set_name(const db_layout::DbRuleSet* set) {
  uint64_t name;
  std::memcpy(&name, &set->name, sizeof name);
  return reinterpret_cast<const char*>(db_base() + name);
}

// One walk over a subject in either mode, into `best`.
void judge_subject(const char* function, const db_layout::DbRuleSet* set, char* subject,
                   uint64_t length, const OvraCall& call, Strongest* best) {
  if (set == nullptr) {
    checks::walk_call(function, subject, length, call.min_level, ovra_get_app_id(), call.group_id,
                      take_rule, best);
    return;
  }
  const uint64_t start = checks::timer_start();
  uint64_t word0 = 0;
  const db_layout::DbRule* ended = db_match::match_rules(
      set, subject, length, call.min_level, call.group_id, &word0, take_db_rule, best);
  checks::timer_book(static_cast<uint32_t>(400 + set->letter), start);
  // The running script's rules come after the database's, unless a
  // suppression entry closed them.
  if (ended == nullptr && (word0 & db_layout::kSetScriptRules) != 0) {
    checks::walk_script(set_name(set), subject, length, take_rule, best);
  }
}

// The call store and, over the values it cuts, the whole arguments for the
// checks. Owns the copies; the view ends with the object.
class CallArguments {
 public:
  CallArguments() = default;
  ~CallArguments() {
    ovra_internal::clear_judged_arguments();
    for (char* c : copies_) std::free(c);
  }
  CallArguments(const CallArguments&) = delete;
  CallArguments& operator=(const CallArguments&) = delete;

  // Fills the store with `first` in place of the first argument (there is one
  // even for a call without arguments when `first` is given), then the
  // others, and lays the whole text of every value the store cut over its
  // slot. False when a copy cannot be had.
  bool store(const OvraCall& call, const char* first, uint64_t first_length) {
    ovra_free_func_params_new();
    const uint32_t count = call.arg_count > 0 ? call.arg_count : (first != nullptr ? 1 : 0);
    for (uint32_t i = 0; i < count && i < OVRA_PARAMS_NEW_SLOTS; ++i) {
      const char* data = i == 0 ? first : call.args[i].data;
      const uint64_t n = data != nullptr ? (i == 0 ? first_length : call.args[i].length) : 0;
      ovra_add_func_param_new(data != nullptr ? data : "", n);
      if (n <= OVRA_PARAM_MAX_LEN) continue;
      // The first argument differs between the passes (as written, resolved).
      if (i == 0 || copies_[i] == nullptr) {
        std::free(copies_[i]);
        copies_[i] = whole_copy(data, n);
        if (copies_[i] == nullptr) return false;
      }
      ovra_internal::set_judged_argument(static_cast<int32_t>(i), copies_[i],
                                         static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // The value as the store would keep it if it kept it all: up to the first
  // NUL, zero bytes after it, NUL-terminated at `n`.
  static char* whole_copy(const char* data, uint64_t n) {
    if (n >= SIZE_MAX) return nullptr;
    const size_t size = static_cast<size_t>(n);
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (out == nullptr) return nullptr;
    const void* nul = std::memchr(data, '\0', size);
    const size_t text = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
    std::memcpy(out, data, text);
    std::memset(out + text, 0, size + 1 - text);
    return out;
  }

  char* copies_[OVRA_PARAMS_NEW_SLOTS] = {};
};

bool valid(const OvraCall& call) {
  if ((call.flags & OVRA_CALL_REQUEST_START) == 0 && call.function == nullptr) return false;
  if (call.arg_count > 0 && call.args == nullptr) return false;
  for (uint32_t i = 0; i < call.arg_count; ++i) {
    if (call.args[i].data == nullptr && call.args[i].length > 0) return false;
  }
  return true;
}

// The request start: the request-start rules of the image, or of the
// database when one is in use.
void judge_request_start(const OvraCall& call, Strongest* best) {
  const char* script = call.script != nullptr ? call.script : ovra_get_cur_php_fname();
  if (db_base() != nullptr) {
    // A mapped database decides the request start, as in the chain.
    if (const db_layout::DbRuleSet* set = db_request_start_set()) {
      static const char empty[1] = {'\0'};
      const uint64_t start = checks::timer_start();
      db_match::match_rules(set, empty, 0, call.min_level, call.group_id, nullptr, take_db_rule,
                            best);
      checks::timer_book(301, start);
    }
    return;
  }
  checks::walk_request_start(call.min_level, ovra_get_app_id(), call.group_id, script, take_rule,
                             best);
}

// The hook code and, in database mode, the rule set of the called function;
// false when the loaded rules do not hook it.
bool hooked(const OvraCall& call, char code[4], const db_layout::DbRuleSet** set) {
  *set = nullptr;
  std::memset(code, 0, 4);
  if (database_mode()) {
    *set = call.rule_set != nullptr ? db_checked_set(call.rule_set)
                                    : db_rule_set_named(call.function);
    if (*set == nullptr || (*set)->letter == 0) return false;
    if (call.hook_code != nullptr) {
      std::memcpy(code, call.hook_code, 3);
    } else {
      ovra_pd_database_make_info(reinterpret_cast<const OvraDbRuleSet*>(*set), code);
    }
    return true;
  }
  if (call.hook_code != nullptr) {
    std::memcpy(code, call.hook_code, 3);
    return true;
  }
  return ovra_is_function_hooked(call.function, code) != nullptr;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

extern "C" int32_t ovra_judge_call(const OvraCall* call, OvraJudgement* out) {
  if (out != nullptr) {
    std::memset(out, 0, sizeof *out);
    out->rule_action = -1;
  }
  if (call == nullptr || out == nullptr || !valid(*call)) return OVRA_JUDGE_BAD_CALL;
  // Unless the checks mark it, the subject's first byte is as the host gave it.
  if (call->arg_count > 0 && call->args[0].length > 0) out->subject_mark = call->args[0].data[0];
  if (ovra_check_chain_ready() == 0) {
    out->unjudged = OVRA_UNJUDGED_NO_RULES;
    return OVRA_JUDGE_OK;
  }
  const bool request_start = (call->flags & OVRA_CALL_REQUEST_START) != 0;
  char code[4];
  const db_layout::DbRuleSet* set = nullptr;
  if (!request_start && !hooked(*call, code, &set)) {
    out->unjudged = OVRA_UNJUDGED_NOT_HOOKED;
    return OVRA_JUDGE_OK;
  }
  if (call->script != nullptr) ovra_set_cur_php_fname(call->script, nullptr, 0);

  Strongest best;
  CallArguments arguments;
  if (request_start) {
    judge_request_start(*call, &best);
  } else {
    const char* first = call->arg_count > 0 ? call->args[0].data : nullptr;
    const uint64_t first_length = first != nullptr ? call->args[0].length : 0;
    SubjectCopy subject(first, first_length);
    if (!subject.ok()) return OVRA_JUDGE_NO_MEMORY;
    if (!arguments.store(*call, first, first_length)) return OVRA_JUDGE_NO_MEMORY;

    char letter = code[0] != '\0' ? code[0] : '?';
    const char before = letter;
    ovra_param_check(&letter, nullptr, ovra_get_params_flags(code));
    ovra_queue_buffer_add(letter);
    out->args_hit = letter != before ? 1 : 0;

    const char* function = set != nullptr ? set_name(set) : call->function;
    judge_subject(function, set, subject.text(), subject.length(), *call, &best);
    out->subject_mark = subject.length() > 0 ? subject.text()[0] : '\0';

    // An include judged as the script wrote it is judged again as resolved.
    const char* resolved = call->resolved_path;
    if (resolved != nullptr && best.action != OVRA_JUDGED_KILL &&
        (std::strlen(resolved) != first_length ||
         (first_length > 0 && std::memcmp(resolved, first, first_length) != 0))) {
      const uint64_t n = std::strlen(resolved);
      SubjectCopy again(resolved, n);
      if (!again.ok()) return OVRA_JUDGE_NO_MEMORY;
      if (!arguments.store(*call, resolved, n)) return OVRA_JUDGE_NO_MEMORY;
      judge_subject(function, set, again.text(), again.length(), *call, &best);
    }
    if (best.db_rule != nullptr && db_match::needs_arguments(best.db_rule)) {
      ovra_queue_buffer_uppercase_last();
      letter = upper(letter);
    }
    out->trail_letter = letter;
  }

  CheckResult v = best.verdict;
  const bool internal_rule = v.rule_id >= rule_ids::kInternalFirst;
  checks::finish_verdict(&v, (call->flags & OVRA_CALL_LOG) != 0 ? 1 : 0);
  out->action = checks::carried_action(v, best.rule_action);
  out->detected = v.detected;
  out->recognizer = v.recognizer;
  out->rule_id = v.rule_id;
  out->block_mode = v.block_mode;
  out->description = v.description;
  out->recognizer_name = v.recognizer_name;
  out->rule_action = best.any ? best.rule_action : -1;
  out->logger_mode = v.recognizer == OVRA_RECOGNIZER_INTERNAL && !internal_rule ? 1 : 0;
  return OVRA_JUDGE_OK;
}

extern "C" const char* ovra_judged_action_name(int32_t action) {
  if (action < 0 || action >= static_cast<int32_t>(sizeof kActionNames / sizeof kActionNames[0])) {
    return nullptr;
  }
  return kActionNames[action];
}

extern "C" const char* ovra_unjudged_reason(int32_t reason) {
  if (reason < 0 ||
      reason >= static_cast<int32_t>(sizeof kUnjudgedTexts / sizeof kUnjudgedTexts[0])) {
    return nullptr;
  }
  return kUnjudgedTexts[reason];
}
