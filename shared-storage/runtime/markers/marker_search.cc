// Searching statement text for the first marker: the scalar scan, the AVX2
// and AVX-512 kernels over the candidate filter, and the public search calls.
// The published record and its filter come from a reader section
// (marker_publish.h); nothing else of the publication is seen here.
#include "runtime/markers/marker_search.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "runtime/markers/marker_filter.h"
#include "runtime/markers/marker_publish.h"
#include "runtime/markers/marker_set.h"

namespace {

constexpr unsigned kEscapeRun = 8;

struct EscapeTrack {
  unsigned count = 0;
  size_t first = 0;
  size_t end = 0;
};

// Length of the longest literal of the set at position j, or 0.
inline size_t literal_at(const MarkerSet* s, const uint8_t* t, size_t n, size_t j) {
  const uint8_t c = marker_fold(t[j]);
  const unsigned count = s->bucket_count[c];
  if (count == 0) return 0;
  const uint8_t* order = s->order + s->bucket_start[c];
  const size_t rest = n - j;
  size_t best = 0;
  for (unsigned k = 0; k < count; k++) {
    const MarkerRef& r = s->literals[order[k]];
    const size_t len = r.length;
    if (len > rest || len <= best) continue;
    const uint8_t* lit = s->literal_pool + r.offset;
    size_t i = 1;
    while (i < len && marker_fold(t[j + i]) == lit[i]) i++;
    if (i == len) best = len;
  }
  return best;
}

inline void escape_at(const uint8_t* t, size_t n, size_t j, EscapeTrack& esc) {
  if (t[j] != '\\' || j + 1 >= n || (t[j + 1] != 'x' && t[j + 1] != 'X')) return;
  if (esc.count == kEscapeRun) return;
  if (esc.count == 0) esc.first = j;
  if (++esc.count == kEscapeRun) esc.end = j + 2;
}

inline int hit(MarkerMatch* m, size_t pos, size_t len) {
  if (m != nullptr) {
    m->position = pos;
    m->length = len;
  }
  return 1;
}

inline int escape_result(const EscapeTrack& esc, MarkerMatch* m) {
  if (esc.count < kEscapeRun) return 0;
  return hit(m, esc.first, esc.end - esc.first);
}

// The scan from position j on, one position at a time.
int scan_scalar(const MarkerSet* s, const uint8_t* t, size_t n, size_t j, EscapeTrack& esc,
                MarkerMatch* m) {
  for (; j < n; j++) {
    size_t len = literal_at(s, t, n, j);
    if (len != 0) return hit(m, j, len);
    escape_at(t, n, j, esc);
  }
  return escape_result(esc, m);
}

#if defined(__x86_64__)

// Bytes a block of 64 positions reads: the positions and the two after them.
constexpr size_t kBlockRead = 66;

// State of a vector scan: the filter, the best literal found so far and the
// last window position that can still change it.
//
// A scan of the published filter gets only its tables (the words the kernel
// needs) at the start; the whole filter, needed only once there is a
// candidate, is put together then, and the publication count checked again.
// When a publication ran meanwhile the scan stops as stale and is redone with
// a filter built from the set.
struct Scan {
  const MarkerSet* s = nullptr;
  const uint8_t* t = nullptr;
  size_t n = 0;
  const uint64_t* tables = nullptr;  // the published tables, while not `whole`
  const MarkersReader* reader = nullptr;  // the section they were read in
  NibbleFilter f;                         // valid once `whole`
  bool whole = false;
  bool stale = false;
  EscapeTrack esc;
  size_t best = SIZE_MAX;  // start of the best literal found, or SIZE_MAX
  size_t best_len = 0;
  size_t limit = SIZE_MAX;  // best + max_off once a literal is found

  // Returns 1 with the match, 0 without, -1 when stale.
  int finish(MarkerMatch* m) const {
    if (stale) return -1;
    if (best != SIZE_MAX) return hit(m, best, best_len);
    return escape_result(esc, m);
  }
};

// Reads the rest of the published filter. Returns false when it is no longer
// the filter of the scanned set.
bool load_rest(Scan& c) {
  uint64_t words[kFilterWords - kTableWords];
  if (!c.reader->filter_words(kTableWords, kFilterWords - kTableWords, words)) {
    c.stale = true;
    return false;
  }
  memcpy(&c.f, c.tables, kTableWords * 8);
  memcpy(reinterpret_cast<unsigned char*>(&c.f) + kTableWords * 8, words, sizeof(words));
  c.whole = true;
  return true;
}

// The exact test of window position p: each literal of each group the filter
// accepts there, at the start its window implies.
inline void check_window(Scan& c, size_t p) {
  const uint8_t bits = c.f.bits_at(c.t, c.n, p);
  if ((bits & 0x80) != 0) escape_at(c.t, c.n, p, c.esc);
  for (unsigned g = bits & 0x7f; g != 0; g &= g - 1) {
    for (uint64_t mem = c.f.members[__builtin_ctz(g)]; mem != 0; mem &= mem - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(mem));
      const size_t off = c.f.off[i];
      if (off > p) continue;
      const size_t start = p - off;
      const MarkerRef& r = c.s->literals[i];
      const size_t len = r.length;
      if (start > c.best || (start == c.best && len <= c.best_len) || len > c.n - start) continue;
      const uint8_t* lit = c.s->literal_pool + r.offset;
      const uint8_t* at = c.t + start;
      size_t k = 0;
      while (k < len && marker_fold(at[k]) == lit[k]) k++;
      if (k != len) continue;
      c.best = start;
      c.best_len = len;
      c.limit = start + c.f.max_off;
    }
  }
}

// Checks the candidates of the 64 window positions from j (mask bit i:
// position j + i), in order. Returns 1 once the answer is settled (a literal
// was found and no later window can give an earlier or longer one) or the
// scan is stale.
inline int check_candidates(Scan& c, size_t j, uint64_t mask) {
  if (!c.whole && !load_rest(c)) return 1;
  while (mask != 0) {
    const size_t p = j + static_cast<size_t>(__builtin_ctzll(mask));
    mask &= mask - 1;
    if (p > c.limit) return 1;
    check_window(c, p);
  }
  return c.limit < j + 64 ? 1 : 0;
}

// AVX2: a block of 64 positions is two halves of 32.
struct Avx2Tables {
  __m256i lo[3], hi[3], nib;
};

__attribute__((target("avx2"), always_inline)) inline __m256i half_avx2(const Avx2Tables& k, const uint8_t* p) {
  __m256i acc = _mm256_set1_epi8(-1);
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i l = _mm256_shuffle_epi8(k.lo[i], _mm256_and_si256(v, k.nib));
    const __m256i h = _mm256_shuffle_epi8(k.hi[i], _mm256_and_si256(_mm256_srli_epi16(v, 4), k.nib));
    acc = _mm256_and_si256(acc, _mm256_and_si256(l, h));
  }
  return acc;
}

__attribute__((target("avx2"), always_inline)) inline uint64_t block_avx2(const Avx2Tables& k, const uint8_t* p) {
  const __m256i c0 = half_avx2(k, p);
  const __m256i c1 = half_avx2(k, p + 32);
  const __m256i any = _mm256_or_si256(c0, c1);
  if (_mm256_testz_si256(any, any)) return 0;
  const __m256i zero = _mm256_setzero_si256();
  const uint32_t m0 = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c0, zero)));
  const uint32_t m1 = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c1, zero)));
  return static_cast<uint64_t>(m0) | (static_cast<uint64_t>(m1) << 32);
}

// The tables arrive as words (the NibbleFilter bytes: lo[0..2] then hi[0..2],
// two words each) and go to vector registers without a memory round trip.
// Returns 1 with the match, 0 without, -1 when stale.
__attribute__((target("avx2"))) int scan_avx2(Scan& c, const uint64_t* w, MarkerMatch* m) {
  const uint8_t* t = c.t;
  const size_t n = c.n;
  Avx2Tables k;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    k.lo[i] = _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(w[2 * i + 1]),
                                                         static_cast<long long>(w[2 * i])));
    k.hi[i] = _mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(w[2 * i + 7]),
                                                         static_cast<long long>(w[2 * i + 6])));
  }
  k.nib = _mm256_set1_epi8(0x0f);
  size_t j = 0;
  for (; j + kBlockRead <= n; j += 64) {
    const uint64_t mask = block_avx2(k, t + j);
    if (mask != 0 && check_candidates(c, j, mask)) return c.finish(m);
  }
  // The last positions are filtered from a zero-padded copy (a zero byte past
  // the end is accepted wherever a literal may end); candidates past the end
  // are dropped, and the exact test reads the real text.
  alignas(32) uint8_t pad[128];
  for (; j < n; j += 64) {
    const size_t left = n - j;
    memset(pad, 0, sizeof(pad));
    memcpy(pad, t + j, left < kBlockRead ? left : kBlockRead);
    uint64_t mask = block_avx2(k, pad);
    if (left < 64) mask &= (uint64_t{1} << left) - 1;
    if (mask != 0 && check_candidates(c, j, mask)) return c.finish(m);
  }
  return c.finish(m);
}

// AVX-512 with VBMI: a block of 64 positions is one vector, and each window
// byte is looked up in a 128-entry table of group bits (a two-register byte
// permute indexed by the low seven bits), one permute instead of two nibble
// shuffles. Entry c holds the bits the nibble filter gives byte c or byte
// c + 128, so the table accepts whatever the nibble filter accepts.
struct Avx512Tables {
  __m512i a[3], b[3];  // entries 0..63 and 64..127
};

// Byte q * 64 + i: the high nibble row (4q + i / 16) of entry i of part q.
alignas(64) constexpr uint8_t kRowIndex[4][64] = {
#define OVRA_ROWS(r) r, r, r, r, r, r, r, r, r, r, r, r, r, r, r, r
    {OVRA_ROWS(0), OVRA_ROWS(1), OVRA_ROWS(2), OVRA_ROWS(3)},
    {OVRA_ROWS(4), OVRA_ROWS(5), OVRA_ROWS(6), OVRA_ROWS(7)},
    {OVRA_ROWS(8), OVRA_ROWS(9), OVRA_ROWS(10), OVRA_ROWS(11)},
    {OVRA_ROWS(12), OVRA_ROWS(13), OVRA_ROWS(14), OVRA_ROWS(15)},
#undef OVRA_ROWS
};

// valid: the bytes of p + i that exist; the others read as zero, as padding.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline uint64_t block_avx512(
    const Avx512Tables& k, const uint8_t* p, size_t valid) {
  __m512i acc = _mm512_set1_epi8(-1);
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    __m512i v;
    if (valid >= 64 + static_cast<size_t>(i)) {
      v = _mm512_loadu_si512(p + i);
    } else {
      const size_t have = valid > static_cast<size_t>(i) ? valid - i : 0;
      v = _mm512_maskz_loadu_epi8((uint64_t{1} << have) - 1, p + i);
    }
    acc = _mm512_and_si512(acc, _mm512_permutex2var_epi8(k.a[i], v, k.b[i]));
  }
  return static_cast<uint64_t>(_mm512_test_epi8_mask(acc, acc));
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int scan_avx512(Scan& c, const uint64_t* w,
                                                                      MarkerMatch* m) {
  const uint8_t* t = c.t;
  const size_t n = c.n;
  Avx512Tables k;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    // Each 16-byte table in all four 128-bit lanes (zero-extended, then lane 0 copied).
    const __m512i lo0 = _mm512_zextsi128_si512(
        _mm_set_epi64x(static_cast<long long>(w[2 * i + 1]), static_cast<long long>(w[2 * i])));
    const __m512i hi0 = _mm512_zextsi128_si512(
        _mm_set_epi64x(static_cast<long long>(w[2 * i + 7]), static_cast<long long>(w[2 * i + 6])));
    const __m512i lo = _mm512_maskz_shuffle_i32x4(0xffff, lo0, lo0, 0);
    const __m512i hi = _mm512_maskz_shuffle_i32x4(0xffff, hi0, hi0, 0);
    __m512i part[4];
    for (int q = 0; q < 4; q++)
      part[q] = _mm512_and_si512(lo, _mm512_shuffle_epi8(hi, _mm512_load_si512(kRowIndex[q])));
    k.a[i] = _mm512_or_si512(part[0], part[2]);
    k.b[i] = _mm512_or_si512(part[1], part[3]);
  }
  size_t j = 0;
  for (; j + 64 + kBlockRead <= n; j += 128) {  // two blocks per test of the masks
    const uint64_t m0 = block_avx512(k, t + j, kBlockRead);
    const uint64_t m1 = block_avx512(k, t + j + 64, kBlockRead);
    if ((m0 | m1) == 0) continue;
    if (m0 != 0 && check_candidates(c, j, m0)) return c.finish(m);
    if (m1 != 0 && check_candidates(c, j + 64, m1)) return c.finish(m);
  }
  for (; j + kBlockRead <= n; j += 64) {
    const uint64_t mask = block_avx512(k, t + j, kBlockRead);
    if (mask != 0 && check_candidates(c, j, mask)) return c.finish(m);
  }
  for (; j < n; j += 64) {  // masked loads read nothing past the end
    const size_t left = n - j;
    uint64_t mask = block_avx512(k, t + j, left);
    if (left < 64) mask &= (uint64_t{1} << left) - 1;
    if (mask != 0 && check_candidates(c, j, mask)) return c.finish(m);
  }
  return c.finish(m);
}

enum class VectorLevel { kNone, kAvx2, kAvx512 };

// The best level the processor offers, capped by markers_cap_scan().
std::atomic<int> g_scan_cap{2};

VectorLevel vector_level() {
  static const int best = [] {
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vbmi"))
      return 2;
    return __builtin_cpu_supports("avx2") ? 1 : 0;
  }();
  const int cap = g_scan_cap.load(std::memory_order_relaxed);
  return static_cast<VectorLevel>(best < cap ? best : cap);
}

#endif  // __x86_64__

// Below this length the scalar scan is as fast as setting up the filter.
constexpr size_t kVectorMin = 16;

// words: the tables of the published filter of set, read in reader section
// reader, or null to build the filter here.
int find_with_filter(const MarkerSet* set, const uint64_t* words, const MarkersReader* reader, const uint8_t* t, size_t length,
                     MarkerMatch* match) {
#if defined(__x86_64__)
  if (length >= kVectorMin) {
    const VectorLevel level = vector_level();
    if (level != VectorLevel::kNone) {
      for (;;) {
        Scan c;  // the filter is filled below, as far as it is read
        c.s = set;
        c.t = t;
        c.n = length;
        uint64_t own[kTableWords];
        if (words != nullptr) {
          c.reader = reader;
          c.tables = words;
        } else {
          c.f = NibbleFilter(set);
          c.whole = true;
          memcpy(own, &c.f, sizeof(own));
        }
        const uint64_t* w = words != nullptr ? words : own;
        const int r = level == VectorLevel::kAvx512 ? scan_avx512(c, w, match) : scan_avx2(c, w, match);
        if (r >= 0) return r;
        words = nullptr;  // stale: a publication ran meanwhile
      }
    }
  }
#endif
  (void)words;
  (void)reader;
  EscapeTrack esc;
  return scan_scalar(set, t, length, 0, esc, match);
}

}  // namespace

void markers_cap_scan(int level) {
#if defined(__x86_64__)
  g_scan_cap.store(level, std::memory_order_relaxed);
#else
  (void)level;
#endif
}

int markers_find_in_set(const MarkerSet* set, const char* text, size_t length, MarkerMatch* match) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  if (t == nullptr) length = 0;
  return find_with_filter(set, nullptr, nullptr, t, length, match);
}

extern "C" int ovra_ci_find(const char* text, size_t text_length, const char* pattern, size_t pattern_length,
                 size_t limit, size_t* position) {
  if (pattern_length == 0 || text_length < pattern_length || limit == 0) return 0;
  size_t last = text_length - pattern_length;
  if (limit - 1 < last) last = limit - 1;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern);
  for (size_t at = 0; at <= last; at++) {
    size_t i = 0;
    while (i < pattern_length && marker_fold(t[at + i]) == marker_fold(p[i])) i++;
    if (i == pattern_length) {
      if (position != nullptr) *position = at;
      return 1;
    }
  }
  return 0;
}

extern "C" int ovra_db_markers_reference_find(const MarkerLiteral* table, size_t count, const char* text,
                                   size_t length, MarkerMatch* match) {
  if (text == nullptr) length = 0;
  bool found = false;
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < count; i++) {
    size_t at;
    const size_t limit = found ? best + 1 : length;
    if (!ovra_ci_find(text, length, table[i].text, table[i].length, limit, &at)) continue;
    if (!found || at < best || (at == best && table[i].length > best_len)) {
      found = true;
      best = at;
      best_len = table[i].length;
    }
  }
  if (found) return hit(match, best, best_len);
  EscapeTrack esc;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  for (size_t j = 0; j < length && esc.count < kEscapeRun; j++) escape_at(t, length, j, esc);
  return escape_result(esc, match);
}

extern "C" int ovra_sql_find_marker(const char* text, size_t length, MarkerMatch* match) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  if (t == nullptr) length = 0;
  MarkersReader reader;
  if (reader.set() == nullptr)
    return ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, text, length,
                                          match);
  if (length < kVectorMin) return find_with_filter(reader.set(), nullptr, nullptr, t, length, match);
  uint64_t words[kTableWords];
  if (!reader.filter_words(0, kTableWords, words))  // a publication ran meanwhile
    return find_with_filter(reader.set(), nullptr, nullptr, t, length, match);
  return find_with_filter(reader.set(), words, &reader, t, length, match);
}

extern "C" int ovra_sql_has_marker(const char* text, size_t length) {
  return ovra_sql_find_marker(text, length, nullptr);
}

extern "C" void ovra_sql_capture_window(size_t total, size_t window, const MarkerMatch* marker, size_t* start,
                             size_t* length) {
  *start = 0;
  if (window == 0) {
    *length = 0;
    return;
  }
  if (total <= window) {
    *length = total;
    return;
  }
  *length = window;
  if (marker == nullptr || marker->position > total || marker->length > total - marker->position) return;
  const size_t p = marker->position;
  const size_t e = p + (window < marker->length ? window : marker->length);
  size_t s = window / 4 < p ? p - window / 4 : 0;
  if (e - s > window) s = e - window;
  if (s > total - window) s = total - window;
  *start = s;
}
