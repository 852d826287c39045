// Prechecks: the conditions a rule sets on the call's other arguments, on the
// running script and on the files the call names, and the whitelist
// exemption. Each answers 1 (the rule may match) or 0; a condition the rule
// does not declare answers 1. All reads of the image are bounded: a text is
// used only with its stored length, an argument only with its recorded one.
#include <cstring>

#include "containers/strmap.h"
#include "runtime/checks/common.h"
#include "runtime/checks/exclude_list.h"
#include "runtime/checks/hooks.h"
#include "runtime/checks/inputs.h"
#include "runtime/checks/path_set.h"
#include "runtime/identity/settings.h"
#include "runtime/storage/whitelist.h"

using checks::expr_hit;
using checks::param_at;
using checks::param_count;

namespace {

bool ends_with(const char* text, size_t text_len, const char* tail, size_t tail_len) {
  // The length test comes first so that the start offset cannot fall before the text: ".php"
  // against "a.php" compares from offset 1.
  return text_len >= tail_len && std::memcmp(text + text_len - tail_len, tail, tail_len) == 0;
}

// A RuleRe condition against one argument: kind 1 a prefix, kind 2 an
// expression anywhere (no study data).
bool condition_hits(const RuleRe& c, const char* value, size_t length) {
  if (c.kind == kMatchText) {
    if (c.text == nullptr || c.len < 0) return false;
    const size_t n = static_cast<size_t>(c.len);
    return length >= n && std::memcmp(value, c.text, n) == 0;
  }
  if (c.kind == kMatchRegex) {
    if (c.status <= 0) return false;
    return expr_hit({c.code, c.code_size, nullptr, 0, c.text, static_cast<uint64_t>(c.len)}, value,
                    length, false);
  }
  return false;
}

}  // namespace

// A rule without a function table passes for any name, null included; once it declares one, a null
// name or an absent table fails.
extern "C" int ovra_precheck_function_name(const Rule* rule, const char* function_name) {
  if (rule == nullptr) return 0;
  if (rule->has_funcs == 0) return 1;
  StrMap* funcs = rule->funcs;
  if (function_name == nullptr || funcs == nullptr) return 0;
  return map_get_(funcs, function_name) != nullptr ? 1 : 0;
}

// One argument with the right ending is enough. A call without arguments fails a declared ending,
// while a null or empty ending counts as undeclared.
extern "C" int ovra_precheck_params_ext(const Rule* rule) {
  if (rule == nullptr) return 0;
  const char* ext = rule->check_ext;
  const uint64_t ext_len = rule->check_ext_len;
  if (ext == nullptr || ext_len == 0) return 1;
  const int n = param_count();
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    if (p != nullptr && ext_len <= len && ends_with(p, len, ext, static_cast<size_t>(ext_len))) {
      return 1;
    }
  }
  return 0;
}

extern "C" int ovra_precheck_script_ext(const Rule* rule) {
  if (rule == nullptr) return 0;
  const int32_t kind = rule->script_ext_kind;
  const char* name = ovra_get_cur_php_fname();
  const size_t name_len = cur_php_fname_len();
  if (kind == kMatchText) {
    const char* ext = rule->script_ext;
    const uint64_t ext_len = rule->script_ext_len;
    if (name_len == 0 || ext == nullptr || ext_len == 0 || ext_len > name_len) return 0;
    return ends_with(name, name_len, ext, static_cast<size_t>(ext_len)) ? 1 : 0;
  }
  if (kind == kMatchRegex) {
    if (rule->script_ext_status <= 0) return 0;
    return expr_hit({rule->script_ext_code, rule->script_ext_code_size, nullptr, 0, rule->script_ext,
                     rule->script_ext_len},
                    name,
                    name_len, false)
               ? 1
               : 0;
  }
  return 1;
}

// With target at 0 or below, one matching argument suffices; above 0 the loop ends after argument
// 0. A kind other than text or expression declares nothing and passes before the arguments are
// counted.
extern "C" int ovra_precheck_params(int target, const void* condition) {
  if (condition == nullptr) return 1;
  RuleRe c;
  std::memcpy(&c, condition, sizeof c);
  if (c.kind != kMatchText && c.kind != kMatchRegex) return 1;
  const int n = param_count();
  if (n <= 0) return 0;
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    if (p != nullptr && condition_hits(c, p, len)) return 1;
    // A rule with targets judges the subject's own argument only.
    if (target > 0) return 0;
  }
  return 0;
}

// Applies the same conditions as ovra_precheck_params(), but to the one argument the caller picks;
// if that argument is absent, the condition fails.
extern "C" int ovra_precheck_param_fop(const void* condition, int index) {
  if (condition == nullptr) return 1;
  RuleRe c;
  std::memcpy(&c, condition, sizeof c);
  if (c.kind != kMatchText && c.kind != kMatchRegex) return 1;
  if (index < 0 || param_count() < index) return 0;
  size_t len = 0;
  const char* p = param_at(index, &len);
  if (p == nullptr) return 0;
  return condition_hits(c, p, len) ? 1 : 0;
}

extern "C" int ovra_precheck_susp_file_list(const Rule* rule) {
  if (rule == nullptr) return 0;
  if (rule->has_danger_files == 0) return 1;
  RevOrderedSet set;
  std::memcpy(&set, &rule->danger_files, sizeof set);
  // An entry names a file or a trailing run of directories and a file, never
  // the end of another name: "mini.php" holds "/x/mini.php", not
  // "/x/gallery-mini.php".
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    if (p == nullptr || len <= 4) continue;
    // The recorded length may exceed the text before an inner NUL.
    if (checks::set_holds_trailing_components(&set, p, strnlen(p, len))) return 1;
  }
  return 0;
}

extern "C" int ovra_check_exclude_list(void) {
  checks::ExcludeHook hit = checks::database_hooks().exclude;
  if (hit == nullptr) hit = checks::exclude_list_hit;
  const int n = param_count();
  if (n <= 0) return 0;
  char base[checks::kPathSize];
  checks::script_dir(base, "/");
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    if (p == nullptr || len == 0) continue;
    char real[OVRA_RESOLVE_PATH_SIZE];
    const char* path = p;
    size_t path_len = len;
    if (ovra_translate_to_real_path(p, base, real, sizeof real) == 0) {
      path = real;
      path_len = std::strlen(real);
    }
    const int r = hit(path, path_len);
    if (r < 0) return 0;
    if (r > 0) return 1;
  }
  return 0;
}

// Needs the malware directory's path and descriptor and a current script, because the script's
// directory is the base for relative arguments. Any one marked argument decides.
extern "C" int ovra_precheck_params_for_inclusion(void) {
  const char* dir = malware_dir_path();
  if (dir == nullptr || dir[0] == '\0' || malware_dir_fd() < 0) return 0;
  if (cur_php_fname_len() == 0) return 0;
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    if (p == nullptr || len == 0) continue;
    if (ovra_check_if_file_marked_as_danger(p, ovra_get_cur_php_fname(), malware_dir_fd(),
                                            ovra_get_cur_tenant()) != 0) {
      return 1;
    }
  }
  return 0;
}

// Needs no current script name, as the path serves as its own base.
extern "C" int ovra_precheck_params_for_inclusion_rinit(const char* path) {
  const char* dir = malware_dir_path();
  if (dir == nullptr || dir[0] == '\0' || malware_dir_fd() < 0) return 0;
  if (path == nullptr || std::strstr(path, "index.php") != nullptr) return 0;
  return ovra_check_if_file_marked_as_danger(path, path, malware_dir_fd(), ovra_get_cur_tenant());
}

extern "C" int ovra_is_file_white_listed(int rule_id) {
  return wl_rule_whitelisted(static_cast<uint32_t>(rule_id)) ? 1 : 0;
}
