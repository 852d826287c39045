// Building a MarkerSet in place: literals folded and deduplicated, exclude
// entries, then the sorted order, the first-byte buckets and the scan cost.
#include "runtime/markers/marker_set.h"

#include <cstring>
#include <type_traits>

// Builds a marker record in place from literals and exclude entries. Clearing resets the counters,
// the add calls fold or copy bytes into two pools inside the record, and finalizing sorts the
// literal references, groups them by first byte and measures the scan cost. Finalizing has to
// follow the last literal added, because adding one drops the ready flag and only a successful
// finalize sets it. Bytes are reached through offsets and lengths, not pointers, and the
// assertions below pin that layout.
static_assert(sizeof(MarkerRef) == 4);
static_assert(offsetof(MarkerSet, literal_count) == 4);
static_assert(offsetof(MarkerSet, literal_pool_used) == 6);
static_assert(offsetof(MarkerSet, max_cost) == 8);
static_assert(offsetof(MarkerSet, literals) == 12);
// The 64 four-byte references start at 12, so they end at 12 + 256 = 268.
static_assert(offsetof(MarkerSet, order) == 268);
static_assert(offsetof(MarkerSet, bucket_start) == 332);
static_assert(offsetof(MarkerSet, bucket_count) == 588);
static_assert(offsetof(MarkerSet, literal_pool) == 844);
static_assert(offsetof(MarkerSet, owned_count) == 2892);
static_assert(offsetof(MarkerSet, owned_pool_used) == 2894);
static_assert(offsetof(MarkerSet, owned_column_offset) == 2896);
static_assert(offsetof(MarkerSet, owned_column_length) == 3024);
static_assert(offsetof(MarkerSet, owned_prefix_offset) == 3088);
static_assert(offsetof(MarkerSet, owned_prefix_length) == 3216);
static_assert(offsetof(MarkerSet, owned_pool) == 3280);
static_assert(sizeof(MarkerSet) == 11472);
// Positions are offsets into the record's own pools, so a plain byte copy still refers to its own
// bytes.
static_assert(std::is_trivially_copyable_v<MarkerSet>);

// The header's extern declaration gives this const array external linkage. Lengths leave out the
// terminating NUL.
const MarkerLiteral kMarkersBuiltinTable[8] = {
    {"eval(", 5},       {"base64_decode(", 14},    {"gzinflate(", 10}, {"gzuncompress(", 13},
    {"str_rot13(", 10}, {"create_function(", 16}, {"<script", 7},     {"<iframe", 7},
};

// Only the flag and counters are reset. Old pool bytes stay behind but are no longer counted, and
// finalizing rebuilds the buckets.
extern "C" void ovra_db_markers_clear(MarkerSet* set) {
  set->ready = 0;
  set->literal_count = 0;
  set->literal_pool_used = 0;
  set->max_cost = 0;
  set->owned_count = 0;
  set->owned_pool_used = 0;
}

// Appends one folded literal. A repeat is accepted without using a slot: after "eval(", adding
// "EVAL(" returns OK and leaves the count alone. An empty or too long literal returns before the
// record is touched.
extern "C" uint32_t ovra_db_markers_add(MarkerSet* set, const char* bytes, size_t length) {
  if (length == 0) return OVRA_MARKERS_BLANK_EDGE;
  if (length > OVRA_MARKERS_MAX_LITERAL_LEN) return OVRA_MARKERS_LITERAL_TOO_LONG;
  // The flag drops before the duplicate check, so even a repeat makes another finalize necessary.
  set->ready = 0;
  uint8_t folded[OVRA_MARKERS_MAX_LITERAL_LEN];
  for (size_t i = 0; i < length; i++) folded[i] = marker_fold(static_cast<uint8_t>(bytes[i]));
  for (unsigned i = 0; i < set->literal_count; i++) {
    const MarkerRef& r = set->literals[i];
    if (r.length == length && memcmp(set->literal_pool + r.offset, folded, length) == 0)
      return OVRA_MARKERS_OK;
  }
  // Tested after the duplicate search, so a repeat is still accepted when all slots are taken.
  if (set->literal_count == OVRA_MARKERS_MAX_LITERALS) return OVRA_MARKERS_TOO_MANY_LITERALS;
  // 64 literals of at most 32 bytes always fit the 2048-byte pool.
  memcpy(set->literal_pool + set->literal_pool_used, folded, length);
  set->literals[set->literal_count].offset = set->literal_pool_used;
  set->literals[set->literal_count].length = static_cast<uint16_t>(length);
  set->literal_count++;
  set->literal_pool_used = static_cast<uint16_t>(set->literal_pool_used + length);
  return OVRA_MARKERS_OK;
}

// Stores column and prefix back to back with their case kept and no duplicate check. The built-in
// pair takes bytes 0 to 10 for the column and 11 to 44 for the prefix, leaving 45 pool bytes used.
extern "C" uint32_t ovra_db_markers_add_owned(MarkerSet* set, const char* column, size_t column_length,
                                   const char* prefix, size_t prefix_length) {
  // The limit on the sum also keeps both lengths within their one-byte fields.
  if (column_length == 0 || prefix_length == 0 ||
      column_length + prefix_length > OVRA_MARKERS_MAX_OWNED_LEN ||
      set->owned_count == OVRA_MARKERS_MAX_OWNED)
    return OVRA_MARKERS_BAD_EXCLUDE;
  // 64 entries of at most 128 bytes always fit the 8192-byte pool.
  const unsigned k = set->owned_count;
  uint16_t at = set->owned_pool_used;
  memcpy(set->owned_pool + at, column, column_length);
  set->owned_column_offset[k] = at;
  set->owned_column_length[k] = static_cast<uint8_t>(column_length);
  at = static_cast<uint16_t>(at + column_length);
  memcpy(set->owned_pool + at, prefix, prefix_length);
  set->owned_prefix_offset[k] = at;
  set->owned_prefix_length[k] = static_cast<uint8_t>(prefix_length);
  set->owned_pool_used = static_cast<uint16_t>(at + prefix_length);
  set->owned_count++;
  return OVRA_MARKERS_OK;
}

// Orders by unsigned bytes, then puts the shorter first when one literal is a prefix of the other.
// Callers may rely only on the sign.
extern "C" int ovra_db_markers_ref_cmp(const MarkerSet* set, const MarkerRef* a, const MarkerRef* b) {
  const size_t n = a->length < b->length ? a->length : b->length;
  int c = memcmp(set->literal_pool + a->offset, set->literal_pool + b->offset, n);
  if (c != 0) return c;
  return static_cast<int>(a->length) - static_cast<int>(b->length);
}

// Reads the buckets and order, so finalize must fill them first. For "gzinflate(" and
// "gzuncompress(" the shared prefix is 2, giving sums of 10 + 2 and 13 + 2, so the group costs 15.
// An empty group costs 0.
extern "C" uint32_t ovra_db_markers_group_cost(const MarkerSet* set, uint8_t first_byte) {
  const uint8_t* order = set->order + set->bucket_start[first_byte];
  const unsigned count = set->bucket_count[first_byte];
  uint32_t worst = 0;
  for (unsigned a = 0; a < count; a++) {
    const MarkerRef& ra = set->literals[order[a]];
    uint32_t sum = 0;
    for (unsigned b = 0; b < count; b++) {
      const MarkerRef& rb = set->literals[order[b]];
      const size_t n = ra.length < rb.length ? ra.length : rb.length;
      const uint8_t* pa = set->literal_pool + ra.offset;
      const uint8_t* pb = set->literal_pool + rb.offset;
      size_t i = 0;
      while (i < n && pa[i] == pb[i]) i++;
      sum += static_cast<uint32_t>(i);
    }
    if (sum > worst) worst = sum;
  }
  return worst;
}

extern "C" uint32_t ovra_db_markers_finalize(MarkerSet* set) {
  set->ready = 0;
  const unsigned n = set->literal_count;
  if (n == 0) return OVRA_MARKERS_NO_LITERALS;
  // Only the references move; the pool stays as it is, so their offsets remain right.
  for (unsigned i = 1; i < n; i++) {  // insertion sort: stable
    const MarkerRef key = set->literals[i];
    unsigned j = i;
    while (j > 0 && ovra_db_markers_ref_cmp(set, &set->literals[j - 1], &key) > 0) {
      set->literals[j] = set->literals[j - 1];
      j--;
    }
    set->literals[j] = key;
  }
  // Counts from an earlier finalize would otherwise be added to.
  memset(set->bucket_count, 0, sizeof(set->bucket_count));
  for (unsigned i = 0; i < n; i++) set->bucket_count[set->literal_pool[set->literals[i].offset]]++;
  uint8_t next[256];
  unsigned sum = 0;
  // Running sums turn counts into start slots. The built-in table has two literals under "<", so
  // that bucket starts at 0 and the one for "b" at 2.
  for (unsigned b = 0; b < 256; b++) {
    set->bucket_start[b] = static_cast<uint8_t>(sum);
    next[b] = static_cast<uint8_t>(sum);
    sum += set->bucket_count[b];
  }
  // Literals are already sorted, so walking them in turn keeps each bucket sorted too.
  for (unsigned i = 0; i < n; i++) {
    const uint8_t b = set->literal_pool[set->literals[i].offset];
    set->order[next[b]++] = static_cast<uint8_t>(i);
  }
  uint32_t max_cost = 0;
  for (unsigned b = 0; b < 256; b++) {
    if (set->bucket_count[b] == 0) continue;
    if (set->bucket_count[b] > OVRA_MARKERS_MAX_PER_BYTE) return OVRA_MARKERS_BYTE_CROWDED;
    uint32_t cost = ovra_db_markers_group_cost(set, static_cast<uint8_t>(b));
    if (cost > max_cost) max_cost = cost;
  }
  // Stored before the budget test, so a refused record still shows its cost. The built-in table
  // reaches 16, from "create_function(" alone.
  set->max_cost = max_cost;
  if (max_cost > OVRA_MARKERS_COST_BUDGET) return OVRA_MARKERS_OVER_BUDGET;
  set->ready = 1;
  return OVRA_MARKERS_OK;
}

// Stops at the first refusal, leaving a partly filled record that is not ready.
extern "C" uint32_t ovra_db_markers_build(MarkerSet* set, const MarkerLiteral* table, size_t count) {
  ovra_db_markers_clear(set);
  for (size_t i = 0; i < count; i++) {
    uint32_t st = ovra_db_markers_add(set, table[i].text, table[i].length);
    if (st != OVRA_MARKERS_OK) return st;
  }
  // Subtracting 1 leaves out the terminating NUL, which would otherwise become part of the
  // compared bytes.
  uint32_t st = ovra_db_markers_add_owned(set, kMarkersBuiltinColumn, sizeof(kMarkersBuiltinColumn) - 1,
                                          kMarkersBuiltinPrefix, sizeof(kMarkersBuiltinPrefix) - 1);
  if (st != OVRA_MARKERS_OK) return st;
  return ovra_db_markers_finalize(set);
}
