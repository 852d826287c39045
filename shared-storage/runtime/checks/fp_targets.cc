// False-positive lists, target tests and the mail heuristic: the tests that
// excuse a detector's match or decide it alone. Paths are resolved in fixed 4096-byte buffers; the false-positive
// index of the image is read only within its count and its keys.
#include <cstdio>
#include <cstring>

#include "runtime/checks/common.h"
#include "runtime/checks/fp_targets.h"
#include "runtime/checks/inputs.h"
#include "runtime/checks/path_set.h"
#include "runtime/identity/settings.h"
#include "runtime/storage/loading.h"

using checks::kMaxListWalk;
using checks::param_at;
using checks::param_count;

namespace {

// True when some argument longer than 4 bytes is in the exclude-files set.
bool some_param_in_exclude_set() { return ovra_target_fpa_postivie_detection_by_map_reverse() != 0; }

bool read_only_fopen(const char* function_name) {
  return ovra_target_wp_core_check_fopen(function_name) != 0;
}

// Leading decimal number of text[0, length), or -1 when it does not begin
// with a digit. Stops growing above 65535 (no port is larger).
long leading_number(const char* text, size_t length) {
  // An empty text or one with a leading blank or sign has no number, so " 25" gives -1. Digits are
  // read up to the first other character, so "25x" gives 25.
  if (length == 0 || text[0] < '0' || text[0] > '9') return -1;
  long value = 0;
  for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // 65536 matches no port, and leaving here keeps a long run of digits from overflowing the
    // value.
    if (value > 65535) return 65536;
  }
  return value;
}

bool is_mail_port(long port) { return port == 25 || port == 587 || port == 465; }

// The port of a remote socket address as stream_socket_client() takes it:
// [scheme "://"] host ":" port, the host a name, an IPv4 address or an IPv6
// address in brackets. -1 when there is no port.
long remote_socket_port(const char* p, size_t len) {
  size_t at = 0;
  for (size_t i = 0; i + 2 < len; ++i) {
    if (p[i] == ':' && p[i + 1] == '/' && p[i + 2] == '/') {
      at = i + 3;
      break;
    }
    if (p[i] == '/' || p[i] == '[') break;  // no scheme before a path or a bracket
  }
  // The colons inside an IPv6 address must not be taken for the port separator, so the search
  // resumes after the bracket. In "[::1]:587" the bracket closes at 4, the separator is at 5 and
  // the port starts at 6.
  if (at < len && p[at] == '[') {
    const void* close = std::memchr(p + at, ']', len - at);
    if (close == nullptr) return -1;
    at = static_cast<size_t>(static_cast<const char*>(close) - p) + 1;
    if (at >= len || p[at] != ':') return -1;
  } else {
    // The host part ends at the first '/' (a unix socket's path has no port).
    const void* slash = std::memchr(p + at, '/', len - at);
    const size_t end = slash != nullptr ? static_cast<size_t>(static_cast<const char*>(slash) - p) : len;
    // The search stops at the slash, so the colon in "mx/a:25" is not seen and the address has no
    // port.
    const void* colon = std::memchr(p + at, ':', end - at);
    if (colon == nullptr) return -1;
    at = static_cast<size_t>(static_cast<const char*>(colon) - p);
  }
  ++at;  // past the ':'
  // A colon at the very end leaves a length of 0, which leading_number() answers with -1.
  return leading_number(p + at, len - at);
}

bool param_is_mail_port(int index) {
  size_t len = 0;
  const char* p = param_at(index, &len);
  return p != nullptr && len > 0 && is_mail_port(leading_number(p, len));
}

}  // namespace

namespace checks {

// The header and the link are copied out with memcpy, so neither needs to be aligned in the image.
// Negative indexes are refused first, which makes a failed lookup usable as input and the unsigned
// comparison with the key count valid.
const Rule* fp_list_at(const FpIndex* index, int i) {
  if (index == nullptr || i < 0) return nullptr;
  FpIndex x;
  std::memcpy(&x, index, sizeof x);
  if (x.lists == nullptr || i >= x.count || static_cast<uint32_t>(i) >= x.keys.count) {
    return nullptr;
  }
  RuleLink link;
  std::memcpy(&link, &x.lists[i], sizeof link);
  return link.rule;
}

}  // namespace checks

// Returns 1 at the first record that excuses the subject. A list that ends, or reaches the walk
// limit, without one excuses nothing.
extern "C" int ovra_fp_rules_match(const Rule* first, const char* subject, uint64_t length,
                                   int allow_empty) {
  uint32_t steps = 0;
  for (const Rule* r = first; r != nullptr && steps < kMaxListWalk; r = r->next, ++steps) {
    const char* pattern = r->pattern;
    // Only a compiled expression is run. A pattern beginning with "A" is kept out of this branch
    // because it marks the empty-subject record handled below.
    if (r->status > 0 && pattern != nullptr && pattern[0] != 'A') {
      if (checks::expr_excuses({r->code, r->code_size, r->study, r->study_size, r->pattern, 0}, subject,
                           static_cast<size_t>(length), true)) {
        return 1;
      }
      continue;
    }
    if (allow_empty != 0 && pattern != nullptr && pattern[0] == 'A' && subject != nullptr &&
        length == 0) {
      return 1;
    }
  }
  return 0;
}

// Looks for a list under the prefixed script name, then under the trailing parts of the plain
// name, and last under "***". `found` records that a list exists, not that it excused: a script
// with its own list never falls back to the catch-all.
extern "C" int ovra_check_fp_inner(const char* subject, uint64_t length, int use_catch_all,
                                   const FpIndex* index) {
  if (index == nullptr) return 0;
  RevOrderedSet keys;
  std::memcpy(&keys, &index->keys, sizeof keys);
  bool found = false;
  const char* prefixed = ovra_get_cur_php_fname_prefixed();
  const size_t prefixed_len = std::strlen(prefixed);
  if (prefixed_len > 0) {
    const int i = ovra_rev_ordered_find(&keys, prefixed, static_cast<uint32_t>(prefixed_len));
    if (const Rule* list = checks::fp_list_at(index, i)) {
      if (ovra_fp_rules_match(list, subject, length, 1) != 0) return 1;
      found = true;
    }
  }
  const char* name = ovra_get_cur_php_fname();
  const size_t name_len = cur_php_fname_len();
  // The key must cover whole trailing components of the script name.
  for (size_t p = 0; p < name_len; ++p) {
    // For "/srv/a.php" the starts tried are 0, 1, 4 and 5, which give "/srv/a.php", "srv/a.php",
    // "/a.php" and "a.php". The longest key present wins.
    if (!(p == 0 || name[p - 1] == '/' || name[p] == '/')) continue;
    const int i = ovra_rev_ordered_find(&keys, name + p, static_cast<uint32_t>(name_len - p));
    if (i < 0) continue;
    if (const Rule* list = checks::fp_list_at(index, i)) {
      if (ovra_fp_rules_match(list, subject, length, 1) != 0) return 1;
      found = true;
    }
    // Shorter keys are not tried once a key was found, even when its list did not excuse the
    // subject.
    break;
  }
  if (!found && use_catch_all != 0) {
    const int i = ovra_rev_ordered_find(&keys, "***", 3);
    if (const Rule* list = checks::fp_list_at(index, i)) {
      // Empty-subject records do not count in the catch-all list, unlike in a script's own lists.
      return ovra_fp_rules_match(list, subject, length, 0);
    }
  }
  return 0;
}

extern "C" int ovra_check_fp(const char* subject, uint64_t length, int use_catch_all) {
  return ovra_check_fp_inner(subject, length, use_catch_all, slot_fp_index());
}

// Resolves the path against the script's directory, or "/" without one, and keeps it as given when
// that fails. Both the path and its immediate directory are looked up, so one entry can cover the
// files directly in a directory.
extern "C" int ovra_target_detection_by_map_reverse(const char* path, const RevOrderedSet* set) {
  if (path == nullptr || set == nullptr) return 0;
  char base[checks::kPathSize];
  checks::script_dir(base, "/");
  char real[checks::kPathSize];
  const char* resolved = ovra_translate_to_real_path(path, base, real, sizeof real) == 0 ? real : path;
  const size_t len = std::strlen(resolved);
  if (checks::set_holds_trailing_components(set, resolved, len)) return 1;
  const char* slash = std::strrchr(resolved, '/');
  if (slash == nullptr) return 0;
  return checks::set_holds_trailing_components(set, resolved, static_cast<size_t>(slash - resolved))
             ? 1
             : 0;
}

// Answers 1 when the script extension condition holds and the path is outside the exclude-files
// set. Without a set no path is inside it, so the extension alone decides.
extern "C" int ovra_target_fpa_positive(const Rule* rule, const char* path) {
  if (ovra_precheck_script_ext(rule) == 0) return 0;
  return ovra_target_detection_by_map_reverse(path, slot_exclude_files()) != 0 ? 0 : 1;
}

extern "C" int ovra_target_before_execution_negative(const Rule* rule, const char* path) {
  return ovra_target_fpa_positive(rule, path);
}

extern "C" int ovra_target_fpa_postivie_detection_by_map_reverse(void) {
  const RevOrderedSet* set = slot_exclude_files();
  if (set == nullptr) return 0;
  const int n = param_count();
  for (int i = 0; i < n; ++i) {
    size_t len = 0;
    const char* p = param_at(i, &len);
    // Arguments of four bytes or fewer are skipped before the costlier path resolution.
    if (p != nullptr && len > 4 && ovra_target_detection_by_map_reverse(p, set) != 0) return 1;
  }
  return 0;
}

extern "C" int ovra_target_wp_core_check_fopen(const char* function_name) {
  if (function_name == nullptr || std::strncmp(function_name, "fopen", 5) != 0) return 0;
  if (param_count() < 2) return 0;
  size_t len = 0;
  const char* mode = param_at(1, &len);
  if (mode == nullptr) return 0;
  // The length is compared as well as the characters, so "r+" and "rb+" are not read-only.
  return (len == 1 && mode[0] == 'r') || (len == 2 && mode[0] == 'r' && mode[1] == 'b') ? 1 : 0;
}

// The bits are tested in a fixed order and the first one set decides; later bits of the same
// target are then not looked at. A positive target with none of the three bits gives 0.
extern "C" int ovra_target_wp_core_protect(const Rule* rule, const char* function_name) {
  if (rule == nullptr) return 0;
  const int32_t target = static_cast<int32_t>(rule->target);
  if (target <= 0) return 1;
  if ((target & kTargetFpaNegative) != 0) return some_param_in_exclude_set() ? 0 : 1;
  if ((target & kTargetFpaNotblockPositiveScriptNegative) != 0) {
    if (read_only_fopen(function_name)) return 0;
    if (!some_param_in_exclude_set()) return 1;
    // An argument is in the exclude-files set at this point, so the script decides: 1 needs a
    // known script that is itself outside the set.
    if (cur_php_fname_len() == 0) return 0;
    return ovra_target_detection_by_map_reverse(ovra_get_cur_php_fname(), slot_exclude_files()) != 0
               ? 0
               : 1;
  }
  if ((target & kTargetFpaNegativeOnly) != 0) {
    if (read_only_fopen(function_name)) return 0;
    return some_param_in_exclude_set() ? 0 : 1;
  }
  return 0;
}

// mail() counts by its name alone. The socket functions count only when the argument that holds
// their port names a mail port: argument 1, the address in argument 0, or argument 2. A call with
// too few arguments gives 0.
extern "C" int ovra_check_mail_heuristic(const char* function_name) {
  if (function_name == nullptr) return 0;
  if (std::strcmp(function_name, "mail") == 0) return 1;
  if (std::strcmp(function_name, "fsockopen") == 0 || std::strcmp(function_name, "pfsockopen") == 0) {
    return param_count() > 1 && param_is_mail_port(1) ? 1 : 0;
  }
  if (std::strcmp(function_name, "stream_socket_client") == 0) {
    if (param_count() < 1) return 0;
    size_t len = 0;
    const char* p = param_at(0, &len);
    if (p == nullptr || len == 0) return 0;
    // Only the first 255 bytes of the address are parsed, which bounds the scans; a port beyond
    // them is not seen.
    if (len > 255) len = 255;
    return is_mail_port(remote_socket_port(p, len)) ? 1 : 0;
  }
  if (std::strcmp(function_name, "socket_connect") == 0) {
    return param_count() > 2 && param_is_mail_port(2) ? 1 : 0;
  }
  return 0;
}

