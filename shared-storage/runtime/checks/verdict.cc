/*
 * Turns a matched rule into a CheckResult, applies the closing adjustments to it and works out
 * which action it calls for. fill_verdict sets the fields from the rule; finish_verdict then reads
 * the id and the detected flag, so both must already hold their values, and it may replace the
 * recognizer. carried_action changes nothing: it weighs the result's fields against the rule's own
 * action code.
 */
#include "runtime/checks/verdict.h"

#include "layout/rule_ids.h"
#include "runtime/checks/inputs.h"

namespace checks {

namespace {

constexpr const char kCommonRecognizer[] = "Common recognizer";
constexpr const char kInternalRecognizer[] = "Internal recognizer";
constexpr const char kLogRecognizer[] = "Log recognizer";

}  // namespace

void fill_verdict(CheckResult* result, int64_t id, int32_t action, bool block_excl,
                  const char* description) {
  const auto uid = static_cast<uint64_t>(id);
  result->block_mode =
      (action == OVRA_ACTION_BLOCK ||
       (uid >= uint64_t{rule_ids::kBlockFirst} && uid <= uint64_t{rule_ids::kBlockLast})) ? OVRA_BLOCK : OVRA_BLOCK_NONE;
  // Runs after the assignment above so that the exclusion mode replaces whatever was chosen there;
  // a no_action rule keeps the mode its id range gave it.
  if (action != OVRA_ACTION_NO_ACTION && block_excl) result->block_mode = OVRA_BLOCK_EXCL;
  result->recognizer = OVRA_RECOGNIZER_COMMON;
  result->rule_id = static_cast<int32_t>(static_cast<uint32_t>(uid));
  result->detected = 1;
  result->recognizer_name = kCommonRecognizer;
  result->description = description;
}

int32_t carried_action(const CheckResult& verdict, int32_t rule_action) {
  if (verdict.detected != 1) return OVRA_JUDGED_NONE;
  if (verdict.recognizer == OVRA_RECOGNIZER_LOG) return OVRA_JUDGED_LOG;
  if (verdict.rule_id >= rule_ids::kInternalFirst || verdict.rule_id == rule_ids::kNeverActs) {
    return OVRA_JUDGED_NONE;
  }
  // Either block mode counts here, so a log rule filled with block_excl blocks too.
  const bool promoted = verdict.block_mode != OVRA_BLOCK_NONE;
  switch (rule_action) {
    case OVRA_ACTION_LOG:
      return promoted ? OVRA_JUDGED_BLOCK : OVRA_JUDGED_LOG;
    case OVRA_ACTION_NO_ACTION:
      return promoted ? OVRA_JUDGED_BLOCK : OVRA_JUDGED_NONE;
    case OVRA_ACTION_BLOCK:
      return OVRA_JUDGED_BLOCK;
    case OVRA_ACTION_KILL:
      return OVRA_JUDGED_KILL;
    case OVRA_ACTION_DISABLED:
      return OVRA_JUDGED_NONE;
    default:
      return OVRA_JUDGED_LOG;
  }
}

void finish_verdict(CheckResult* result, int log_flag) {
  if (result->rule_id >= rule_ids::kInternalFirst || (logger_mode() && result->detected == 1)) {
    result->recognizer = OVRA_RECOGNIZER_INTERNAL;
    result->recognizer_name = kInternalRecognizer;
  }
  if (log_flag != 0) {
    result->reserved = 0;
    // Comes after the internal step, so with nothing detected the log recognizer wins even if a
    // leftover id has just made the result internal.
    if (result->detected != 1) {
      result->recognizer_name = kLogRecognizer;
      result->recognizer = OVRA_RECOGNIZER_LOG;
      result->rule_id = 0;
      result->detected = 1;
    }
  }
}

}  // namespace checks
