// Script rules at run time: the rules that apply to one PHP script only. The
// script list (an image whose root is a region StrMap from script name to the
// base name of that script's rule file) is loaded once per global copy; a
// script's rule file is loaded the first time its rules are asked for and
// cached under the lookup key, also when it has none (the absent marker), so
// that its files are not tried again until the cache is reset.
//
// Files, all in the script-rules directory (paths.h):
//   "autorules.slistdump"   mmap dump of the script list, tried first
//   "autorules.slist"       the script list
//   <base>".sruledump"      mmap dump of one script's rule file, tried first
//   <base>".srule"          one script's rule file; root = its first Rule
//
// Process-wide state, one thread at a time. The host-facing ovra_ functions
// are declared in ovra.h.
#pragma once

#include <cstdlib>

#include "layout/rule.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/file_probe.h"

// One loaded rule file, on the heap; owned by the cache and released by
// ovra_reset_script_rules().
struct ScriptRuleSet {
  Rule* first_rule;          // pointer number 0 of the image: the script's first rule
  void* image;               // the restored region
  OvraImageRelease release;  // free() for a ".srule", the unmapping release for a dump
};

// Number of memo slots of ovra_get_script_rules().
inline constexpr int kScriptRulesMemoSlots = 3;

// The script list map (pointer number 0 of the list image), or null when no
// list is loaded.
StrMap* script_list_map();

// A script list restored but not in use; `release` gives its image back.
struct ScriptList {
  void* image = nullptr;
  OvraImageRelease release = std::free;
  StrMap* map = nullptr;
};

// Restores the script list (its dump, else its plain file) without touching
// the list in force. Returns true with *out set, or false with *why naming
// the file and the reason (OVRA_LOAD_NOT_FOUND: neither file is there, also
// when a non-directory stands in place of the directory).
bool script_list_prepare(ScriptList* out, ovra_internal::LoadFailure* why);
// Releases the list in force with its cache and puts `list` in its place.
void script_list_install(ScriptList* list);
void script_list_discard(ScriptList* list);
// True while a script list is in force.
bool script_list_in_use();

// Tells the memo of ovra_get_script_rules() that the current script was set or
// cleared, so that no answer found for the previous one is given again. The
// token alone does not tell scripts apart: a host may pass the same buffer for
// successive scripts, so the memo checks both. Called by the current-script
// setters (identity/settings.cc).
void script_rules_new_script();
