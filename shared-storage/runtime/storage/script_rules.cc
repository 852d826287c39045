// Script rules at run time: the script list, the lazily filled cache of
// per-script rule files and the three memo slots that answer repeated lookups
// for the same script without touching any map.
//
// Failures of every kind (a missing file, an unrestorable image, an image
// without a root, a failed allocation) mean that the key has no rules; nothing
// is printed.
#include "runtime/storage/script_rules.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containers/strmap.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "runtime/expr/runner.h"
#include "runtime/storage/file_probe.h"
#include "runtime/storage/image_check.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/rebind.h"
#include "runtime/storage/region_root.h"

namespace {

// Cache value of a key known to have no rules.
ScriptRuleSet* const kAbsent = reinterpret_cast<ScriptRuleSet*>(~uintptr_t{0});

void* g_list_image;
OvraImageRelease g_list_release = std::free;
StrMap* g_list_map;

// Lookup key -> 8-byte ScriptRuleSet* or kAbsent.
StrMap g_cache;

// Per slot: the last token and the last answer (a set, kAbsent, or null).
struct Memo {
  const void* token;
  uint64_t generation;  // g_script_generation when the answer was found
  ScriptRuleSet* answer;
};
Memo g_memo[kScriptRulesMemoSlots];

// Changes whenever the current script is set or cleared.
uint64_t g_script_generation;

void release_image(void* image, OvraImageRelease release) {
  if (image != nullptr) release(image);
}

// Restores the image at `dump` (an mmap dump) when it maps, `sound` accepts it
// and it has a root, else the image file at `file` under the same checks; a
// null path is not tried. Returns the root with *image and *release set, or
// null with nothing left restored.
void* restore_dump_or_file(const char* dump, const char* file, bool (*sound)(const void*),
                           void** image, OvraImageRelease* release) {
  *image = nullptr;
  *release = std::free;
  if (dump != nullptr) {
    *image = brp_restore_mmap_dump(dump, release);
    if (*image != nullptr && sound(*image)) {
      if (void* root = image_root(*image)) return root;
    }
    release_image(*image, *release);
    *image = nullptr;
    *release = std::free;
  }
  if (file != nullptr) {
    *image = brp_restore_dump(file, kImageKey);
    if (*image != nullptr && sound(*image)) {
      if (void* root = image_root(*image)) return root;
    }
    release_image(*image, *release);
    *image = nullptr;
  }
  return nullptr;
}

// Restores the rule file of `base`: the dump, else the plain file (see
// restore_dump_or_file). Returns a new set, or null when neither gives one.
ScriptRuleSet* load_rule_file(const char* base) {
  char dump[OVRA_SCRIPT_RULES_PATH_SIZE];
  char file[OVRA_SCRIPT_RULES_PATH_SIZE];
  const char* dir = opts_path::script_rules_dir();
  int n = std::snprintf(dump, sizeof dump, "%s%s%s", dir, base, ".sruledump");
  const bool dump_fits = n > 0 && static_cast<size_t>(n) < sizeof dump;
  n = std::snprintf(file, sizeof file, "%s%s%s", dir, base, ".srule");
  const bool file_fits = n > 0 && static_cast<size_t>(n) < sizeof file;
  void* image = nullptr;
  OvraImageRelease release = std::free;
  Rule* first = static_cast<Rule*>(restore_dump_or_file(dump_fits ? dump : nullptr,
                                                        file_fits ? file : nullptr,
                                                        ovra_internal::rule_file_sound, &image,
                                                        &release));
  if (first == nullptr) return nullptr;
  ScriptRuleSet* set = static_cast<ScriptRuleSet*>(std::malloc(sizeof(ScriptRuleSet)));
  if (set == nullptr) {
    release(image);
    return nullptr;
  }
  // The rules were compiled by the tool, like those of the main image.
  rebind_rule_list(first);
  set->first_rule = first;
  set->image = image;
  set->release = release;
  return set;
}

void free_set(ScriptRuleSet* set) {
  release_image(set->image, set->release);
  std::free(set);
}

// Records `answer` for `key` in the cache and in the memo slot. A set that
// cannot be cached is released (nothing would ever release it) and the key
// counts as having no rules.
ScriptRuleSet* remember(const char* key, ScriptRuleSet* answer, Memo* memo) {
  if (map_set_(&g_cache, key, &answer, sizeof answer) != 0 && answer != kAbsent) {
    free_set(answer);
    answer = kAbsent;
  }
  memo->answer = answer;
  return answer == kAbsent ? nullptr : answer;
}

}  // namespace

StrMap* script_list_map() { return g_list_map; }

void script_rules_new_script() { ++g_script_generation; }

extern "C" char* ovra_script_rules_artifact(char* out, size_t size, const char* name) {
  if (size == 0) return out;
  const int n = std::snprintf(out, size, "%s%s", opts_path::script_rules_dir(), name);
  if (n < 0 || static_cast<size_t>(n) >= size) out[0] = '\0';
  return out;
}

bool script_list_prepare(ScriptList* out, ovra_internal::LoadFailure* why) {
  *out = ScriptList{};
  const char* dump = opts_path::script_list_dump();
  const char* file = opts_path::script_list();
  // No modification times and no lock here: the dump is always tried first.
  // The dumper opens without blocking and reads regular files only.
  out->map = static_cast<StrMap*>(restore_dump_or_file(dump, file,
                                                       ovra_internal::script_list_sound, &out->image,
                                                       &out->release));
  if (out->map != nullptr) return true;
  // The plain file names the reason, unless only a dump is there.
  const int32_t file_found = ovra_internal::probe_regular(file);
  const int32_t dump_found = ovra_internal::probe_regular(dump);
  if (file_found == OVRA_LOAD_NOT_FOUND && dump_found != OVRA_LOAD_NOT_FOUND) {
    why->set(dump_found != OVRA_LOAD_OK ? dump_found : OVRA_LOAD_DAMAGED, dump);
  } else {
    why->set(file_found != OVRA_LOAD_OK ? file_found : OVRA_LOAD_DAMAGED, file);
  }
  return false;
}

void script_list_discard(ScriptList* list) {
  release_image(list->image, list->release);
  *list = ScriptList{};
}

void script_list_install(ScriptList* list) {
  // The cache belongs to the list it was filled from.
  ovra_free_script_rules();
  g_list_image = list->image;
  g_list_release = list->release;
  g_list_map = list->map;
  *list = ScriptList{};
}

bool script_list_in_use() { return g_list_map != nullptr; }

extern "C" void ovra_load_script_rules(void) {
  if (g_list_image != nullptr) ovra_free_script_rules();
  ScriptList list;
  ovra_internal::LoadFailure why;
  if (script_list_prepare(&list, &why)) script_list_install(&list);
}

extern "C" ScriptRuleSet* ovra_get_script_rules(const char* key, const void* token, int slot) {
  if (g_list_map == nullptr || token == nullptr || key == nullptr || key[0] == '\0' || slot < 0 ||
      slot >= kScriptRulesMemoSlots) {
    return nullptr;
  }
  Memo* memo = &g_memo[slot];
  const uint64_t generation = g_script_generation;
  if (memo->token == token && memo->generation == generation) {
    return memo->answer == kAbsent ? nullptr : memo->answer;
  }

  memo->token = token;
  memo->generation = generation;
  memo->answer = nullptr;
  if (const void* cached = map_get_(&g_cache, key)) {
    ScriptRuleSet* set;
    std::memcpy(&set, cached, sizeof set);
    memo->answer = set;
    return set == kAbsent ? nullptr : set;
  }

  const char* base = nullptr;
  if (const void* ref = brp_map_get_(g_list_map, key, g_list_image)) {
    std::memcpy(&base, ref, sizeof base);
  }
  ScriptRuleSet* set = base != nullptr ? load_rule_file(base) : nullptr;
  return remember(key, set != nullptr ? set : kAbsent, memo);
}

extern "C" void ovra_reset_script_rules(void) {
  StrMapIter it = map_iter_();
  while (map_next_(&g_cache, &it) != nullptr) {
    ScriptRuleSet* set;
    std::memcpy(&set, map_value_(&it), sizeof set);
    if (set != kAbsent) free_set(set);
  }
  map_deinit_(&g_cache);
  std::memset(&g_cache, 0, sizeof g_cache);
  std::memset(g_memo, 0, sizeof g_memo);
  // The released rule files may be followed by others at the same addresses.
  ovra_internal::expr_memo_reset();
}

extern "C" void ovra_free_queue(void) { ovra_reset_script_rules(); }

extern "C" void ovra_free_script_rules(void) {
  ovra_reset_script_rules();
  release_image(g_list_image, g_list_release);
  g_list_image = nullptr;
  g_list_release = std::free;
  g_list_map = nullptr;
}

// ---- accessors -----------------------------------------------------------------------

extern "C" const Rule* ovra_script_rules_first(const ScriptRuleSet* set) {
  return set != nullptr ? set->first_rule : nullptr;
}

extern "C" const Rule* ovra_rule_next(const Rule* rule) { return rule != nullptr ? rule->next : nullptr; }

extern "C" int64_t ovra_rule_id(const Rule* rule) { return rule != nullptr ? rule->id : 0; }
