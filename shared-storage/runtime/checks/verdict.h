// Filling a CheckResult: the one place where a matched rule becomes a verdict
// and where the final steps (internal rules, the logger log mode, the log
// verdict) are applied, for the check chain and for database mode alike.
#pragma once

#include <cstdint>

#include "runtime/include/ovra_ext.h"

namespace checks {

// Fills `result` from a matched rule: its id (low 32 bits), the block mode
// from its action, its id range and `block_excl` (the exclusion rule), the
// common recognizer and its description (may be null).
void fill_verdict(CheckResult* result, int64_t id, int32_t action, bool block_excl,
                  const char* description);

// The action a host carries out for a verdict (OVRA_JUDGED_*), given the
// action code of the rule that filled it (-1 without one): no verdict, an
// internal rule (id above 119999) and rule 127510 carry none; the log
// verdict logs; a block mode makes a log or no_action rule block; "disabled"
// and "no_action" carry none; a code no rule can have logs (a verdict is
// never dropped). The recognizer that the logger log mode sets is not read:
// that mode changes how a verdict is reported, never what is done.
int32_t carried_action(const CheckResult& verdict, int32_t rule_action);

// The steps after the walk: an id above 119999 or the logger log mode turn a
// verdict internal; with log_flag, no verdict becomes the log verdict.
void finish_verdict(CheckResult* result, int log_flag);

}  // namespace checks
