// Fuzz target of the marker search over the built-in set: the input is the
// statement text. The compiled search (scalar below 16 bytes, vector above)
// and the plain reference search must give the same answer for every input,
// and the published-set entry point must agree with both; any difference
// aborts. The capture window must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/db_markers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MarkerSet builtin;
  static const bool ready = [] {
    if (ovra_db_markers_build(&builtin, kMarkersBuiltinTable, kMarkersBuiltinCount) != OVRA_MARKERS_OK) abort();
    return ovra_db_markers_startup(nullptr) == OVRA_MARKERS_NO_FILE;
  }();
  if (!ready) abort();
  const char* text = reinterpret_cast<const char*>(data);
  MarkerMatch a{0, 0}, b{0, 0}, c{0, 0};
  const int fa = markers_find_in_set(&builtin, text, size, &a);
  const int fb = ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, text, size, &b);
  const int fc = ovra_sql_find_marker(text, size, &c);
  if (fa != fb || fa != fc) abort();
  if (fa) {
    if (a.position != b.position || a.length != b.length || a.position != c.position || a.length != c.length)
      abort();
    if (a.length == 0 || a.position + a.length > size) abort();
  }
  // The same text behind a long prefix runs through whole vector blocks; each
  // kernel (scalar, AVX2, AVX-512 where available) must agree.
  const std::string shifted = std::string(97, ' ') + std::string(text, size);
  const int fr = ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, shifted.data(),
                                                shifted.size(), &b);
  for (int level = 0; level <= 2; level++) {
    markers_cap_scan(level);
    const int fs = markers_find_in_set(&builtin, shifted.data(), shifted.size(), &a);
    if (fs != fr || (fs && (a.position != b.position || a.length != b.length))) abort();
    const int ft = markers_find_in_set(&builtin, text, size, &a);
    if (ft != fb) abort();
  }
  markers_cap_scan(2);
  size_t start = 0, length = 0;
  const size_t window = size > 0 ? data[0] : 0;
  ovra_sql_capture_window(size, window, fc ? &c : nullptr, &start, &length);
  if (length > window || start + length > size) abort();
  if (fc && length == window && window > 0 && (c.position < start || c.position >= start + length)) abort();
  return 0;
}
