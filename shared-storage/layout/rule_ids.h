// Rule ids that mean something by their value alone. The rule sources hand out
// ids in ranges, and a range decides how the runtime treats a verdict whatever
// the rule's own fields say; the tool stores ids unchanged, so these ranges are
// part of what an image means.
#pragma once

#include <cstdint>

namespace rule_ids {

// Ids kBlockFirst..kBlockLast are the blocking rules: their verdict always
// carries block mode 1 (whatever the rule's action), and only their verdicts
// are relaxed by the open-read test for a call that merely reads a file.
inline constexpr int64_t kBlockFirst = 80000;
inline constexpr int64_t kBlockLast = 119999;

// Ids from kInternalFirst on are internal rules (probes of the rule authors):
// their verdict gets the internal recognizer, which a host logs but never acts on.
inline constexpr int64_t kInternalFirst = kBlockLast + 1;

// The one id whose verdict never leads to an action, even a common one: the
// action filter answers 0 for it.
inline constexpr int64_t kNeverActs = 127510;

}  // namespace rule_ids
