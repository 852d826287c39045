// Fuzz target of the marker search over the built-in set: the input is the
// statement text. The compiled search (scalar below 16 bytes, vector above)
// and the plain reference search must give the same answer for every input,
// and the published-set entry point must agree with both; any difference
// aborts. The same text is also searched with a few sets read from markers
// files (long literals, shared and overlapping windows, short ones) by every
// kernel. The capture window must stay inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/markers/db_markers.h"

namespace {

const char* const kFileSets[] = {
    ("ovra-db-markers 1\nsystem(\nshell_exec(\npassthru(\nassert(\n<?php\nunion select\n"
     "information_schema\nload_file(\nx\n"),
    ("ovra-db-markers 1\nab\nabc\nabcd\nbcd(\ncd(\nd(_1\n(_1<\naaaaaaaaaaaaaaaaaaaaaaaa(\n"
     "quuuuuuuuuuuuuuuuuuuuuuuuuuuuu_(\n"),
    "ovra-db-markers 1\n\\x\nx\\\n_\n__(\n1(_\n<a\n<b<\nee\neee(\n",
};

struct FileSet {
  MarkerSet set;
  std::vector<MarkerLiteral> table;  // the set's literals, for the reference search
};

// The parsed file sets; a set that does not parse is a fault of this target.
const std::vector<FileSet>& file_sets() {
  static const std::vector<FileSet> sets = [] {
    std::vector<FileSet> out(sizeof(kFileSets) / sizeof(kFileSets[0]));
    for (size_t i = 0; i < out.size(); i++) {
      if (ovra_db_markers_parse(&out[i].set, kFileSets[i], strlen(kFileSets[i])) != OVRA_MARKERS_OK) abort();
      for (unsigned k = 0; k < out[i].set.literal_count; k++) {
        const MarkerRef& r = out[i].set.literals[k];
        out[i].table.push_back(
            {reinterpret_cast<const char*>(out[i].set.literal_pool + r.offset), r.length});
      }
    }
    return out;
  }();
  return sets;
}

}  // namespace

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
  // kernel (scalar, AVX2, the AVX-512 block scan and the short AVX-512 scan,
  // as available) must agree.
  const std::string shifted = std::string(97, ' ') + std::string(text, size);
  const int fr = ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, shifted.data(),
                                                shifted.size(), &b);
  for (int level = 0; level <= kMarkersScanBest; level++) {
    markers_cap_scan(level);
    const int fs = markers_find_in_set(&builtin, shifted.data(), shifted.size(), &a);
    if (fs != fr || (fs && (a.position != b.position || a.length != b.length))) abort();
    const int ft = markers_find_in_set(&builtin, text, size, &a);
    if (ft != fb) abort();
  }
  for (const FileSet& fs : file_sets()) {
    const int want = ovra_db_markers_reference_find(fs.table.data(), fs.table.size(), text, size, &b);
    for (int level = 0; level <= kMarkersScanBest; level++) {
      markers_cap_scan(level);
      const int got = markers_find_in_set(&fs.set, text, size, &a);
      if (got != want || (got && (a.position != b.position || a.length != b.length))) abort();
    }
  }
  markers_cap_scan(kMarkersScanBest);
  size_t start = 0, length = 0;
  const size_t window = size > 0 ? data[0] : 0;
  ovra_sql_capture_window(size, window, fc ? &c : nullptr, &start, &length);
  if (length > window || start + length > size) abort();
  if (fc && length == window && window > 0 && (c.position < start || c.position >= start + length)) abort();
  return 0;
}
