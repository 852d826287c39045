// RevOrderedSet: a sorted array of texts stored back to front, so that "does
// the set hold a text that ends this probe" becomes a prefix question answered
// by one halving search. Filled once with a known capacity, then only searched.
// Lives on the heap (region null) or inside a region, where it survives being
// written as an image and restored.
//
// Record (embedded by value in stored records; native little-endian):
//   offset size field     meaning
//   0      8    items     array of capacity text addresses; the first count in use
//   8      4    count     stored texts
//   12     4    capacity  slots of items
//   16     8    region    region holding the array and texts, or null (heap)
// Bytes compare as signed 8-bit values; entries ascend strictly, no duplicates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/region.h"

#pragma pack(push, 1)
struct RevOrderedSet {
  char** items;
  uint32_t count;
  uint32_t capacity;
  Region* region;
};
#pragma pack(pop)

static_assert(sizeof(RevOrderedSet) == 24);
static_assert(offsetof(RevOrderedSet, count) == 8);
static_assert(offsetof(RevOrderedSet, capacity) == 12);
static_assert(offsetof(RevOrderedSet, region) == 16);

// Makes an empty set with `capacity` zeroed slots, in `region` or on the heap
// when it is null. When the array cannot be allocated (or capacity < 0) the set
// gets capacity 0 and null items: it answers every insert with -1.
void ovra_initialize_rev_ordered_set(RevOrderedSet* set, int32_t capacity, Region* region);
// Returns the index of the text (also when already present), or -1 when full,
// unusable or when its copy cannot be allocated (the set is then unchanged).
int ovra_rev_ordered_set_insert(RevOrderedSet* set, const char* text, uint32_t len);
// Returns the index of the stored text equal to the probe, or -1.
int ovra_rev_ordered_find(const RevOrderedSet* set, const char* text, uint32_t len);
// Returns the index of a stored text that ends the probe (the one the halving
// search meets first, else the longest one), or -1 when no stored text ends it.
int ovra_rev_ordered_find_partial(const RevOrderedSet* set, const char* text, uint32_t len);
// Releases the texts (last first) and the array to where they came from;
// count becomes 0, items/capacity/region keep their values. The set must be
// initialised again before any further use, including another release.
void ovra_deallocated_rev_ordered_set(RevOrderedSet* set);
// Halving search for the probe ending at `last` (read backwards, `len` bytes).
// Returns the index of the equal entry with *not_found = 0, or the insertion
// index with *not_found = 1. The _partial form compares with the partial rule:
// an entry that is a prefix of the reversed probe counts as equal.
uint32_t ovra_rev_ordered_sub_find(const RevOrderedSet* set, const char* last, uint32_t len,
                                   int* not_found);
uint32_t ovra_rev_ordered_sub_find_partial(const RevOrderedSet* set, const char* last,
                                           uint32_t len, int* not_found);
// Compare a stored reversed text with the probe read backwards from `last`:
// -1, 0 or 1, bytes as signed values, a proper prefix sorting first. The
// partial form answers 0 also when `stored` is a prefix of the reversed probe.
int ovra_default_rev_compare_keys(const char* stored, const char* last, uint32_t len);
int ovra_partial_rev_compare_keys(const char* stored, const char* last, uint32_t len);
