// RevOrderedSet operations: signed-byte comparisons that read the probe from
// its last character backwards, halving searches over the sorted array, and
// insertion that keeps the array strictly ascending.
//
// A region set lies at unaligned addresses, so the items array is read and
// written as 8-byte slots with memcpy. A probe is read only inside
// [last - len + 1, last]; no pointer is formed before its first character.
#include "containers/rev_set.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kSlotSize = sizeof(char*);

char* load_item(const RevOrderedSet* set, uint32_t i) {
  char* text;
  std::memcpy(&text, reinterpret_cast<const unsigned char*>(set->items) + size_t{i} * kSlotSize,
              kSlotSize);
  return text;
}

void store_item(RevOrderedSet* set, uint32_t i, char* text) {
  std::memcpy(reinterpret_cast<unsigned char*>(set->items) + size_t{i} * kSlotSize, &text,
              kSlotSize);
}

void* set_alloc(Region* region, size_t n) {
  return region != nullptr ? brp_malloc(region, n) : std::malloc(n);
}

void set_release(Region* region, void* p) {
  if (region != nullptr) {
    brp_free(region, p);
  } else {
    std::free(p);
  }
}

// The probe's last character for a text of `len` bytes; `text` itself for an
// empty probe (it is never read then).
const char* probe_last(const char* text, uint32_t len) {
  return len == 0 ? text : text + (len - 1);
}

int byte_order(char a, char b) {
  const auto sa = static_cast<signed char>(a);
  const auto sb = static_cast<signed char>(b);
  return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

// Length of the common start of `stored` and the reversed probe.
uint32_t common_reversed_prefix(const char* stored, const char* last, uint32_t len) {
  uint32_t i = 0;
  while (i < len && stored[i] != '\0' && stored[i] == last[-static_cast<ptrdiff_t>(i)]) i++;
  return i;
}

using Compare = int (*)(const char*, const char*, uint32_t);

uint32_t halving_search(const RevOrderedSet* set, const char* last, uint32_t len, int* not_found,
                        Compare compare) {
  uint32_t lo = 0;
  uint32_t hi = set->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = compare(load_item(set, mid), last, len);
    if (c == 0) {
      *not_found = 0;
      return mid;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *not_found = 1;
  return lo;
}

}  // namespace

int ovra_default_rev_compare_keys(const char* stored, const char* last, uint32_t len) {
  uint32_t i = 0;
  for (; stored[i] != '\0' && i < len; i++) {
    const int c = byte_order(stored[i], last[-static_cast<ptrdiff_t>(i)]);
    if (c != 0) return c;
  }
  if (stored[i] != '\0') return 1;
  return i < len ? -1 : 0;
}

int ovra_partial_rev_compare_keys(const char* stored, const char* last, uint32_t len) {
  uint32_t i = 0;
  for (; stored[i] != '\0' && i < len; i++) {
    const int c = byte_order(stored[i], last[-static_cast<ptrdiff_t>(i)]);
    if (c != 0) return c;
  }
  return stored[i] != '\0' ? 1 : 0;
}

uint32_t ovra_rev_ordered_sub_find(const RevOrderedSet* set, const char* last, uint32_t len,
                                   int* not_found) {
  return halving_search(set, last, len, not_found, ovra_default_rev_compare_keys);
}

uint32_t ovra_rev_ordered_sub_find_partial(const RevOrderedSet* set, const char* last,
                                           uint32_t len, int* not_found) {
  return halving_search(set, last, len, not_found, ovra_partial_rev_compare_keys);
}

void ovra_initialize_rev_ordered_set(RevOrderedSet* set, int32_t capacity, Region* region) {
  set->items = nullptr;
  set->count = 0;
  set->capacity = 0;
  set->region = region;
  if (capacity < 0) return;
  const size_t bytes = static_cast<size_t>(capacity) * kSlotSize;
  void* items = region != nullptr ? brp_malloc(region, bytes)
                                  : std::calloc(static_cast<size_t>(capacity), kSlotSize);
  // A set whose array could not be had stays at capacity 0: every insert
  // reports it full.
  if (items == nullptr) return;
  if (region != nullptr) std::memset(items, 0, bytes);
  set->items = static_cast<char**>(items);
  set->capacity = static_cast<uint32_t>(capacity);
}

int ovra_rev_ordered_set_insert(RevOrderedSet* set, const char* text, uint32_t len) {
  const char* last = probe_last(text, len);
  int not_found = 1;
  const uint32_t idx = ovra_rev_ordered_sub_find(set, last, len, &not_found);
  if (!not_found) return static_cast<int>(idx);
  if (set->count >= set->capacity || set->items == nullptr) return -1;
  // The text is allocated before the array is shifted, so that a failed
  // allocation leaves the set as it was.
  auto* copy = static_cast<char*>(set_alloc(set->region, uint64_t{len} + 1));
  if (copy == nullptr) return -1;
  for (uint32_t i = 0; i < len; i++) copy[i] = last[-static_cast<ptrdiff_t>(i)];
  copy[len] = '\0';
  auto* slots = reinterpret_cast<unsigned char*>(set->items);
  std::memmove(slots + (size_t{idx} + 1) * kSlotSize, slots + size_t{idx} * kSlotSize,
               size_t{set->count - idx} * kSlotSize);
  store_item(set, idx, copy);
  set->count++;
  return static_cast<int>(idx);
}

int ovra_rev_ordered_find(const RevOrderedSet* set, const char* text, uint32_t len) {
  int not_found = 1;
  const uint32_t idx = ovra_rev_ordered_sub_find(set, probe_last(text, len), len, &not_found);
  return not_found ? -1 : static_cast<int>(idx);
}

int ovra_rev_ordered_find_partial(const RevOrderedSet* set, const char* text, uint32_t len) {
  const char* last = probe_last(text, len);
  int not_found = 1;
  const uint32_t idx = ovra_rev_ordered_sub_find_partial(set, last, len, &not_found);
  if (!not_found) return static_cast<int>(idx);

  // The single halving search can step past a stored suffix: with "php" and
  // "a.php" stored, the probe "x.php" meets only "a.php" and turns away. The
  // suffixes of a probe are prefixes of its reversal P, and every entry
  // between such a prefix s and P in the order starts with s. So the greatest
  // entry below P either is a stored suffix, or bounds the length of every
  // stored suffix by the part it shares with P; searching again for that
  // shorter part of P finds the longest stored suffix, or proves there is none.
  uint32_t n = len;
  for (;;) {
    const uint32_t at = ovra_rev_ordered_sub_find(set, last, n, &not_found);
    if (!not_found) return static_cast<int>(at);
    if (at == 0) return -1;
    const char* below = load_item(set, at - 1);
    const uint32_t shared = common_reversed_prefix(below, last, n);
    if (below[shared] == '\0') return static_cast<int>(at - 1);
    n = shared;  // below > P[0..shared) is impossible, so shared < n
  }
}

void ovra_deallocated_rev_ordered_set(RevOrderedSet* set) {
  while (set->count > 0) {
    set->count--;
    set_release(set->region, load_item(set, set->count));
  }
  if (set->items != nullptr) set_release(set->region, set->items);
}
