// Hook points of the multi-pattern database (see hooks.h).
#include "runtime/checks/hooks.h"

namespace checks {
namespace {

DatabaseHooks g_hooks{};
SelectHook g_select = nullptr;

}  // namespace

void set_database_hooks(const DatabaseHooks& hooks) { g_hooks = hooks; }

const DatabaseHooks& database_hooks() { return g_hooks; }

void set_selection_hook(SelectHook hook) { g_select = hook; }

SelectHook selection_hook() { return g_select; }

}  // namespace checks
