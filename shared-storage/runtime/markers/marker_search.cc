// Searching statement text for the first marker: the scalar scan, the AVX2
// and AVX-512 kernels over the candidate filter (for AVX-512 a block loop, and
// a straight-line scan for texts of up to 256 bytes), and the public search
// calls.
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

// The scalar scan of a whole text (kept out of the vector paths).
__attribute__((noinline)) int scan_scalar_all(const MarkerSet* s, const uint8_t* t, size_t n, MarkerMatch* m) {
  EscapeTrack esc;
  return scan_scalar(s, t, n, 0, esc, m);
}

#if defined(__x86_64__)

// Bytes a block of 64 positions reads: the positions and the two after them.
constexpr size_t kBlockRead = 66;

// State of a vector scan: the filter, the best literal found so far and the
// last window position that can still change it.
struct Scan {
  const MarkerSet* s = nullptr;
  const uint8_t* t = nullptr;
  size_t n = 0;
  const NibbleFilter* f = nullptr;
  EscapeTrack esc;
  size_t best = SIZE_MAX;  // start of the best literal found, or SIZE_MAX
  size_t best_len = 0;
  size_t limit = SIZE_MAX;  // best + max_off once a literal is found

  // Returns 1 with the match, 0 without.
  int finish(MarkerMatch* m) const {
    if (best != SIZE_MAX) return hit(m, best, best_len);
    return escape_result(esc, m);
  }
};

// The exact test of window position p: each literal of each group the filter
// accepts there, at the start its window implies.
inline void check_window(Scan& c, size_t p) {
  const uint8_t bits = c.f->bits_at(c.t, c.n, p);
  if ((bits & 0x80) != 0) escape_at(c.t, c.n, p, c.esc);
  for (unsigned g = bits & 0x7f; g != 0; g &= g - 1) {
    for (uint64_t mem = c.f->members[__builtin_ctz(g)]; mem != 0; mem &= mem - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctzll(mem));
      const size_t off = c.f->off[i];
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
      c.limit = start + c.f->max_off;
    }
  }
}

// Checks the candidates of the 64 window positions from j (mask bit i:
// position j + i), in order. Returns 1 once the answer is settled (a literal
// was found and no later window can give an earlier or longer one).
inline int check_candidates(Scan& c, size_t j, uint64_t mask) {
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

// Returns 1 with the match, 0 without.
__attribute__((target("avx2"))) int scan_avx2(Scan& c, MarkerMatch* m) {
  const uint8_t* t = c.t;
  const size_t n = c.n;
  Avx2Tables k;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    k.lo[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.f->lo[i])));
    k.hi[i] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.f->hi[i])));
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

// bytes: the 128-entry tables of the filter (SearchFilter::byte_bits).
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int scan_avx512(Scan& c, const uint8_t (*bytes)[128],
                                                                      MarkerMatch* m) {
  const uint8_t* t = c.t;
  const size_t n = c.n;
  Avx512Tables k;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    k.a[i] = _mm512_load_si512(bytes[i]);
    k.b[i] = _mm512_load_si512(bytes[i] + 64);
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

// Texts up to this length take the short AVX-512 scan.
constexpr size_t kShortMax = 256;

// The exact tests of a short text whose blocks have candidates (m0..m3: the
// candidates of blocks 0 to 3, positions 64 b on), kept out of the filter
// pass, which mostly finds none.
__attribute__((noinline)) int check_short(const MarkerSet* s, const NibbleFilter* f, const uint8_t* t, size_t n,
                                          MarkerMatch* m, uint64_t m0, uint64_t m1, uint64_t m2, uint64_t m3) {
  Scan c;
  c.s = s;
  c.t = t;
  c.n = n;
  c.f = f;
  const uint64_t mask[4] = {m0, m1, m2, m3};
  for (size_t j = 0; j < n; j += 64)
    if (mask[j / 64] != 0 && check_candidates(c, j, mask[j / 64])) break;
  return c.finish(m);
}

// The filter of window byte i over the 64 bytes from p, those outside load
// (a mask of the bytes that exist) read as zero.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i lookup_avx512(
    const Avx512Tables& k, int i, const uint8_t* p, __mmask64 load) {
  return _mm512_permutex2var_epi8(k.a[i], _mm512_maskz_loadu_epi8(load, p), k.b[i]);
}
__attribute__((target("avx512f,avx512bw,avx512vbmi"), always_inline)) inline __m512i lookup_avx512(
    const Avx512Tables& k, int i, const uint8_t* p) {
  return _mm512_permutex2var_epi8(k.a[i], _mm512_loadu_si512(p), k.b[i]);
}

// The bytes of a block that exist when `rest` bytes of the text are left from
// its first one.
__attribute__((target("bmi2"), always_inline)) inline __mmask64 existing(size_t rest) {
  return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(rest < 64 ? rest : 64));
}

// The AVX-512 scan of a text of `Blocks` blocks, at most 64 * Blocks bytes and
// more than 64 * (Blocks - 1): the filter of every block first, straight
// through, then the exact tests if any position is a candidate. No candidate
// means no literal and no escape.
template <size_t Blocks>
__attribute__((target("avx512f,avx512bw,avx512vbmi,bmi2"))) int scan_avx512_short(const MarkerSet* s,
                                                                                 const SearchFilter* filter,
                                                                                 const uint8_t* t, size_t n,
                                                                                 MarkerMatch* m) {
  Avx512Tables k;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    k.a[i] = _mm512_load_si512(filter->byte_bits[i]);
    k.b[i] = _mm512_load_si512(filter->byte_bits[i] + 64);
  }
  __mmask64 mask[4] = {0, 0, 0, 0};
  // Whole blocks but the last two read 66 bytes that all exist.
#pragma GCC unroll 4
  for (size_t b = 0; b + 2 < Blocks; b++) {
    const uint8_t* p = t + 64 * b;
    const __m512i acc = _mm512_and_si512(_mm512_and_si512(lookup_avx512(k, 0, p), lookup_avx512(k, 1, p + 1)),
                                         lookup_avx512(k, 2, p + 2));
    mask[b] = _mm512_test_epi8_mask(acc, acc);
  }
  if constexpr (Blocks >= 2) {  // 65 or more bytes left: only the last may be missing
    const size_t b = Blocks - 2;
    const uint8_t* p = t + 64 * b;
    const __m512i acc = _mm512_and_si512(_mm512_and_si512(lookup_avx512(k, 0, p), lookup_avx512(k, 1, p + 1)),
                                         lookup_avx512(k, 2, p + 2, existing(n - 64 * b - 2)));
    mask[b] = _mm512_test_epi8_mask(acc, acc);
  }
  {
    const size_t b = Blocks - 1;
    const uint8_t* p = t + 64 * b;
    const __mmask64 here = existing(n - 64 * b);  // 1 to 64 bytes
    const __m512i acc = _mm512_and_si512(
        _mm512_and_si512(lookup_avx512(k, 0, p, here), lookup_avx512(k, 1, p + 1, _kshiftri_mask64(here, 1))),
        lookup_avx512(k, 2, p + 2, _kshiftri_mask64(here, 2)));
    mask[b] = _mm512_mask_test_epi8_mask(here, acc, acc);
  }
  if (_kortestz_mask64_u8(_kor_mask64(mask[0], mask[1]), _kor_mask64(mask[2], mask[3])) != 0) return 0;
  return check_short(s, &filter->f, t, n, m, mask[0], mask[1], mask[2], mask[3]);
}

enum class VectorLevel { kNone, kAvx2, kAvx512, kAvx512Short };

// The best level the processor offers, capped by markers_cap_scan().
std::atomic<int> g_scan_cap{kMarkersScanBest};

VectorLevel vector_level() {
  static const int best = [] {
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vbmi"))
      return __builtin_cpu_supports("bmi2") ? 3 : 2;  // the short scan also takes BMI2
    return __builtin_cpu_supports("avx2") ? 1 : 0;
  }();
  const int cap = g_scan_cap.load(std::memory_order_relaxed);
  return static_cast<VectorLevel>(best < cap ? best : cap);
}

#endif  // __x86_64__

// Below this length the scalar scan is as fast as setting up the filter.
constexpr size_t kVectorMin = 16;

#if defined(__x86_64__)
inline int scan_vector(VectorLevel level, const MarkerSet* set, const SearchFilter* filter, const uint8_t* t,
                size_t length, MarkerMatch* match) {
  if (level == VectorLevel::kAvx512Short && length <= kShortMax) {
    switch ((length + 63) / 64) {
      case 1: return scan_avx512_short<1>(set, filter, t, length, match);
      case 2: return scan_avx512_short<2>(set, filter, t, length, match);
      case 3: return scan_avx512_short<3>(set, filter, t, length, match);
      default: return scan_avx512_short<4>(set, filter, t, length, match);
    }
  }
  Scan c;
  c.s = set;
  c.t = t;
  c.n = length;
  c.f = &filter->f;
  return level >= VectorLevel::kAvx512 ? scan_avx512(c, filter->byte_bits, match) : scan_avx2(c, match);
}

// The scan with a filter built here (kept out of the common path, which has
// the published one).
__attribute__((noinline)) int scan_vector_own(VectorLevel level, const MarkerSet* set, const uint8_t* t,
                                              size_t length, MarkerMatch* match) {
  const SearchFilter own(set);
  return scan_vector(level, set, &own, t, length, match);
}
#endif

// filter: the filter of set (published with it), or null to build it here.
int find_with_filter(const MarkerSet* set, const SearchFilter* filter, const uint8_t* t, size_t length,
                     MarkerMatch* match) {
#if defined(__x86_64__)
  if (length >= kVectorMin) {
    const VectorLevel level = vector_level();
    if (level != VectorLevel::kNone) {
      if (filter == nullptr) return scan_vector_own(level, set, t, length, match);
      return scan_vector(level, set, filter, t, length, match);
    }
  }
#endif
  (void)filter;
  return scan_scalar_all(set, t, length, match);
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
  return find_with_filter(set, nullptr, t, length, match);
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
  return find_with_filter(reader.set(), reader.filter(), t, length, match);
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
