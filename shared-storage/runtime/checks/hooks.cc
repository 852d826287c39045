// Hook points of the multi-pattern database (see hooks.h).
#include "runtime/checks/hooks.h"

namespace checks {
namespace {

DatabaseHooks g_hooks{};

}  // namespace

void set_database_hooks(const DatabaseHooks& hooks) { g_hooks = hooks; }

const DatabaseHooks& database_hooks() { return g_hooks; }

}  // namespace checks
