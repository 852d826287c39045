// Fixed paths of the runtime: the module's options directory and every file
// and directory under it that the library opens by itself.
//
// This is the one place where these names are written. Every path is the
// options directory followed by a fixed suffix:
//
//   accessor           suffix                              used by
//   options_dir        "" (the directory, ends with "/")   all of the below
//   sig_rules          "sigs/PA_RULES_VERSION/.rules"      loader, image pair S
//   sig_rules_dump     "sigs/PA_RULES_VERSION/.rulesdump"  loader, image pair S
//   sig_database       "sigs/PA_RULES_VERSION/.rules.v2"   multi-pattern database
//   main_rules         ".rules"                            loader, image pair M
//   main_rules_dump    ".rulesdump"                        loader, image pair M
//   main_database      ".rules.v2"                         multi-pattern database
//   lock_file          ".ovra-lock"                        shared lock of a restore
//   applications_dir   "applications/"                     per-tenant whitelists
//   global_whitelist   "rules_whitelist"                   whitelist without tenant
//   script_rules_dir   "phptarvosy.compiled.rules/"        per-script rules
//   exclude_list       "pd-combined-compiled"              exclude-list expression
//
// and the script list, under script_rules_dir (a table of its own, so that the
// longest path of the first table still bounds the options directory):
//
//   script_list_dump   "autorules.slistdump"               mmap dump, tried first
//   script_list        "autorules.slist"                   the script list
//
// The returned texts are static and stay valid for the life of the process;
// they change only when a test moves the options directory.
#pragma once

#include <cstddef>

#define OVRA_SCRIPT_RULES_DIR "phptarvosy.compiled.rules/"

// X(accessor, suffix): the table above, in code.
#define OVRA_FIXED_PATHS(X)                                  \
  X(options_dir, "")                                         \
  X(sig_rules, "sigs/PA_RULES_VERSION/.rules")               \
  X(sig_rules_dump, "sigs/PA_RULES_VERSION/.rulesdump")      \
  X(sig_database, "sigs/PA_RULES_VERSION/.rules.v2")         \
  X(main_rules, ".rules")                                    \
  X(main_rules_dump, ".rulesdump")                           \
  X(main_database, ".rules.v2")                              \
  X(lock_file, ".ovra-lock")                                 \
  X(applications_dir, "applications/")                       \
  X(global_whitelist, "rules_whitelist")                     \
  X(script_rules_dir, OVRA_SCRIPT_RULES_DIR)                 \
  X(exclude_list, "pd-combined-compiled")

// X(accessor, name): the script list's files, each script_rules_dir + name.
#define OVRA_SCRIPT_LIST_PATHS(X)           \
  X(script_list_dump, "autorules.slistdump") \
  X(script_list, "autorules.slist")

namespace opts_path {

// Capacity of each path buffer, NUL included.
inline constexpr size_t kPathCapacity = 1024;

#define OVRA_DECLARE_PATH(name, suffix) const char* name();
OVRA_FIXED_PATHS(OVRA_DECLARE_PATH)
OVRA_SCRIPT_LIST_PATHS(OVRA_DECLARE_PATH)
#undef OVRA_DECLARE_PATH

}  // namespace opts_path

// Hooks for tests. The namespace keeps them out of the shared library's
// exported symbols (only ovra_* names are exported): a host cannot move the
// options directory.
namespace ovra_internal {

// Moves the options directory to `dir` (with or without a trailing "/") and
// rebuilds every path under it; null restores the installed directory.
// Returns false, changing nothing, when a path would not fit kPathCapacity.
// REQUIRES: no other thread uses the library during the call.
bool set_options_dir(const char* dir);

}  // namespace ovra_internal
