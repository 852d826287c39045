// Call trail, text, path, SHA-256 and pointer-validity helpers of the runtime
// library. Nothing in this file keeps state except the process call trail and
// the page cache of ovra_is_valid_ptr; nothing allocates except the functions
// documented to return heap copies.
#include "runtime/util/util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMaxItems = OVRA_QUEUE_BUFFER_MAX_ITEMS;
constexpr size_t kPathSize = OVRA_RESOLVE_PATH_SIZE;

// The process call trail; the header lives at its start.
alignas(QueueBuffer) unsigned char g_trail[OVRA_QUEUE_BUFFER_SIZE];

QueueBuffer* header(void* buf) { return static_cast<QueueBuffer*>(buf); }

// The text area starts directly behind the 48-byte header, which is where q + 1 points.
char* area_begin(QueueBuffer* q) { return reinterpret_cast<char*>(q + 1); }

// The whitespace of isspace() in the C locale, without consulting the locale.
bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies text into out (size bytes), truncated and NUL-terminated.
void copy_bounded(char* out, size_t size, const char* text) {
  // size must be at least 1, since size - 1 would wrap at 0; both callers reject 0 first. memmove
  // rather than memcpy because ovra_realpath_local can pass its caller's own path as text, which
  // may overlap out.
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memmove(out, text, n);
  out[n] = '\0';
}

// Divides off the lowest digit first and reverses at the end: 26 in base 16 gives 'a', then '1',
// and becomes "1a". Returns the length without the NUL. out must hold every digit plus the NUL,
// which for a 64-bit value in base 2 is 64 bytes.
template <typename T>
int number_to_text(T value, char* out, int base) {
  if (base < 2 || base > 36) {
    out[0] = '\0';
    return 0;
  }
  // Negative values are written as "0" as well, so the loop below sees only positive ones and no
  // negation can overflow on the smallest value.
  if (value <= 0) {
    out[0] = '0';
    out[1] = '\0';
    return 1;
  }
  int n = 0;
  while (value > 0) {
    int digit = static_cast<int>(value % base);
    out[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  }
  out[n] = '\0';
  ovra_reverse(out, static_cast<size_t>(n));
  return n;
}

}  // namespace

// ---- call trail, buffer level ----

void _ovra_queue_buffer_init(void* buf, size_t size, uint64_t threshold) {
  QueueBuffer* q = header(buf);
  q->threshold = threshold;
  q->items = 0;
  q->ops_since_add = 0;
  q->capacity = size - sizeof(QueueBuffer);
  // The empty text is just the NUL in the buffer's last byte. length counts that NUL, so from here
  // on it is nonzero and marks the buffer as set up.
  q->text = static_cast<char*>(buf) + size - 1;
  q->text[0] = '\0';
  q->length = 1;
}

// Puts letter and "|" in front of the text, so the newest item is first. Adding 'b' to "a|" moves
// text back by 2 bytes, giving "b|a|" and raising length from 3 to 5. Older items stay where they
// are unless the front of the area is used up.
void _ovra_queue_buffer_prepend(void* buf, char letter) {
  QueueBuffer* q = header(buf);
  if (q->length == 0) return;
  // A repeat of the newest letter only restarts the count. With threshold 0 the comparison never
  // holds, so each repeat is recorded.
  if (q->items > 0 && q->text[0] == letter && q->ops_since_add < q->threshold) {
    q->ops_since_add = 0;
    return;
  }
  // items stays unchanged in this branch because the dropped letter and the new one cancel out.
  if (q->items >= kMaxItems) {
    // Drop the oldest item: its letter and "|" sit just before the NUL.
    q->length -= 2;
    q->text[q->length - 1] = '\0';
  } else {
    q->items++;
  }
  char* begin = area_begin(q);
  // The front of the area is used up, so the text goes back to the end. With 4048 bytes and at
  // most 1023 of text at this point, 3025 bytes come free, enough for 1512 more letters before the
  // next move.
  if (static_cast<size_t>(q->text - begin) < 2) {
    // Only an area smaller than 512 items can be full here: make room by
    // dropping the oldest items (`items` already counts the new letter).
    while (q->capacity - q->length < 2 && q->items > 1) {
      // With 9 bytes holding "d|c|b|a|" and its NUL, one pass lowers length from 9 to 7 and leaves
      // exactly the 2 bytes the new item needs.
      q->length -= 2;
      q->text[q->length - 1] = '\0';
      q->items--;
    }
    // Reached when even an empty text leaves no room, as in an area of 2 bytes; the count taken
    // above is given back and nothing is recorded.
    if (q->capacity - q->length < 2) {
      q->items--;
      return;
    }
    char* end = begin + q->capacity;  // one past the buffer's last byte
    char* moved = end - q->length;
    // Source and target can overlap, so this has to be memmove.
    memmove(moved, q->text, q->length);
    q->text = moved;
  }
  q->text -= 2;
  q->text[0] = letter;
  q->text[1] = '|';
  q->length += 2;
  q->ops_since_add = 0;
}

void _ovra_queue_buffer_anyop(void* buf) { header(buf)->ops_since_add++; }

// Marks the newest letter in place. Since prepend compares exact characters, adding the same
// lower-case letter afterwards is recorded as a new item.
void _ovra_queue_buffer_uppercase_last(void* buf) {
  QueueBuffer* q = header(buf);
  if (q->length == 0 || q->items == 0) return;
  char c = q->text[0];
  if (c >= 'a' && c <= 'z') q->text[0] = static_cast<char>(c - 32);
}

// ---- call trail, process buffer ----

extern "C" void ovra_queue_buffer_init(uint64_t threshold) {
  _ovra_queue_buffer_init(g_trail, sizeof(g_trail), threshold);
}

extern "C" void ovra_queue_buffer_add(char letter) { _ovra_queue_buffer_prepend(g_trail, letter); }

extern "C" void ovra_queue_buffer_anyop(void) { _ovra_queue_buffer_anyop(g_trail); }

extern "C" void ovra_queue_buffer_uppercase_last(void) { _ovra_queue_buffer_uppercase_last(g_trail); }

// The result points into the live trail, not to a copy: a later add changes where the text starts,
// so fetch it again after each add. Null before init, "" after init with no letters.
extern "C" const char* ovra_queue_buffer_string(void) {
  QueueBuffer* q = header(g_trail);
  return q->length == 0 ? nullptr : q->text;
}

extern "C" uint64_t ovra_queue_buffer_string_len(void) {
  QueueBuffer* q = header(g_trail);
  // length includes the NUL, hence the subtraction, and the test keeps 0 from wrapping.
  return q->length == 0 ? 0 : q->length - 1;
}

// ---- text ----

extern "C" char ovra_lc(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// text needs no NUL, as at most n bytes of it are read. The end of prefix is tested before the end
// of text, so a text exactly as long as its prefix still matches, and an empty prefix matches
// everything.
extern "C" int ovra_ci_prefix(const char* text, size_t n, const char* prefix) {
  for (size_t i = 0;; i++) {
    if (prefix[i] == '\0') return 1;
    if (i == n) return 0;
    if (ovra_lc(text[i]) != ovra_lc(prefix[i])) return 0;
  }
}

// Returns a heap copy for the caller to free. Text of nothing but white space gives an allocated
// "", while null means either null input or a failed allocation.
extern "C" char* ovra_my_strtrim(const char* text) {
  if (text == nullptr) return nullptr;
  const char* b = text;
  while (is_space(static_cast<unsigned char>(*b))) b++;
  const char* e = b + strlen(b);
  while (e > b && is_space(static_cast<unsigned char>(e[-1]))) e--;
  size_t n = static_cast<size_t>(e - b);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, b, n);
  out[n] = '\0';
  return out;
}

extern "C" char* ovra_inner_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, text, n + 1);
  return out;
}

extern "C" char* ovra_inner_strndup(const char* text, size_t max) {
  if (text == nullptr) return nullptr;
  // strnlen looks at no more than max bytes, so text may lack a NUL within them; a max beyond the
  // end copies the whole text.
  size_t n = strnlen(text, max);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

extern "C" int ovra_itoa(int32_t value, char* out, int base) { return number_to_text(value, out, base); }

extern "C" int ovra_ltoa(int64_t value, char* out, int base) { return number_to_text(value, out, base); }

extern "C" int ovra_lltoa(long long value, char* out, int base) { return number_to_text(value, out, base); }

extern "C" void ovra_reverse(char* text, size_t len) {
  // Also keeps len - 1 from wrapping when len is 0.
  if (len < 2) return;
  for (size_t i = 0, j = len - 1; i < j; i++, j--) ovra_swap(&text[i], &text[j]);
}

extern "C" void ovra_swap(char* a, char* b) {
  char t = *a;
  *a = *b;
  *b = t;
}

// ---- paths ----

extern "C" const char* ovra_to_prefixed(char* out, size_t size, const char* tenant, const char* path) {
  if (path == nullptr || tenant == nullptr || tenant[0] == '\0' || path[0] != '/') return path;
  size_t tl = strlen(tenant);
  size_t pl = strlen(path);
  // The 2 covers the leading slash and the NUL. A result that does not fit is not cut: path comes
  // back without a prefix.
  if (tl + pl + 2 > size) return path;
  out[0] = '/';
  memcpy(out + 1, tenant, tl);
  memcpy(out + 1 + tl, path, pl + 1);
  return out;
}

// Works on the text alone, so links are not followed and nothing has to exist. out must hold
// kPathSize bytes. Most rules act at a slash and look ahead; a "." or ".." is removed only with a
// slash on both sides, so a leading "./" and a final "/.." are copied as they stand.
extern "C" char* ovra_resolve_path(const char* path, char* out) {
  if (path == nullptr) return nullptr;
  size_t o = 0;
  // Set when ".." removed the only component of a relative path: the slash
  // that follows must not turn the rest into an absolute path.
  bool drop_next_slash = false;
  size_t i = 0;
  while (path[i] != '\0') {
    char c = path[i];
    if (c == '/') {
      if (drop_next_slash) {  // the whole run of slashes: "a/..//b" is "b"
        if (path[i + 1] != '/') drop_next_slash = false;
        i++;
        continue;
      }
      if (path[i + 1] == '/') {  // a run of slashes becomes one
        i++;
        continue;
      }
      if (path[i + 1] == '\0') {  // a final slash survives only as the root
        if (o == 0) out[o++] = '/';
        break;
      }
      // Skipping 2 lands on the second slash, which is examined again as a possible start of
      // another sequence. The && order keeps the look-ahead from reading past the NUL.
      if (path[i + 1] == '.' && path[i + 2] == '/') {  // "/./" -> "/"
        i += 2;
        continue;
      }
      if (path[i + 1] == '.' && path[i + 2] == '.' && path[i + 3] == '/') {
        // "/../" removes the last component and its slash; the slash that
        // ends the sequence starts the next one.
        size_t k = o;
        while (k > 0 && out[k - 1] != '/') k--;
        // k is now just behind the last slash written: for "/a/b" it is 3, so o becomes 2 and "/a"
        // remains. k is 0 if nothing was written or if the text is a lone relative component.
        if (k > 0) {
          o = k - 1;
        } else {
          drop_next_slash = o > 0;  // relative: "a/../b" is "b"
          o = 0;
        }
        i += 3;
        continue;
      }
    }
    // Only characters that are kept count against the limit, and one byte stays reserved for the
    // NUL.
    if (o >= kPathSize - 1) {
      out[o] = '\0';  // the partial result stays a terminated text
      return nullptr;
    }
    out[o++] = c;
    i++;
  }
  out[o] = '\0';
  return out;
}

// An absolute path ignores base; a relative one is joined to it and resolved. A result longer than
// size - 1 is cut and still reported as success.
extern "C" char* ovra_realpath_local(const char* path, const char* base, char* out, size_t size) {
  if (path == nullptr || out == nullptr || size == 0) return nullptr;
  char resolved[kPathSize];
  if (path[0] == '/') {
    // An absolute path that is too long to resolve is used as written instead of failing.
    const char* text = ovra_resolve_path(path, resolved) ? resolved : path;
    copy_bounded(out, size, text);
    return out;
  }
  if (base == nullptr) return nullptr;
  char rbase[kPathSize];
  if (ovra_resolve_path(base, rbase) == nullptr) return nullptr;
  char joined[kPathSize];
  size_t bl = strlen(rbase);
  size_t pl = strlen(path);
  // An empty base gets no separator, as a slash would make the relative path absolute. Base "/"
  // joins to "//x", and the final resolution reduces the two slashes to one.
  size_t sep = bl > 0 ? 1 : 0;
  if (bl + sep + pl + 1 > sizeof(joined)) return nullptr;
  memcpy(joined, rbase, bl);
  if (sep) joined[bl] = '/';
  memcpy(joined + bl + sep, path, pl + 1);
  if (ovra_resolve_path(joined, resolved) == nullptr) return nullptr;
  copy_bounded(out, size, resolved);
  return out;
}

// Removes "." and ".." by text first, then lets realpath follow links, so the target must exist.
// If the local path is still relative, realpath takes it from the working directory. A canonical
// path cut to fit size still returns OVRA_REAL_PATH_OK.
extern "C" int ovra_translate_to_real_path(const char* path, const char* base, char* out, size_t size) {
  if (out == nullptr || size == 0) return OVRA_REAL_PATH_FAILED;
  char local[kPathSize];
  if (ovra_realpath_local(path, base, local, sizeof(local)) == nullptr) return OVRA_REAL_PATH_FAILED;
  char canonical[PATH_MAX];
  if (realpath(local, canonical) == nullptr) return OVRA_REAL_PATH_FAILED;
  copy_bounded(out, size, canonical);
  return OVRA_REAL_PATH_OK;
}

// ---- SHA-256 ----

extern "C" void ovra_make_sha256_ex(const void* data, size_t len, char out[64]) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(static_cast<const unsigned char*>(data), len, digest);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
}

// Hashes up to the first NUL; use ovra_make_sha256_ex for data that may contain one.
extern "C" void ovra_get_sha256(const char* text, char out[65]) {
  ovra_make_sha256_ex(text, strlen(text), out);
  out[64] = '\0';
}

// ---- text buffers and names ----

extern "C" void ovra_strnadd(char* buffer, const char* source, size_t source_length, size_t buffer_size,
                  size_t* remaining) {
  // remaining counts the free bytes including the one for the NUL and starts out equal to
  // buffer_size. Values that cannot be right leave the buffer untouched.
  if (*remaining == 0 || *remaining > buffer_size) return;
  // This is where the current NUL sits: with size 8 and 5 remaining the next text starts at offset
  // 3. At most remaining - 1 bytes are copied, so remaining never falls below 1 here.
  const size_t at = buffer_size - *remaining;
  const size_t n = source_length < *remaining - 1 ? source_length : *remaining - 1;
  memcpy(buffer + at, source, n);
  *remaining -= n;
  buffer[at + n] = '\0';
}

// Goes from the highest digit down and skips leading zeros, so 0x10 gives "10" but 0 gives "" and
// returns 0. out needs 17 bytes for the largest values.
extern "C" int ovra_hex(uint64_t value, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  int n = 0;
  for (int shift = 60; shift >= 0; shift -= 4) {
    const unsigned digit = static_cast<unsigned>((value >> shift) & 15);
    if (digit != 0 || n > 0) out[n++] = kDigits[digit];
  }
  out[n] = '\0';
  return n;
}

extern "C" int ovra_has_prefix(const char* text, const char* prefix) {
  // -1 is nonzero, so a plain truth test would take a null argument for a match; compare with 1.
  if (text == nullptr || prefix == nullptr) return -1;
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

extern "C" int ovra_ci_eq(char a, char b) {
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b)) ? 1 : 0;
}

// Tries the needle at each position of text in turn. An empty needle is not found, unlike the
// empty prefix of ovra_has_prefix, which matches.
extern "C" int ovra_name_has_ci(const char* text, const char* needle) {
  if (text == nullptr || needle == nullptr || needle[0] == '\0') return 0;
  const size_t n = strlen(needle);
  for (const char* p = text; *p != '\0'; p++) {
    size_t i = 0;
    while (i < n && p[i] != '\0' && ovra_ci_eq(p[i], needle[i])) i++;
    if (i == n) return 1;
  }
  return 0;
}

// ---- pointer validity ----

namespace {

// Page-validity cache of ovra_is_valid_ptr: pages found mapped, direct-mapped
// by page number. Relaxed atomics: a lost update only costs a system call.
constexpr size_t kPageCacheSlots = 64;
std::atomic<uintptr_t> g_valid_pages[kPageCacheSlots];
std::atomic<uintptr_t> g_page_size{0};

}  // namespace

// Tells whether the page holding address is mapped, not whether it can be read or written, and
// says nothing about bytes on the next page.
extern "C" int ovra_is_valid_ptr(const void* address) {
  uintptr_t page_size = g_page_size.load(std::memory_order_relaxed);
  if (page_size == 0) {
    long ps = sysconf(_SC_PAGESIZE);
    page_size = ps > 0 ? static_cast<uintptr_t>(ps) : 4096;
    // Threads that race here store the same value, so no ordering is needed.
    g_page_size.store(page_size, std::memory_order_relaxed);
  }
  const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(page_size - 1);
  // Empty cache slots hold 0, so page 0 must be turned away before the lookup or it would match
  // one.
  if (page == 0) return 0;
  std::atomic<uintptr_t>& slot = g_valid_pages[(page / page_size) % kPageCacheSlots];
  if (slot.load(std::memory_order_relaxed) == page) return 1;
  unsigned char residency;
  int rc;
  // mincore fails for an unmapped page, and that result is all that counts; residency is ignored.
  // EAGAIN is a passing shortage, so it is tried again.
  do {
    rc = mincore(reinterpret_cast<void*>(page), page_size, &residency);
  } while (rc != 0 && errno == EAGAIN);
  if (rc != 0) return 0;
  // Only mapped pages are stored, so a page that gets mapped later is still found. Pages 64 apart
  // share a slot and replace each other.
  slot.store(page, std::memory_order_relaxed);
  return 1;
}
