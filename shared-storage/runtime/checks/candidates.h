// Candidate lists of the group walk: for each PHP function, the rules of the
// loaded image that can match a call of it, in walk order (groups in file
// order, each group's rules in order). A rule whose function list does not
// name the function can never match such a call (its function-name precheck
// fails), so leaving it out keeps the first match of the full walk; the
// counters then see only the candidates evaluated.
//
// A rule without a function list, or one judged by the mail heuristic alone,
// is a candidate for every function: it is kept once, in the universal list,
// and the walk merges the two lists by position. Request-start rules are left
// out: the call walk never takes them.
//
// The lists are built the first time a call is judged after a load, on the
// heap, and follow the loaded copy (rebuilt after every reload). When they
// cannot be built (no memory) the walk visits every rule as before.
#pragma once

#include <cstddef>
#include <cstdint>

#include "layout/rule.h"

namespace checks {

// Copies of the rule fields the walk tests before it touches the rule, so
// that a rule that cannot match costs no read of its record.
struct Candidate {
  uint32_t ordinal;  // position in the full walk
  int32_t level;     // the rule's level
  const RuleGroup* group;
  Rule* rule;
  // The byte a prefix or first-character detection needs at the subject's
  // start, or -1 when the detection is an expression (or has no byte).
  int32_t first;
};

// True when the candidate's detection cannot hit a subject of `length` bytes
// whose first byte is `first_byte` (the byte as the host passed it).
inline bool cannot_hit(const Candidate& c, uint64_t length, char first_byte) {
  if (c.first < 0) return false;
  return length == 0 || static_cast<unsigned char>(first_byte) != static_cast<unsigned>(c.first);
}

struct CandidateLists {
  const Candidate* specific;  // rules naming the function
  size_t specific_count;
  const Candidate* universal;  // rules for every function
  size_t universal_count;
};

// Fills *out for function_name (null: only the universal list). Returns false
// when no lists are available; the caller then walks the groups itself.
bool candidates_for(const char* function_name, CandidateLists* out);

// One function's lists as its caller keeps them across calls (a host's
// handle of the function): valid while the lists they point into are those
// of the same build, and taken again then without a lookup of the name.
struct KeptLists {
  uint64_t build = 0;  // the build they come from; 0: none yet
  CandidateLists lists{};
};

// As candidates_for(), from *kept when it is of the current build; otherwise
// looked up and kept there. kept may be null.
bool candidates_for(const char* function_name, KeptLists* kept, CandidateLists* out);

// Switches the lists off (tests and benchmarks compare both walks).
void set_candidate_lists_enabled(bool enabled);

}  // namespace checks
