// Fuzz target of the markers file compiler: the input is the file's bytes.
// A set that compiles must be consistent (counts, buckets, cost budget) and
// its compiled search must agree with the plain reference search over its own
// literals, on the input itself and on the literals placed in a text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/markers/db_markers.h"

namespace {

void check_search(const MarkerSet& set, const std::vector<MarkerLiteral>& table, const std::string& text) {
  MarkerMatch a{0, 0}, b{0, 0};
  const int fa = markers_find_in_set(&set, text.data(), text.size(), &a);
  const int fb = ovra_db_markers_reference_find(table.data(), table.size(), text.data(), text.size(), &b);
  if (fa != fb || (fa && (a.position != b.position || a.length != b.length))) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > OVRA_MARKERS_MAX_FILE + 1) return 0;
  static MarkerSet set;
  const uint32_t st = ovra_db_markers_parse(&set, reinterpret_cast<const char*>(data), size);
  if (st > OVRA_MARKERS_NO_MEMORY) abort();
  if (st != OVRA_MARKERS_OK) {
    if (set.ready != 0) abort();
    return 0;
  }
  if (set.ready != 1 || set.literal_count == 0 || set.literal_count > OVRA_MARKERS_MAX_LITERALS ||
      set.owned_count > OVRA_MARKERS_MAX_OWNED || set.max_cost > OVRA_MARKERS_COST_BUDGET)
    abort();
  unsigned total = 0;
  for (unsigned b = 0; b < 256; b++) {
    if (set.bucket_count[b] > OVRA_MARKERS_MAX_PER_BYTE) abort();
    if (set.bucket_count[b] != 0 && set.bucket_start[b] != total) abort();
    total += set.bucket_count[b];
  }
  if (total != set.literal_count) abort();
  std::vector<MarkerLiteral> table;
  std::string all;
  for (unsigned i = 0; i < set.literal_count; i++) {
    const MarkerRef& r = set.literals[i];
    if (r.length == 0 || r.length > OVRA_MARKERS_MAX_LITERAL_LEN) abort();
    const char* text = reinterpret_cast<const char*>(set.literal_pool + r.offset);
    for (unsigned k = 0; k < r.length; k++)
      if (text[k] >= 'A' && text[k] <= 'Z') abort();  // stored lower-cased
    if (i > 0 && ovra_db_markers_ref_cmp(&set, &set.literals[i - 1], &r) > 0) abort();
    table.push_back({text, r.length});
    all += std::string(text, r.length) + " ";
  }
  for (unsigned k = 0; k < set.owned_count; k++) {
    if (set.owned_column_length[k] == 0 || set.owned_prefix_length[k] == 0 ||
        set.owned_column_length[k] + set.owned_prefix_length[k] > OVRA_MARKERS_MAX_OWNED_LEN)
      abort();
  }
  check_search(set, table, std::string(reinterpret_cast<const char*>(data), size));
  check_search(set, table, all);
  check_search(set, table, std::string(100, '.') + all);  // long enough for the vector scan
  return 0;
}
