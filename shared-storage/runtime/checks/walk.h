// The walks of the check chain with a say in when they end: every rule that
// matches is handed to a visitor in walk order, and the visitor decides
// whether the walk goes on. The first-match recognizers of the chain are these
// walks with a visitor that always stops; a host judge that must see past a
// rule that only logs keeps walking.
//
// The subject mark of a walk (see chain.cc) holds across the visitor: each
// rule is judged on the subject as the host passed it, and when the walk ends
// the subject carries the mark if any rule set one.
#pragma once

#include <cstdint>

#include "layout/rule.h"

namespace checks {

// Called with each matching rule; returns true to end the walk there.
using MatchVisitor = bool (*)(void* context, Rule* rule);

// The call walk: the image's groups in order (group filter with app_id and
// group_id, level filter, no
// request-start rules), then the running script's rules. Returns the rule at
// which the visitor ended the walk, or null when it walked to the end.
Rule* walk_call(const char* function_name, char* subject, uint64_t length, int min_level,
                int app_id, int group_id, MatchVisitor visit, void* context);

// The running script's rules alone (the script stage of the call walk).
Rule* walk_script(const char* function_name, char* subject, uint64_t length, MatchVisitor visit,
                  void* context);

// The request-start walk over the image's request-start rules.
Rule* walk_request_start(int min_level, int app_id, int64_t group_id, const char* script_path,
                         MatchVisitor visit, void* context);

}  // namespace checks
