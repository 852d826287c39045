// Fuzz target for the call store, the parameter lists and
// ovra_extract_domain_name. Input: byte 0 is the buffer size of the domain
// extraction (0..255), byte 1 a list length bias; then NUL-separated fields,
// each stored as a call argument (with its real length, also past 1024) and
// appended to a parameter list. Every stored value must read back as a
// terminated text of at most its recorded length, the cursor must end at -1
// after the stored count, and each domain must be terminated within the
// buffer and write nothing past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/include/ovra_ext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t domain_size = data[0];
  const int bias = static_cast<int8_t>(data[1]);
  std::vector<std::string> fields;
  std::string cur;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  fields.push_back(cur);

  ovra_free_func_params_new();
  ParamList list{};
  int stored = 0;
  for (const std::string& f : fields) {
    // A heap copy of exactly the field, so that a read past it is reported.
    char* copy = static_cast<char*>(std::malloc(f.size() + 1));
    if (copy == nullptr) return 0;
    std::memcpy(copy, f.data(), f.size());
    copy[f.size()] = '\0';
    if (ovra_add_func_param_new(copy, f.size()) == 0) ++stored;
    ovra_add_func_param(&list, copy, static_cast<int>(f.size()) + bias);

    std::vector<char> out(domain_size + 16, '\x7f');
    ovra_extract_domain_name(copy, out.data(), domain_size);
    if (domain_size == 0) {
      if (out[0] != '\x7f') std::abort();
    } else if (std::memchr(out.data(), '\0', domain_size) == nullptr) {
      std::abort();
    }
    for (size_t i = domain_size; i < out.size(); ++i) {
      if (out[i] != '\x7f') std::abort();
    }
    std::free(copy);
  }
  if (stored != ovra_get_params_new_numb() || stored > OVRA_PARAMS_NEW_SLOTS) std::abort();
  int32_t cursor = 0, length = 0, seen = 0;
  while (const char* v = ovra_get_params_new(&cursor, &length)) {
    if (length < 0 || length > OVRA_PARAM_MAX_LEN) std::abort();
    if (std::strlen(v) > static_cast<size_t>(length)) std::abort();
    const char* raw = ovra_get_params_new_raw(seen);
    if (raw == nullptr || std::strcmp(raw + 8, v) != 0) std::abort();
    ++seen;
  }
  if (cursor != -1 || seen != stored) std::abort();
  int index = 0;
  for (const ParamValue* v = list.head; v != nullptr; v = v->next) {
    if (v->index != ++index || v->length < 0 || v->length > OVRA_PARAM_MAX_LEN) std::abort();
    if (std::strlen(v->value) > static_cast<size_t>(v->length)) std::abort();
  }
  if (index != list.count) std::abort();
  ovra_free_func_params(&list);
  ovra_free_func_params_new();
  return 0;
}
