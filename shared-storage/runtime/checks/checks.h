// Internal side of the verdict engine: the hook points through which the
// multi-pattern database and the exclude list take part in the checks, the
// component-wise suffix lookup of the excusing sets, and the subject mark.
// The host-facing functions are declared in ovra.h (checks and verdicts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/rev_set.h"
#include "layout/rule.h"
#include "runtime/include/ovra.h"

namespace checks {

// ---- hook points of the multi-pattern database ---------------------------------------
// Until a database is loaded every hook is null and answers "not handled":
// the request-start chain walks the image, the function enumeration offers the
// image's tables and the exclude-list precheck answers 0 (no list loaded).

// The database's request-start check; returns 0 when no database is mapped
// (the image decides), else 1 (the database decided, found or not).
using RinitHook = int (*)(CheckResult* result, int min_level, int group_id, const char* subject,
                          uint64_t length);
// The database's function enumeration; returns 1 when it enumerated.
using ForeachHook = int (*)(OvraFuncVisitor visitor);
// The exclude list: returns -1 when the option is off or no list is loaded,
// else 1 when the expression hits anywhere in path[0, length), else 0.
using ExcludeHook = int (*)(const char* path, size_t length);
// True while a database is loaded (ovra_check_chain_ready()).
using ReadyHook = int (*)();

struct DatabaseHooks {
  RinitHook rinit;
  ForeachHook foreach;
  ExcludeHook exclude;
  ReadyHook ready;
};

// Installs the hooks (null members: not handled). The database unit calls it
// when it maps or releases a database.
void set_database_hooks(const DatabaseHooks& hooks);
const DatabaseHooks& database_hooks();

// ---- excusing-set lookups -------------------------------------------------------------

// True when an entry of `set` equals a whole trailing part of path[0, length)
// that starts at a component boundary (the start of the path, or just after
// or at a "/"). Unlike the plain suffix search, "wp-config.php" does not
// cover "evilwp-config.php".
bool set_holds_trailing_components(const RevOrderedSet* set, const char* path, size_t length);

// The list of index slot `i` (bounded by the index's count and its keys), or
// null.
const Rule* fp_list_at(const FpIndex* index, int i);

// Longest walk over a linked list of the image (rules, groups, cells, fp
// records): a damaged image with a cycle ends the walk here instead of
// hanging the worker.
inline constexpr uint32_t kMaxListWalk = 1u << 20;

}  // namespace checks
