// Call arguments. The call store is one static table filled by the host per
// intercepted call and read in place by every argument check; nothing here
// allocates except the parameter lists, which belong to their callers.
#include "runtime/args/params.h"

#include <cctype>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"
#include "layout/lists.h"
#include "runtime/expr/engine.h"
#include "runtime/storage/loading.h"

using ovra_internal::kParamLabelSize;
using ovra_internal::kParamMaxLen;
using ovra_internal::kParamSlots;
using ovra_internal::kParamSlotSize;

namespace {

// ---- the call store ------------------------------------------------------------------

char g_slots[kParamSlots + 1][kParamSlotSize] = {
    "PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=", "PHPFP_F=",
    "PHPFP_G=", "PHPFP_H=", "PHPFP_I=", "PHPFP_J=", "PHPFP_NAM=",
};
// The recorded length can exceed the text in the slot: "ab\0cd" added with length 5 leaves the
// text "ab" and the length 5.
int32_t g_lengths[kParamSlots];
// Slots at or above this count still hold bytes of earlier calls, so a reader must check its index
// against it first.
int32_t g_count;

// The value starts right after the label, so slot 0 gives the byte after "PHPFP_A=".
char* slot_value(int32_t i) { return g_slots[i] + kParamLabelSize; }

// The whole texts laid over the slots by the judge (null: the slot's value).
const char* g_whole[kParamSlots];
size_t g_whole_lengths[kParamSlots];

// ---- parameter lists ----------------------------------------------------------------------

char* copy_text(const char* text, size_t max) {
  // A null text keeps n at 0 and yields an allocated empty string, so a null result means only
  // that the allocation failed. The search for the NUL stops at `max`, so text without a
  // terminator is cut there.
  size_t n = 0;
  if (text != nullptr) {
    const void* nul = std::memchr(text, '\0', max);
    n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : max;
  }
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  if (n > 0) std::memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

}  // namespace

extern "C" int ovra_add_func_param_value_add_new(const char* value, uint64_t length) {
  if (g_count >= kParamSlots) return -1;
  if (length > kParamMaxLen) length = kParamMaxLen - 1;
  char* out = slot_value(g_count);
  // The value ends at its first NUL or at `length`; the rest is padding.
  size_t n = 0;
  if (value != nullptr) {
    const void* nul = std::memchr(value, '\0', length);
    n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - value) : length;
    std::memcpy(out, value, n);
  }
  std::memset(out + n, 0, kParamSlotSize - kParamLabelSize - n);
  g_lengths[g_count] = static_cast<int32_t>(length);
  g_whole[g_count] = nullptr;
  ++g_count;
  return 0;
}

extern "C" int ovra_add_func_param_value_new(const char* value, uint64_t length) {
  return ovra_add_func_param_value_add_new(value, length);
}

extern "C" int ovra_add_func_param_new(const char* value, uint64_t length) {
  return ovra_add_func_param_value_add_new(value, length);
}

extern "C" void ovra_free_func_params_new(void) {
  g_count = 0;
  ovra_internal::clear_judged_arguments();
}

namespace ovra_internal {

void set_judged_argument(int32_t index, const char* text, size_t length) {
  if (index < 0 || index >= g_count || text == nullptr) return;
  g_whole[index] = text;
  g_whole_lengths[index] = length;
}

void clear_judged_arguments() {
  for (const char*& w : g_whole) w = nullptr;
}

const char* judged_argument(int32_t index, size_t* length) {
  if (index < 0 || index >= g_count) {
    *length = 0;
    return nullptr;
  }
  if (g_whole[index] != nullptr) {
    *length = g_whole_lengths[index];
    return g_whole[index];
  }
  *length = g_lengths[index] < 0 ? 0 : static_cast<size_t>(g_lengths[index]);
  return slot_value(index);
}

}  // namespace ovra_internal

extern "C" int32_t ovra_get_params_new_numb(void) { return g_count; }

// Looks up the slot at *cursor without moving it. A cursor out of range is set to -1 and the
// length to 0; if either pointer is null, neither is written.
extern "C" const char* ovra_get_params_index_new(int32_t* cursor, int32_t* length) {
  if (cursor == nullptr || length == nullptr) return nullptr;
  const int32_t i = *cursor;
  if (i < 0 || i >= g_count || i >= kParamSlots) {
    *cursor = -1;
    *length = 0;
    return nullptr;
  }
  *length = g_lengths[i];
  return slot_value(i);
}

// Iterates from a cursor of 0. With three values the cursor becomes 1, 2 and 3, and the fourth
// call returns null and sets it to -1, where it stays on further calls.
extern "C" const char* ovra_get_params_new(int32_t* cursor, int32_t* length) {
  const char* value = ovra_get_params_index_new(cursor, length);
  if (cursor != nullptr && *cursor != -1) ++*cursor;
  return value;
}

// Returns the slot from its label on, such as "PHPFP_A=first", where the other getters return the
// value alone.
extern "C" const char* ovra_get_params_new_raw(int32_t slot) {
  // An empty store gives -1, which refuses every slot. A full one gives 9, so the extra
  // "PHPFP_NAM=" row is never returned.
  const int32_t last = g_count - 1 < kParamSlots - 1 ? g_count - 1 : kParamSlots - 1;
  if (slot < 0 || slot > last) return nullptr;
  return g_slots[slot];
}

// Builds the node completely before linking it, so a failed allocation leaves the chain and the
// count as they were and only sets `failed`. Both texts are copied, and the list owns the copies
// until ovra_free_func_params().
extern "C" int ovra_add_func_param_value_add(ParamList* list, const char* value,
                                             const char* second, int length) {
  if (list == nullptr) return -1;
  if (length < 0) length = 0;
  // Unlike the call store, a longer value is cut to the maximum itself: 3000 becomes 1024, not
  // 1023.
  if (length > static_cast<int>(kParamMaxLen)) length = static_cast<int>(kParamMaxLen);
  ParamValue* v = static_cast<ParamValue*>(std::calloc(1, sizeof(ParamValue)));
  if (v != nullptr) {
    v->value = copy_text(value, static_cast<size_t>(length));
    // This is the clamped length, not the length of the copy: "ab" added with 50 stores two
    // characters and records 50.
    v->length = length;
    if (second != nullptr) v->name = copy_text(second, std::strlen(second));
  }
  // Any of the three allocations may have failed. The node came from calloc, so a text not yet set
  // is null and free() ignores it.
  if (v == nullptr || v->value == nullptr || (second != nullptr && v->name == nullptr)) {
    if (v != nullptr) {
      std::free(v->value);
      std::free(v->name);
      std::free(v);
    }
    list->failed = 1;
    return -1;
  }
  // Indexes start at 1 and continue from the tail, so they follow the order of insertion.
  v->index = list->tail != nullptr ? list->tail->index + 1 : 1;
  if (list->tail != nullptr) {
    list->tail->next = v;
  } else {
    list->head = v;
  }
  list->tail = v;
  ++list->count;
  return 0;
}

extern "C" int ovra_add_func_param_value(ParamList* list, const char* value, int length) {
  return ovra_add_func_param_value_add(list, value, nullptr, length);
}

extern "C" int ovra_add_func_param(ParamList* list, const char* value, int length) {
  return ovra_add_func_param_value_add(list, value, nullptr, length);
}

// Empties the list for reuse but does not free the ParamList itself, and leaves `failed` as it is,
// so an earlier failure can still be seen.
extern "C" void ovra_free_func_params(ParamList* list) {
  if (list == nullptr) return;
  ParamValue* v = list->head;
  while (v != nullptr) {
    // The link has to be read before the node that holds it is freed.
    ParamValue* next = v->next;
    std::free(v->value);
    std::free(v->name);
    std::free(v);
    v = next;
  }
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

// ---- hook codes ------------------------------------------------------------------------------

extern "C" char* ovra_is_function_hooked(const char* name, char* out) {
  StrMap* hooked = slot_hooked_funcs();
  if (name == nullptr || out == nullptr || hooked == nullptr) return nullptr;
  const void* code = brp_map_get_(hooked, name, nullptr);
  if (code == nullptr) return nullptr;
  // Copies exactly three bytes and no NUL, so `out` needs room for three and must not be used as a
  // C string.
  std::memcpy(out, code, 3);
  return out;
}

// A host without a function dictionary (no image, or database mode) hooks
// eval itself.
extern "C" int ovra_is_eval_in_func_list(void) {
  if (slot_hooked_funcs() == nullptr) return 1;
  char code[3];
  return ovra_is_function_hooked("eval", code) != nullptr ? 1 : 0;
}

extern "C" int ovra_get_params_flags(const char* code) {
  if (code == nullptr) return 0;
  // Going through unsigned char keeps bytes of 0x80 and above from turning negative. A result
  // outside 0 to 15 counts as no flags.
  const int flags = static_cast<unsigned char>(code[kHookFlags]) - kHookFlagsBase;
  return flags >= 0 && flags <= 15 ? flags : 0;
}

namespace {
void extract_domain(const char* text, char* out, size_t size, bool lower);
}  // namespace

// ---- argument tests ----------------------------------------------------------------------------

namespace {

// The logger log mode: set by the pattern test when a pattern marked for
// logging fires, read by the checks and the host, reset by the host.
int g_logger_rce;

}  // namespace

extern "C" void ovra_reset_logger_rce(void) { g_logger_rce = 0; }
extern "C" void ovra_set_logger_rce(void) { g_logger_rce = 1; }
extern "C" int ovra_is_rce_logger_log_mode(void) { return g_logger_rce == 1 ? 1 : 0; }

// pcre_exec options of the pattern test: anchored, no start optimisation.
static constexpr int kRceOptions = 0x4000010;

extern "C" int ovra_fast_bad_syscall_detection_files(const void* /*ignored*/,
                                                     const RcePattern* first) {
  if (g_count == 0 || first == nullptr) return 0;
  for (int32_t i = 0; i < g_count; ++i) {
    size_t len = 0;
    const char* value = ovra_internal::judged_argument(i, &len);
    if (value == nullptr || len < 2) continue;
    for (const RcePattern* p = first; p != nullptr; p = p->next) {
      if (p->status <= 0) continue;
      const ovra_internal::StoredExpression x{p->code,       p->code_size, p->study,
                                              p->study_size, p->pattern,   0};
      if (ovra_internal::verdict_hits(ovra_internal::match_stored(x, value, len, kRceOptions))) {
        if (p->log == 1) ovra_set_logger_rce();
        return 1;
      }
    }
  }
  return 0;
}

extern "C" int ovra_fast_bad_syscall_detection_by_map_domain(const void* /*ignored*/,
                                                             StrMap* domains) {
  if (g_count == 0 || domains == nullptr) return 0;
  char domain[ovra_internal::kDomainBufferSize];
  for (int32_t i = 0; i < g_count; ++i) {
    size_t len = 0;
    const char* value = ovra_internal::judged_argument(i, &len);
    if (value == nullptr || len <= 4) continue;
    // Listed domains are matched in lower case, and as written for a list
    // entry that was written with capitals.
    for (const bool lower : {true, false}) {
      extract_domain(value, domain, sizeof domain, lower);
      if (domain[0] != '\0' && brp_map_get_(domains, domain, nullptr) != nullptr) return 1;
    }
  }
  return 0;
}

extern "C" int ovra_fast_bad_syscall_detection_by_map_reverse(const RevOrderedSet* set) {
  if (g_count == 0 || set == nullptr) return 0;
  for (int32_t i = 0; i < g_count; ++i) {
    size_t len = 0;
    const char* value = ovra_internal::judged_argument(i, &len);
    if (value == nullptr || len <= 4) continue;
    // The recorded length may exceed the text before an inner NUL. The set
    // matches ends of texts, so of a text beyond 4 GiB its last 4 GiB count.
    size_t n = strnlen(value, len);
    if (n > UINT32_MAX) {
      value += n - UINT32_MAX;
      n = UINT32_MAX;
    }
    if (ovra_rev_ordered_find_partial(set, value, static_cast<uint32_t>(n)) >= 0) return 1;
  }
  return 0;
}

// Reports a hit by turning *mark into upper case, 's' into 'S' for example. `flags` selects the
// tests, and a pattern hit returns before the URL test runs.
extern "C" void ovra_param_check(char* mark, const void* ignored, int flags) {
  if (mark == nullptr || flags == 0) return;
  GlobalData* root = ovra_get_global_data();
  if (root == nullptr) return;
  if ((flags & kListRcePatterns) != 0 &&
      ovra_fast_bad_syscall_detection_files(ignored, root->rce_patterns) != 0) {
    *mark = static_cast<char>(std::toupper(static_cast<unsigned char>(*mark)));
    return;
  }
  if ((flags & kListBlackUrls) != 0 &&
      ovra_fast_bad_syscall_detection_by_map_domain(ignored, slot_black_urls()) != 0) {
    *mark = static_cast<char>(std::toupper(static_cast<unsigned char>(*mark)));
  }
}

// ---- domain names ------------------------------------------------------------------------------

namespace {

bool ends_host(char c) { return c == '\0' || c == ':' || c == '/' || c == '?' || c == '#'; }

// Writes up to `limit` characters plus the NUL, so `out` must hold limit + 1 bytes.
void copy_at_most(const char* from, char* out, size_t limit, bool lower) {
  size_t n = 0;
  for (; n < limit && from[n] != '\0'; ++n) out[n] = lower ? ovra_lc(from[n]) : from[n];
  out[n] = '\0';
}

// The host part of a URL-like text (see ovra_extract_domain_name()), lower
// case when `lower`. REQUIRES: out holds size > 0 bytes.
void extract_domain(const char* text, char* out, size_t size, bool lower) {
  const size_t limit = size - 1;
  if (text == nullptr || *text == '\0') {
    out[0] = '\0';
    return;
  }
  // The prefix tests below need four characters, so a shorter text is copied whole, separators
  // included: "a/b" stays "a/b".
  if (strnlen(text, 4) < 4) return copy_at_most(text, out, limit, lower);
  const char* p = text;
  if (const char* scheme = std::strstr(text, "://"); scheme != nullptr) p = scheme + 3;
  if (strnlen(p, 4) < 4) return copy_at_most(p, out, limit, lower);
  // A user part ends at the last "@" of the authority.
  for (const char* q = p; *q != '\0' && *q != '/' && *q != '?' && *q != '#'; ++q) {
    if (*q == '@') p = q + 1;
  }
  // The tests run left to right and stop at the first mismatch, so a host shorter than four
  // characters is not read past its NUL.
  if (ovra_lc(p[0]) == 'w' && ovra_lc(p[1]) == 'w' && ovra_lc(p[2]) == 'w' && p[3] == '.') p += 4;
  size_t n = 0;
  for (; n < limit && !ends_host(p[n]); ++n) out[n] = lower ? ovra_lc(p[n]) : p[n];
  out[n] = '\0';
}

}  // namespace

// Domain names compare case-insensitively: the result is lower case and the
// "www." prefix is skipped in any case, so "HTTP://WWW.EVIL.EXAMPLE/" gives
// "evil.example". Neither a user part ("user@host") nor a query or fragment
// right after the host ("host?x", "host#x") stays in the result.
extern "C" void ovra_extract_domain_name(const char* text, char* out, size_t size) {
  // A size of 0 must be refused here, since size - 1 would wrap to a huge limit.
  if (out == nullptr || size == 0) return;
  extract_domain(text, out, size, true);
}
