// Candidate filter of the marker search: per literal a rare three-byte window,
// and nibble tables that accept every window position where some literal may
// have its window. Built once per publication (and by a search that raced
// with one); the vector kernels of marker_search.cc read its tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/include/ovra_ext.h"


// Candidate filter of the vector scans. Each literal L has a window: the three
// bytes at offset off[L] inside it, chosen to be rare in ordinary statement
// text (see choose_window), so that common words sharing a literal's first
// bytes ("string", "create", "base") are not candidates. Window position p is
// a candidate for group g (bit g) when bytes p, p+1 and p+2 may be the window
// of a literal of group g; that literal would then start at p - off[L]. A
// literal shorter than three bytes has offset 0 and accepts any byte after
// its end, and bit 7 stands for a "\x" escape at p. Membership of a byte is
// tested with two 16-entry tables indexed by its low and its high nibble, so
// the filter may accept a position wrongly but never rejects one wrongly: a
// rejected position is the window of no literal occurrence and holds no
// escape, and every candidate gets the exact test.
//
// Windows are visited in increasing order but the literal starts they stand
// for are not, so a search that has found a literal at s goes on up to window
// s + max_off, where every literal starting at or before s has its window.
//
// lo and hi come first, aligned, as the vector kernels load them.
struct NibbleFilter {
  alignas(16) uint8_t lo[3][16];
  alignas(16) uint8_t hi[3][16];
  uint8_t off[OVRA_MARKERS_MAX_LITERALS];       // window offset of literals[i]
  uint64_t members[7];                          // group g: bit i for literals[i]
  uint8_t max_off;
  uint8_t reserved[7];

  NibbleFilter() = default;

  void add(int k, uint8_t byte, uint8_t bit) {
    lo[k][byte & 15] |= bit;
    hi[k][byte >> 4] |= bit;
  }
  void add_any(int k, uint8_t bit) {
    for (int i = 0; i < 16; i++) {
      lo[k][i] |= bit;
      hi[k][i] |= bit;
    }
  }

  explicit NibbleFilter(const MarkerSet* s);

  // The group bits of window position p (bytes past the end read as zero, as
  // the kernels' padding does).
  uint8_t bits_at(const uint8_t* t, size_t n, size_t p) const {
    uint8_t b = 0xff;
    for (int k = 0; k < 3; k++) {
      const uint8_t c = p + k < n ? t[p + k] : 0;
      b &= lo[k][c & 15] & hi[k][c >> 4];
    }
    return b;
  }
};

static_assert(offsetof(NibbleFilter, lo) == 0);
static_assert(offsetof(NibbleFilter, hi) == 48);
static_assert(offsetof(NibbleFilter, off) == 96);
static_assert(offsetof(NibbleFilter, members) == 160);
static_assert(offsetof(NibbleFilter, max_off) == 216);
static_assert(sizeof(NibbleFilter) == 224);
static_assert(std::is_trivially_copyable_v<NibbleFilter>);

// The filter as the search kernels read it: the nibble filter, and for the
// AVX-512 kernel, per window byte k, a 128-entry table of group bits indexed
// by the low seven bits of a byte: entry c holds what the nibble filter
// accepts for byte c or byte c + 128, so it accepts whatever the nibble filter
// accepts. Built once per publication and never changed while published.
struct SearchFilter {
  NibbleFilter f;
  alignas(64) uint8_t byte_bits[3][128];

  explicit SearchFilter(const MarkerSet* s);
};
static_assert(offsetof(SearchFilter, byte_bits) % 64 == 0);
