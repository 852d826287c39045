// Choice of the literal windows and their grouping into the candidate filter.
#include "runtime/markers/marker_filter.h"

namespace {

// Rough share (per million) of each byte value in statement text: English
// prose with HTML markup. Only the ranking matters: it steers the choice of
// windows and groups, never the answer.
struct ByteShare {
  uint32_t v[256];
  constexpr ByteShare() : v() {
    // a..z, percent of letters times 100
    constexpr uint32_t letters[26] = {817, 149, 278, 425, 1270, 223, 202, 609, 697, 15,  77,  403, 241,
                                      675, 751, 193, 10,  599, 633, 906, 276, 98,  236, 15,  197, 7};
    for (int c = 0; c < 256; c++) v[c] = 100;
    for (int c = 0x20; c < 0x7f; c++) v[c] = 1000;
    auto at = [this](char c) -> uint32_t& { return v[static_cast<uint8_t>(c)]; };
    for (int i = 0; i < 26; i++) {
      at(static_cast<char>('a' + i)) = letters[i] * 70;
      at(static_cast<char>('A' + i)) = letters[i] * 7;
    }
    for (char c = '0'; c <= '9'; c++) at(c) = 3000;
    at(' ') = 150000;
    at('<') = at('>') = 8000;
    at('.') = at(',') = 6000;
    at('/') = 5000;
    at('\'') = at('"') = at('\n') = 3000;
    at('\\') = at('=') = 2000;
  }
};
constexpr ByteShare kShare;

// Share of the bytes with high nibble h and a low nibble in a set, the set
// split in its two halves: part[h][0][set & 0xff] + part[h][1][set >> 8].
struct RowShare {
  uint32_t part[16][2][256];
  constexpr RowShare() : part() {
    for (int h = 0; h < 16; h++)
      for (int half = 0; half < 2; half++)
        for (int set = 0; set < 256; set++) {
          uint32_t sum = 0;
          for (int l = 0; l < 8; l++)
            if ((set >> l & 1) != 0) sum += kShare.v[h * 16 + half * 8 + l];
          part[h][half][set] = sum;
        }
  }
};
constexpr RowShare kRowShare;

// Nibble sets (bit l of lo[k], bit h of hi[k]) a group accepts at window byte
// k; a single group accepts exactly the bytes whose two nibbles are in them.
struct WindowSets {
  uint16_t lo[3] = {0, 0, 0};
  uint16_t hi[3] = {0, 0, 0};
  void add(int k, uint8_t byte) {
    lo[k] = static_cast<uint16_t>(lo[k] | (1u << (byte & 15)));
    hi[k] = static_cast<uint16_t>(hi[k] | (1u << (byte >> 4)));
  }
  void merge(const WindowSets& o) {
    for (int k = 0; k < 3; k++) {
      lo[k] = static_cast<uint16_t>(lo[k] | o.lo[k]);
      hi[k] = static_cast<uint16_t>(hi[k] | o.hi[k]);
    }
  }
  // Expected share of text positions accepted.
  double accepted() const {
    double a = 1;
    for (int k = 0; k < 3; k++) {
      uint32_t sum = 0;
      for (int h = 0; h < 16; h++)
        if ((hi[k] >> h & 1) != 0) sum += kRowShare.part[h][0][lo[k] & 0xff] + kRowShare.part[h][1][lo[k] >> 8];
      a *= sum / 1e6;
    }
    return a;
  }
};

WindowSets window_sets(const uint8_t* lit, size_t len, size_t off) {
  WindowSets w;
  for (int k = 0; k < 3; k++) {
    if (off + k >= len) {  // any byte after the end of a short literal
      w.lo[k] = w.hi[k] = 0xffff;
      continue;
    }
    const uint8_t c = lit[off + k];
    w.add(k, c);
    if (c >= 'a' && c <= 'z') w.add(k, static_cast<uint8_t>(c - 32));
  }
  return w;
}

// The offset of the rarest three-byte window of a literal (the earliest of
// equals); 0 for a literal shorter than three bytes.
size_t choose_window(const uint8_t* lit, size_t len) {
  size_t best = 0;
  double best_share = 2;
  for (size_t o = 0; o + 3 <= len; o++) {
    const double a = window_sets(lit, len, o).accepted();
    if (a < best_share) {
      best_share = a;
      best = o;
    }
  }
  return best;
}

// Literals go into 7 groups: sorted by window bytes, then neighbours merged
// while more than 7 groups remain, each time the pair whose union adds the
// least accepted share.
}  // namespace

NibbleFilter::NibbleFilter(const MarkerSet* s) {
  memset(this, 0, sizeof(*this));
  const unsigned n = s->literal_count;
  uint32_t key[OVRA_MARKERS_MAX_LITERALS];
  unsigned idx[OVRA_MARKERS_MAX_LITERALS];
  WindowSets sets[OVRA_MARKERS_MAX_LITERALS];
  uint64_t group_members[OVRA_MARKERS_MAX_LITERALS];
  for (unsigned i = 0; i < n; i++) {
    const MarkerRef& r = s->literals[i];
    const uint8_t* lit = s->literal_pool + r.offset;
    const size_t o = choose_window(lit, r.length);
    off[i] = static_cast<uint8_t>(o);
    if (o > max_off) max_off = static_cast<uint8_t>(o);
    uint32_t k = 0;
    for (size_t b = 0; b < 3; b++) k = k * 257 + (o + b < r.length ? lit[o + b] : 256u);
    key[i] = k;
    unsigned j = i;  // insertion sort by key
    while (j > 0 && key[idx[j - 1]] > k) {
      idx[j] = idx[j - 1];
      j--;
    }
    idx[j] = i;
  }
  unsigned groups = n;
  for (unsigned g = 0; g < n; g++) {
    const MarkerRef& r = s->literals[idx[g]];
    sets[g] = window_sets(s->literal_pool + r.offset, r.length, off[idx[g]]);
    group_members[g] = uint64_t{1} << idx[g];
  }
  while (groups > 7) {
    unsigned pick = 0;
    double pick_cost = 0;
    for (unsigned g = 0; g + 1 < groups; g++) {
      WindowSets u = sets[g];
      u.merge(sets[g + 1]);
      const double cost = u.accepted() - sets[g].accepted() - sets[g + 1].accepted();
      if (g == 0 || cost < pick_cost) {
        pick = g;
        pick_cost = cost;
      }
    }
    sets[pick].merge(sets[pick + 1]);
    group_members[pick] |= group_members[pick + 1];
    for (unsigned g = pick + 1; g + 1 < groups; g++) {
      sets[g] = sets[g + 1];
      group_members[g] = group_members[g + 1];
    }
    groups--;
  }
  for (unsigned g = 0; g < groups; g++) {
    const uint8_t bit = static_cast<uint8_t>(1u << g);
    members[g] = group_members[g];
    for (int k = 0; k < 3; k++)
      for (int b = 0; b < 16; b++) {
        if ((sets[g].lo[k] >> b & 1) != 0) lo[k][b] |= bit;
        if ((sets[g].hi[k] >> b & 1) != 0) hi[k][b] |= bit;
      }
  }
  add(0, '\\', 0x80);
  add(1, 'x', 0x80);
  add(1, 'X', 0x80);
  add_any(2, 0x80);
}

SearchFilter::SearchFilter(const MarkerSet* s) : f(s) {
  for (int k = 0; k < 3; k++)
    for (int c = 0; c < 128; c++)
      byte_bits[k][c] = static_cast<uint8_t>((f.lo[k][c & 15] & f.hi[k][c >> 4]) |
                                             (f.lo[k][c & 15] & f.hi[k][(c >> 4) + 8]));
}
