// Fuzz target of the SQL classifier: the input is a statement. The owned-row
// test must look only at the first 256 bytes, imply an INSERT write, and the
// text utilities must stay inside their buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/markers/sql_classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = ovra_db_markers_startup(nullptr) == OVRA_MARKERS_NO_FILE;
  if (!started) abort();
  const char* sql = reinterpret_cast<const char*>(data);
  const int write = ovra_sql_is_write(sql, size);
  const int owned = ovra_sql_is_owned_option_write(sql, size);
  if (owned != ovra_sql_is_owned_option_write(sql, size < 256 ? size : 256)) abort();
  if (owned != sql_is_owned_write_in(nullptr, sql, size)) abort();  // built-in set: same entry
  if (owned) {
    size_t i = ovra_sql_skip_ws(sql, size, 0);
    if (!ovra_ci_prefix(sql + i, size - i, "INSERT")) abort();
  }
  if (write != 0 && write != 1) abort();
  // Terminated-text utilities over the same bytes.
  const std::string text(sql, size);
  const std::string needle = text.substr(0, size / 3);
  const int has = ovra_name_has_ci(text.c_str(), needle.c_str());
  if (!needle.empty() && needle.find('\0') == std::string::npos && has != 1) abort();
  char buf[32];
  size_t remaining = sizeof(buf);
  ovra_strnadd(buf, sql, size, sizeof(buf), &remaining);
  ovra_strnadd(buf, sql, size, sizeof(buf), &remaining);
  if (remaining == 0 || strnlen(buf, sizeof(buf)) == sizeof(buf)) abort();
  return 0;
}
