// Database write markers: building, validating and publishing the MarkerSet,
// reading the markers file safely, and searching statement text for the first
// marker.
//
// Publication and release of records. The set in force is one atomic pointer.
// Readers (searches, the classifier, info) open a MarkersReader section: they
// count themselves in one of two reader counters, then load the pointer, and
// uncount when done; they never wait. Reloads are serialized by the reload
// guard. A record that a publication replaces is put on a retired list; it is
// released only once the reload side has seen, after the replacement, each of
// the two counters at zero (not necessarily at the same moment).
//
// Why that is enough: a reader that can hold a retired record R loaded the
// pointer before R was replaced, so it incremented its counter before that too.
// When the writer later reads that counter as zero, all such readers of that
// counter have left (the acquire load pairs with their release decrement, so
// their reads of R happen before the free). A reader whose increment comes
// after the writer's check loads the pointer after the replacement and cannot
// get R: increment-then-load against store-then-check is the Dekker pattern,
// closed by making all four operations sequentially consistent. Which counter
// a reader uses is irrelevant for safety; the writer flips the counter that new
// readers pick after every check, so that under a constant stream of readers
// the other counter drains: a replaced record is released at the latest by the
// second reload after every reader section that began before its replacement
// has ended (at once when no reader is active). The retired list therefore
// stays a few records long however many reloads happen; shutdown releases
// what is left.
//
// The search also needs a candidate filter derived from the set. Building it
// costs more than scanning a short statement, so each publication builds it
// once and publishes its words next to the pointer under a sequence count (see
// g_publish_seq); a search that races with a publication builds its own.
#include "runtime/markers/db_markers.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

static_assert(sizeof(MarkerRef) == 4);
static_assert(offsetof(MarkerSet, literal_count) == 4);
static_assert(offsetof(MarkerSet, literal_pool_used) == 6);
static_assert(offsetof(MarkerSet, max_cost) == 8);
static_assert(offsetof(MarkerSet, literals) == 12);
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
static_assert(std::is_trivially_copyable_v<MarkerSet>);

const MarkerLiteral kMarkersBuiltinTable[8] = {
    {"eval(", 5},       {"base64_decode(", 14},    {"gzinflate(", 10}, {"gzuncompress(", 13},
    {"str_rot13(", 10}, {"create_function(", 16}, {"<script", 7},     {"<iframe", 7},
};

namespace {

constexpr char kHeader[] = "ovra-db-markers 1";
constexpr size_t kHeaderLen = sizeof(kHeader) - 1;
constexpr unsigned kEscapeRun = 8;

inline uint8_t fold(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ---- candidate filter ----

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
// The layout is copied as words (see g_filter_words): lo and hi come first,
// as the vector kernels read them.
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
constexpr size_t kFilterWords = sizeof(NibbleFilter) / 8;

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

// ---- publication state ----

// A record allocated by a reload. The set comes first so that the published
// MarkerSet pointer and the wrapper are interconvertible.
struct OwnedRecord {
  MarkerSet set;
  OwnedRecord* next;
  bool clean[2];  // counter k was seen at zero after this record was replaced
};
static_assert(std::is_standard_layout_v<OwnedRecord>);
static_assert(offsetof(OwnedRecord, set) == 0);

struct alignas(64) ReaderCounter {
  std::atomic<uint64_t> n{0};
};

std::atomic<const MarkerSet*> g_published{nullptr};
std::atomic<unsigned> g_reader_slot{0};
ReaderCounter g_readers[2];

// The candidate filter of the published set, so that a search need not build
// it: a sequence lock around the publication. The count is odd while a
// publication is in progress; a reader that sees the same even count before
// loading the pointer and after copying the words has the filter of that
// record. Otherwise it builds the filter from the record itself.
std::atomic<uint64_t> g_publish_seq{0};
std::atomic<uint64_t> g_filter_words[kFilterWords];

// Zero-initialised, padding included, so it can be compared with memcmp.
MarkerSet g_builtin;

std::atomic<uint32_t> g_source{OVRA_MARKERS_SOURCE_NONE};
std::atomic<uint32_t> g_last_status{0};
std::atomic<int> g_warning{0};
std::atomic<int> g_guard{0};

// Writer-side state: touched only while the reload guard is held.
bool g_identity_known = false;
MarkersFileId g_identity;
OwnedRecord* g_current = nullptr;  // the heap record in force, if any
OwnedRecord* g_retired = nullptr;
std::atomic<size_t> g_retired_count{0};
std::atomic<size_t> g_file_reads{0};

bool guard_try_take() { return g_guard.exchange(1, std::memory_order_acquire) == 0; }

void guard_take_waiting() {
  while (!guard_try_take()) sched_yield();
}

void guard_release() { g_guard.store(0, std::memory_order_release); }

// Releases every retired record that no reader can still hold. REQUIRES: guard.
void reclaim() {
  bool idle[2];
  for (int k = 0; k < 2; k++) idle[k] = g_readers[k].n.load(std::memory_order_seq_cst) == 0;
  OwnedRecord** link = &g_retired;
  while (*link != nullptr) {
    OwnedRecord* r = *link;
    for (int k = 0; k < 2; k++) r->clean[k] = r->clean[k] || idle[k];
    if (r->clean[0] && r->clean[1]) {
      *link = r->next;
      delete r;
      g_retired_count.fetch_sub(1, std::memory_order_relaxed);
    } else {
      link = &r->next;
    }
  }
  // New readers go to the other counter, so the one they used drains.
  g_reader_slot.fetch_add(1, std::memory_order_relaxed);
}

// Publishes set; owned is its wrapper when a reload allocated it. The heap
// record it replaces is retired. REQUIRES: guard.
void publish_locked(const MarkerSet* set, OwnedRecord* owned) {
  g_publish_seq.fetch_add(1, std::memory_order_seq_cst);
  if (set != nullptr) {
    const NibbleFilter f(set);
    uint64_t words[kFilterWords];
    memcpy(words, &f, sizeof(words));
    for (size_t i = 0; i < kFilterWords; i++) g_filter_words[i].store(words[i], std::memory_order_seq_cst);
  }
  g_published.store(set, std::memory_order_seq_cst);
  g_publish_seq.fetch_add(1, std::memory_order_seq_cst);
  if (g_current != nullptr && &g_current->set != set) {
    g_current->clean[0] = g_current->clean[1] = false;
    g_current->next = g_retired;
    g_retired = g_current;
    g_retired_count.fetch_add(1, std::memory_order_relaxed);
  }
  g_current = owned;
  reclaim();
}

uint32_t source_of(const MarkerSet* set) {
  if (set == nullptr) return OVRA_MARKERS_SOURCE_NONE;
  return set == &g_builtin ? OVRA_MARKERS_SOURCE_BUILTIN : OVRA_MARKERS_SOURCE_FILE;
}

void identity_from_stat(const struct stat& st, MarkersFileId* id) {
  memset(id, 0, sizeof(*id));
  id->device = st.st_dev;
  id->inode = st.st_ino;
  id->size = st.st_size;
  id->uid = st.st_uid;
  id->gid = st.st_gid;
  id->mode = st.st_mode;
  id->mtime_sec = st.st_mtim.tv_sec;
  id->mtime_nsec = st.st_mtim.tv_nsec;
  id->ctime_sec = st.st_ctim.tv_sec;
  id->ctime_nsec = st.st_ctim.tv_nsec;
}

// Startup without a path. REQUIRES: guard.
uint32_t startup_locked() {
  g_identity_known = false;
  MarkerSet fresh;
  memset(&fresh, 0, sizeof(fresh));
  uint32_t st = ovra_db_markers_build(&fresh, kMarkersBuiltinTable, kMarkersBuiltinCount);
  if (st != OVRA_MARKERS_OK) {
    publish_locked(nullptr, nullptr);
    ovra_db_markers_clear(&g_builtin);
    g_source.store(OVRA_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
    g_last_status.store(st, std::memory_order_relaxed);
    g_warning.store(0, std::memory_order_relaxed);
    return st;
  }
  // The built-in record is written only when it differs, that is when it has
  // never been built or was zeroed by shutdown; a published one is never
  // written, so a repeated startup cannot disturb readers.
  if (memcmp(&g_builtin, &fresh, sizeof(fresh)) != 0) {
    if (g_published.load(std::memory_order_relaxed) == &g_builtin) publish_locked(nullptr, nullptr);
    memcpy(&g_builtin, &fresh, sizeof(fresh));
  }
  publish_locked(&g_builtin, nullptr);
  g_source.store(OVRA_MARKERS_SOURCE_BUILTIN, std::memory_order_relaxed);
  g_last_status.store(OVRA_MARKERS_NO_FILE, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  return OVRA_MARKERS_NO_FILE;
}

// Reload. REQUIRES: guard.
uint32_t reload_locked(const char* path) {
  if (g_published.load(std::memory_order_relaxed) == nullptr) startup_locked();
  const uint32_t last = g_last_status.load(std::memory_order_relaxed);
  uint32_t st;
  MarkersFileId id;
  int err = path == nullptr ? ENOENT : markers_lstat(path, &id);
  if (err != 0) {
    st = (err == ENOENT || err == ENOTDIR) ? OVRA_MARKERS_NO_FILE : OVRA_MARKERS_CANNOT_OPEN;
    g_identity_known = false;
    if (st == OVRA_MARKERS_NO_FILE &&
        g_source.load(std::memory_order_relaxed) == OVRA_MARKERS_SOURCE_FILE) {
      bool builtin = g_builtin.ready == 1;
      publish_locked(builtin ? &g_builtin : nullptr, nullptr);
      g_source.store(builtin ? OVRA_MARKERS_SOURCE_BUILTIN : OVRA_MARKERS_SOURCE_NONE,
                     std::memory_order_relaxed);
    }
  } else {
    if (g_identity_known && ovra_db_markers_same_file(&g_identity, &id)) {
      reclaim();
      return last;
    }
    g_identity = id;
    g_identity_known = true;
    OwnedRecord* rec = new (std::nothrow) OwnedRecord();
    char* buf = new (std::nothrow) char[OVRA_MARKERS_READ_BUFFER];
    if (rec == nullptr || buf == nullptr) {
      st = OVRA_MARKERS_NO_MEMORY;
    } else {
      size_t n = 0;
      g_file_reads.fetch_add(1, std::memory_order_relaxed);
      st = ovra_db_markers_read(path, buf, OVRA_MARKERS_READ_BUFFER, &n, &id);
      if (st == OVRA_MARKERS_OK) st = ovra_db_markers_parse(&rec->set, buf, n);
    }
    if (st == OVRA_MARKERS_OK) {
      publish_locked(&rec->set, rec);
      g_source.store(OVRA_MARKERS_SOURCE_FILE, std::memory_order_relaxed);
      rec = nullptr;
    }
    delete rec;
    delete[] buf;
  }
  // Failures that may be passing (open, read, memory) are retried next time;
  // a file that is plainly bad is not read again until it changes.
  if (st == OVRA_MARKERS_CANNOT_OPEN || st == OVRA_MARKERS_READ_ERROR || st == OVRA_MARKERS_NO_MEMORY)
    g_identity_known = false;
  if (st == OVRA_MARKERS_OK)
    g_warning.store(0, std::memory_order_relaxed);
  else if (st != OVRA_MARKERS_NO_FILE && st != last)
    g_warning.store(1, std::memory_order_relaxed);
  g_last_status.store(st, std::memory_order_relaxed);
  return st;
}

// ---- search ----

struct EscapeTrack {
  unsigned count = 0;
  size_t first = 0;
  size_t end = 0;
};

// Length of the longest literal of the set at position j, or 0.
inline size_t literal_at(const MarkerSet* s, const uint8_t* t, size_t n, size_t j) {
  const uint8_t c = fold(t[j]);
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
    while (i < len && fold(t[j + i]) == lit[i]) i++;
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

constexpr size_t kTableWords = offsetof(NibbleFilter, off) / 8;  // lo and hi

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
  NibbleFilter f;                    // valid once `whole`
  bool whole = false;
  bool stale = false;
  uint64_t seq = 0;  // the publication count the tables were read under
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
  for (size_t i = 0; i < kFilterWords - kTableWords; i++)
    words[i] = g_filter_words[kTableWords + i].load(std::memory_order_seq_cst);
  if (g_publish_seq.load(std::memory_order_seq_cst) != c.seq) {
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
      while (k < len && fold(at[k]) == lit[k]) k++;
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

}  // namespace

// ---- reader sections ----

MarkersReader::MarkersReader() {
  slot_ = g_reader_slot.load(std::memory_order_relaxed) & 1;
  g_readers[slot_].n.fetch_add(1, std::memory_order_seq_cst);
  set_ = g_published.load(std::memory_order_seq_cst);
}

MarkersReader::~MarkersReader() { g_readers[slot_].n.fetch_sub(1, std::memory_order_release); }

size_t markers_retired_count() { return g_retired_count.load(std::memory_order_relaxed); }

size_t markers_file_reads() { return g_file_reads.load(std::memory_order_relaxed); }

void markers_cap_scan(int level) {
#if defined(__x86_64__)
  g_scan_cap.store(level, std::memory_order_relaxed);
#else
  (void)level;
#endif
}

int markers_lstat(const char* path, MarkersFileId* id) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno;
  identity_from_stat(st, id);
  return 0;
}

namespace {

// words: the tables of the published filter of set, read under publication
// count seq, or null to build the filter here.
int find_with_filter(const MarkerSet* set, const uint64_t* words, uint64_t seq, const uint8_t* t, size_t length,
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
          c.seq = seq;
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
  (void)seq;
  EscapeTrack esc;
  return scan_scalar(set, t, length, 0, esc, match);
}

}  // namespace

int markers_find_in_set(const MarkerSet* set, const char* text, size_t length, MarkerMatch* match) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  if (t == nullptr) length = 0;
  return find_with_filter(set, nullptr, 0, t, length, match);
}

// ---- building a set ----

void ovra_db_markers_clear(MarkerSet* set) {
  set->ready = 0;
  set->literal_count = 0;
  set->literal_pool_used = 0;
  set->max_cost = 0;
  set->owned_count = 0;
  set->owned_pool_used = 0;
}

uint32_t ovra_db_markers_add(MarkerSet* set, const char* bytes, size_t length) {
  if (length == 0) return OVRA_MARKERS_BLANK_EDGE;
  if (length > OVRA_MARKERS_MAX_LITERAL_LEN) return OVRA_MARKERS_LITERAL_TOO_LONG;
  set->ready = 0;
  uint8_t folded[OVRA_MARKERS_MAX_LITERAL_LEN];
  for (size_t i = 0; i < length; i++) folded[i] = fold(static_cast<uint8_t>(bytes[i]));
  for (unsigned i = 0; i < set->literal_count; i++) {
    const MarkerRef& r = set->literals[i];
    if (r.length == length && memcmp(set->literal_pool + r.offset, folded, length) == 0)
      return OVRA_MARKERS_OK;
  }
  if (set->literal_count == OVRA_MARKERS_MAX_LITERALS) return OVRA_MARKERS_TOO_MANY_LITERALS;
  // 64 literals of at most 32 bytes always fit the 2048-byte pool.
  memcpy(set->literal_pool + set->literal_pool_used, folded, length);
  set->literals[set->literal_count].offset = set->literal_pool_used;
  set->literals[set->literal_count].length = static_cast<uint16_t>(length);
  set->literal_count++;
  set->literal_pool_used = static_cast<uint16_t>(set->literal_pool_used + length);
  return OVRA_MARKERS_OK;
}

uint32_t ovra_db_markers_add_owned(MarkerSet* set, const char* column, size_t column_length,
                                   const char* prefix, size_t prefix_length) {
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

int ovra_db_markers_ref_cmp(const MarkerSet* set, const MarkerRef* a, const MarkerRef* b) {
  const size_t n = a->length < b->length ? a->length : b->length;
  int c = memcmp(set->literal_pool + a->offset, set->literal_pool + b->offset, n);
  if (c != 0) return c;
  return static_cast<int>(a->length) - static_cast<int>(b->length);
}

uint32_t ovra_db_markers_group_cost(const MarkerSet* set, uint8_t first_byte) {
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

uint32_t ovra_db_markers_finalize(MarkerSet* set) {
  set->ready = 0;
  const unsigned n = set->literal_count;
  if (n == 0) return OVRA_MARKERS_NO_LITERALS;
  for (unsigned i = 1; i < n; i++) {  // insertion sort: stable
    const MarkerRef key = set->literals[i];
    unsigned j = i;
    while (j > 0 && ovra_db_markers_ref_cmp(set, &set->literals[j - 1], &key) > 0) {
      set->literals[j] = set->literals[j - 1];
      j--;
    }
    set->literals[j] = key;
  }
  memset(set->bucket_count, 0, sizeof(set->bucket_count));
  for (unsigned i = 0; i < n; i++) set->bucket_count[set->literal_pool[set->literals[i].offset]]++;
  uint8_t next[256];
  unsigned sum = 0;
  for (unsigned b = 0; b < 256; b++) {
    set->bucket_start[b] = static_cast<uint8_t>(sum);
    next[b] = static_cast<uint8_t>(sum);
    sum += set->bucket_count[b];
  }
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
  set->max_cost = max_cost;
  if (max_cost > OVRA_MARKERS_COST_BUDGET) return OVRA_MARKERS_OVER_BUDGET;
  set->ready = 1;
  return OVRA_MARKERS_OK;
}

uint32_t ovra_db_markers_build(MarkerSet* set, const MarkerLiteral* table, size_t count) {
  ovra_db_markers_clear(set);
  for (size_t i = 0; i < count; i++) {
    uint32_t st = ovra_db_markers_add(set, table[i].text, table[i].length);
    if (st != OVRA_MARKERS_OK) return st;
  }
  uint32_t st = ovra_db_markers_add_owned(set, kMarkersBuiltinColumn, sizeof(kMarkersBuiltinColumn) - 1,
                                          kMarkersBuiltinPrefix, sizeof(kMarkersBuiltinPrefix) - 1);
  if (st != OVRA_MARKERS_OK) return st;
  return ovra_db_markers_finalize(set);
}

// ---- the markers file ----

uint32_t ovra_db_markers_parse(MarkerSet* set, const char* data, size_t length) {
  ovra_db_markers_clear(set);  // first, so that no failure leaves an old set ready
  if (length != 0 && memchr(data, 0, length) != nullptr) return OVRA_MARKERS_HAS_NUL;
  bool header = false;
  size_t pos = 0;
  while (pos < length) {
    const char* line = data + pos;
    const char* nl = static_cast<const char*>(memchr(line, '\n', length - pos));
    size_t n = nl != nullptr ? static_cast<size_t>(nl - line) : length - pos;
    pos += n + (nl != nullptr ? 1 : 0);
    if (n > 0 && line[n - 1] == '\r') n--;
    size_t b = 0;
    while (b < n && is_blank(line[b])) b++;
    if (b == n || line[b] == '#') continue;
    if (!header) {
      if (n != kHeaderLen || memcmp(line, kHeader, kHeaderLen) != 0) return OVRA_MARKERS_BAD_HEADER;
      header = true;
      continue;
    }
    if (is_blank(line[0]) || is_blank(line[n - 1])) return OVRA_MARKERS_BLANK_EDGE;
    uint32_t st;
    if (n > 8 && memcmp(line, "exclude", 7) == 0 && is_blank(line[7])) {
      size_t i = 7;
      while (i < n && is_blank(line[i])) i++;
      const size_t column = i;
      while (i < n && !is_blank(line[i])) i++;
      const size_t column_len = i - column;
      while (i < n && is_blank(line[i])) i++;
      st = ovra_db_markers_add_owned(set, line + column, column_len, line + i, n - i);
    } else {
      st = ovra_db_markers_add(set, line, n);
    }
    if (st != OVRA_MARKERS_OK) return st;
  }
  if (!header) return OVRA_MARKERS_BAD_HEADER;
  return ovra_db_markers_finalize(set);
}

int ovra_db_markers_same_file(const MarkersFileId* a, const MarkersFileId* b) {
  return a->device == b->device && a->inode == b->inode && a->size == b->size && a->uid == b->uid &&
         a->gid == b->gid && a->mode == b->mode && a->mtime_sec == b->mtime_sec &&
         a->mtime_nsec == b->mtime_nsec && a->ctime_sec == b->ctime_sec &&
         a->ctime_nsec == b->ctime_nsec;
}

uint32_t ovra_db_markers_read(const char* path, char* buffer, size_t buffer_size,
                              size_t* length_read, const MarkersFileId* expected) {
  // Non-blocking so that a FIFO put in the file's place cannot stall the
  // worker; no-follow so that a link cannot point the reader elsewhere.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OVRA_MARKERS_NO_FILE;
    if (errno == ELOOP) return OVRA_MARKERS_NOT_REGULAR;
    return OVRA_MARKERS_CANNOT_OPEN;
  }
  struct stat st;
  uint32_t status = OVRA_MARKERS_OK;
  MarkersFileId before;
  if (fstat(fd, &st) != 0) {
    status = OVRA_MARKERS_CANNOT_OPEN;
  } else {
    identity_from_stat(st, &before);
    if (!S_ISREG(st.st_mode))
      status = OVRA_MARKERS_NOT_REGULAR;
    else if (st.st_uid != 0)
      status = OVRA_MARKERS_NOT_ROOT;
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      status = OVRA_MARKERS_WRITABLE;
    else if (st.st_size < 0 || st.st_size > OVRA_MARKERS_MAX_FILE)
      status = OVRA_MARKERS_TOO_LARGE;
    else if (expected != nullptr && !ovra_db_markers_same_file(expected, &before))
      status = OVRA_MARKERS_READ_ERROR;
  }
  if (status != OVRA_MARKERS_OK) {
    close(fd);
    return status;
  }
  size_t total = 0;
  while (total < buffer_size) {
    ssize_t r = read(fd, buffer + total, buffer_size - total);
    if (r < 0) {
      if (errno == EINTR) continue;
      status = OVRA_MARKERS_READ_ERROR;
      break;
    }
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  if (status == OVRA_MARKERS_OK && total == buffer_size) status = OVRA_MARKERS_TOO_LARGE;
  if (status == OVRA_MARKERS_OK) {
    MarkersFileId after;
    if (fstat(fd, &st) != 0) {
      status = OVRA_MARKERS_READ_ERROR;
    } else {
      identity_from_stat(st, &after);
      if (!ovra_db_markers_same_file(&before, &after) || after.size != static_cast<int64_t>(total))
        status = OVRA_MARKERS_READ_ERROR;
    }
  }
  close(fd);
  if (length_read != nullptr) *length_read = total;
  return status;
}

// ---- lifecycle ----

uint32_t ovra_db_markers_startup(const char* path) {
  if (!guard_try_take()) return g_last_status.load(std::memory_order_relaxed);
  uint32_t st = startup_locked();
  if (st == OVRA_MARKERS_NO_FILE && path != nullptr) st = reload_locked(path);
  guard_release();
  return st;
}

uint32_t ovra_db_markers_reload(const char* path) {
  if (!guard_try_take()) return g_last_status.load(std::memory_order_relaxed);
  uint32_t st = reload_locked(path);
  guard_release();
  return st;
}

void ovra_db_markers_shutdown(void) {
  guard_take_waiting();
  publish_locked(nullptr, nullptr);
  // Readers are gone by contract; a reclaim pass now frees every retired
  // record, and one a straggler still held would stay listed, not freed.
  reclaim();
  memset(&g_builtin, 0, sizeof(g_builtin));
  g_source.store(OVRA_MARKERS_SOURCE_NONE, std::memory_order_relaxed);
  g_last_status.store(0, std::memory_order_relaxed);
  g_warning.store(0, std::memory_order_relaxed);
  g_identity_known = false;
  guard_release();
}

int ovra_db_markers_take_warning(void) {
  int expected = 1;
  return g_warning.compare_exchange_strong(expected, 0, std::memory_order_acq_rel) ? 1 : 0;
}

void ovra_db_markers_info(MarkersInfo* info) {
  if (info == nullptr) return;
  MarkersReader reader;
  info->source = g_source.load(std::memory_order_relaxed);
  info->last_status = g_last_status.load(std::memory_order_relaxed);
  info->literal_count = reader.set() != nullptr ? reader.set()->literal_count : 0;
  info->owned_count = reader.set() != nullptr ? reader.set()->owned_count : 0;
}

const char* ovra_db_markers_status_str(uint32_t code) {
  static const char* const kText[] = {
      "ok",
      "no file",
      "cannot be opened",
      "not a regular file",
      "not owned by root",
      "group- or world-writable",
      "larger than 32768 bytes",
      "read error",
      "contains a NUL byte",
      "missing or unsupported format header",
      "no literals",
      "literal longer than 32 bytes",
      "more than 64 literals",
      "literal with a leading or trailing blank",
      "worst-case scan cost over the budget",
      "more than 8 literals sharing one first byte",
      "invalid exclude entry (exclude <column> <key-prefix>, at most 64 of at most 128 bytes)",
      "out of memory",
  };
  return code < sizeof(kText) / sizeof(kText[0]) ? kText[code] : "unknown error";
}

const MarkerSet* ovra_db_markers_get(void) { return g_published.load(std::memory_order_acquire); }

void ovra_db_markers_publish(const MarkerSet* set) {
  guard_take_waiting();
  publish_locked(set, nullptr);
  g_source.store(source_of(set), std::memory_order_relaxed);
  guard_release();
}

// ---- searching ----

int ovra_ci_find(const char* text, size_t text_length, const char* pattern, size_t pattern_length,
                 size_t limit, size_t* position) {
  if (pattern_length == 0 || text_length < pattern_length || limit == 0) return 0;
  size_t last = text_length - pattern_length;
  if (limit - 1 < last) last = limit - 1;
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(pattern);
  for (size_t at = 0; at <= last; at++) {
    size_t i = 0;
    while (i < pattern_length && fold(t[at + i]) == fold(p[i])) i++;
    if (i == pattern_length) {
      if (position != nullptr) *position = at;
      return 1;
    }
  }
  return 0;
}

int ovra_db_markers_reference_find(const MarkerLiteral* table, size_t count, const char* text,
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

int ovra_sql_find_marker(const char* text, size_t length, MarkerMatch* match) {
  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  if (t == nullptr) length = 0;
  const uint64_t seq = g_publish_seq.load(std::memory_order_seq_cst);
  MarkersReader reader;
  if (reader.set() == nullptr)
    return ovra_db_markers_reference_find(kMarkersBuiltinTable, kMarkersBuiltinCount, text, length,
                                          match);
  if (length < kVectorMin) return find_with_filter(reader.set(), nullptr, 0, t, length, match);
  uint64_t words[kTableWords];
  for (size_t i = 0; i < kTableWords; i++) words[i] = g_filter_words[i].load(std::memory_order_seq_cst);
  if ((seq & 1) != 0 || g_publish_seq.load(std::memory_order_seq_cst) != seq)
    return find_with_filter(reader.set(), nullptr, 0, t, length, match);  // a publication ran meanwhile
  return find_with_filter(reader.set(), words, seq, t, length, match);
}

int ovra_sql_has_marker(const char* text, size_t length) {
  return ovra_sql_find_marker(text, length, nullptr);
}

void ovra_sql_capture_window(size_t total, size_t window, const MarkerMatch* marker, size_t* start,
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
