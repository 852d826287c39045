// Hook points through which the multi-pattern database takes part in the
// checks. While no database is loaded every hook answers "not handled": the
// request-start chain walks the image and the function enumeration offers the
// image's tables. The rule state (runtime/rules/) installs the database's
// answers once per process; they answer "not handled" themselves while no
// database is mapped. The exclude hook replaces the loaded exclude list
// (exclude_list.h) while set; null means that list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra_ext.h"

namespace checks {

// The database's request-start check; returns 0 when no database is mapped
// (the image decides), else 1 (the database decided, found or not).
using RinitHook = int (*)(CheckResult* result, int min_level, int group_id, const char* subject,
                          uint64_t length);
// The database's function enumeration; returns 1 when it enumerated.
using ForeachHook = int (*)(OvraFuncVisitor visitor);
// An exclude list: returns -1 when the option is off or no list is loaded,
// else 1 when the expression hits anywhere in path[0, length), else 0.
using ExcludeHook = int (*)(const char* path, size_t length);
// Returns 1 while a database is loaded (ovra_check_chain_ready()).
using ReadyHook = int (*)();

struct DatabaseHooks {
  RinitHook rinit;
  ForeachHook foreach;
  ExcludeHook exclude;
  ReadyHook ready;
};

// The rules of one call that a database bound to the loaded image lets the
// group walk evaluate, by ordinal (candidates.h): `run` has the bit of every
// rule whose detection can hit the subject or that is evaluated always;
// `exact` the bit of every rule whose detection is known to hit (no
// expression run needed). Both hold `bits` bits and stay valid until the next
// selection.
struct RuleSelection {
  const uint64_t* run;
  const uint64_t* exact;
  uint32_t bits;
};
// Fills *out for a call of function_name with the subject; returns false when
// it cannot tell (no bound database, a subject too long to scan, a failed
// scan): every rule is then evaluated.
using SelectHook = bool (*)(const char* function_name, const char* subject, uint64_t length,
                            RuleSelection* out);
void set_selection_hook(SelectHook hook);
SelectHook selection_hook();

// Installs the hooks (null members: not handled).
void set_database_hooks(const DatabaseHooks& hooks);
const DatabaseHooks& database_hooks();

}  // namespace checks
