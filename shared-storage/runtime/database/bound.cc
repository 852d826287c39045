// The database bound to the loaded image (see bound.h).
#include "runtime/database/bound.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dumper/image.h"
#include "runtime/database/bound_layout.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/file_probe.h"

using namespace bound_layout;

namespace {

// ---- state -----------------------------------------------------------------------------------

const unsigned char* g_base;
// Kept for munmap() and as the bound for the checks made at a function's first use.
size_t g_size;
hs_scratch_t* g_scratch;
// A private copy taken after validation. Its offsets are relative to g_base and mean nothing once
// the mapping is gone.
BoundHeader g_header;
// The per-call bit sets, `words` words each, and the state of each function's
// Hyperscan database (kUnchecked until its first use): with the scratch the
// only private memory.
std::vector<uint64_t> g_run;
// Marks the matched rules whose form is kFormExact; on_match sets a bit here only together with
// the same bit in g_run.
std::vector<uint64_t> g_exact;
enum : uint8_t { kUnchecked, kUsable, kRefused };
std::vector<uint8_t> g_db_state;

// ---- checks ----------------------------------------------------------------------------------

bool span(size_t size, uint64_t off, uint64_t length, uint64_t align) {
  // Offset 0 counts as absent. Subtracting from `size` avoids the overflow that off + length could
  // have: with size 100, offset 96 and length 8, the test 8 <= 4 fails.
  return off != 0 && off % align == 0 && off <= size && length <= size - off;
}

template <typename T>
T load(const unsigned char* p) {
  // Copying the bytes reads a value from the mapping without relying on its alignment or on a T
  // object living there.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A Hyperscan database in memory form whose bytes have the CRC the index
// gives, built by this very library version in block mode, wholly inside
// [off, off + length).
bool hs_database_ok(const unsigned char* base, size_t size, uint64_t off, uint64_t length, uint32_t crc) {
  // Hyperscan's own header precedes the bytecode: 104 bytes.
  constexpr uint64_t kHsHeader = 104;
  if (length < kHsHeader || length > 0x7FFFFFFF || !span(size, off, length, kDatabaseAlign)) return false;
  // The CRC comes before any Hyperscan call, so the library is not asked to interpret bytes that
  // differ from those the index describes. The limit above keeps the length within the int32_t
  // that ovra_crc32 takes.
  if (ovra_crc32(base + off, static_cast<int32_t>(length), 0) != crc) return false;
  const auto* db = reinterpret_cast<const hs_database_t*>(base + off);
  size_t real = 0;
  if (hs_database_size(db, &real) != HS_SUCCESS || real != length) return false;
  char* info = nullptr;
  if (hs_database_info(db, &info) != HS_SUCCESS || info == nullptr) return false;
  const std::string text(info);
  std::free(info);
  const std::string ours(hs_version());
  const std::string version = ours.substr(0, ours.find(' '));
  // The space after the version matters: without it, a version that is a prefix of a longer one
  // would also match.
  return text.rfind("Version: " + version + " ", 0) == 0 && text.find("Mode: BLOCK") != std::string::npos;
}

const char* name_at(uint64_t ref) { return reinterpret_cast<const char*>(g_base + ref); }

// ---- matching --------------------------------------------------------------------------------

int on_match(unsigned int id, unsigned long long, unsigned long long, unsigned int, void*) {
  if (id >= g_header.rule_count) return 0;  // not a rule of this file: ignored
  // Rule 70 sets bit 6 of word 1. Returning 0 keeps the scan going; another value would stop it,
  // and bound_select would then treat the scan as failed.
  g_run[id / 64] |= uint64_t{1} << (id % 64);
  if (g_base[g_header.forms + id] == kFormExact) g_exact[id / 64] |= uint64_t{1} << (id % 64);
  return 0;
}

// The entry of function_name, else the one for every function (first, named "").
const BoundFunction* entry_for(const char* function_name) {
  // The search relies on names in strictly rising strcmp() order and on at least one entry, both
  // enforced by bound_validate. A null or empty name skips the search and goes straight to the
  // fallback.
  const auto* table = reinterpret_cast<const BoundFunction*>(g_base + g_header.functions);
  uint32_t lo = 0;
  uint32_t hi = g_header.function_count;
  if (function_name != nullptr && function_name[0] != '\0') {
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const int c = std::strcmp(name_at(load<uint64_t>(reinterpret_cast<const unsigned char*>(&table[mid].name))),
                                function_name);
      if (c == 0) return &table[mid];
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  const char* first = name_at(load<uint64_t>(reinterpret_cast<const unsigned char*>(&table[0].name)));
  return first[0] == '\0' ? &table[0] : nullptr;
}

// The first use of a function checks its bit set and its database and grows
// the scratch for it; a refused function is left to the full walk.
bool function_usable(const BoundFunction* f) {
  // The position in the table is also the index into g_db_state, so `f` must point into the mapped
  // table. The outcome is kept until release(), and a refused function is not tried again before
  // then.
  const size_t i = static_cast<size_t>(f - reinterpret_cast<const BoundFunction*>(g_base + g_header.functions));
  if (g_db_state[i] == kUnchecked) {
    BoundFunction e;
    std::memcpy(&e, f, sizeof e);
    const size_t set_size = size_t{g_header.words} * 8;
    // bound_open_for_image validates with `databases` false, so this is where the set's bytes are
    // first compared with their CRC.
    bool ok = ovra_crc32(g_base + e.always, static_cast<int32_t>(set_size), 0) == e.always_crc;
    if (ok && e.database != 0) {
      ok = hs_database_ok(g_base, g_size, e.database, e.database_size, e.database_crc);
    }
    if (ok && e.database != 0) {
      // Hyperscan may replace the scratch when a database needs more room, so the pointer it hands
      // back is stored whatever the result. One scratch grown this way serves all the databases it
      // was allocated for.
      hs_scratch_t* scratch = g_scratch;
      ok = hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(g_base + e.database), &scratch) == HS_SUCCESS;
      g_scratch = scratch;
    }
    g_db_state[i] = ok ? kUsable : kRefused;
  }
  return g_db_state[i] == kUsable;
}

}  // namespace

namespace ovra_internal {

// False means that no selection could be made, and `out` is left untouched. True with all bits
// clear is a real answer: no rule applies.
bool bound_select(const char* function_name, const char* subject, uint64_t length, BoundSelection* out) {
  if (g_base == nullptr || length > 0xFFFFFFFFull || (subject == nullptr && length > 0)) return false;
  const BoundFunction* f = entry_for(function_name);
  if (f != nullptr && !function_usable(f)) return false;
  const size_t words = g_header.words;
  if (f == nullptr) {
    // No entry, not even the one for every function: no rule applies.
    std::memset(g_run.data(), 0, words * 8);
    std::memset(g_exact.data(), 0, words * 8);
  } else {
    // The set starts as a copy of the function's always bits and the scan adds to it: always bits
    // 0x1 and a match of rule 3 give 0x9. Copying also wipes the bits of the previous call.
    std::memcpy(g_run.data(), g_base + load<uint64_t>(reinterpret_cast<const unsigned char*>(&f->always)), words * 8);
    std::memset(g_exact.data(), 0, words * 8);
    const uint64_t db = load<uint64_t>(reinterpret_cast<const unsigned char*>(&f->database));
    if (db != 0) {
      // hs_scan() refuses a null pointer even for zero bytes, so an empty subject is passed as an
      // empty string.
      const char* data = subject != nullptr ? subject : "";
      const hs_error_t rc = hs_scan(reinterpret_cast<const hs_database_t*>(g_base + db), data,
                                    static_cast<unsigned int>(length), 0, g_scratch, on_match, nullptr);
      // A failed scan may have set only some of the bits, so the partial set is not handed out.
      if (rc != HS_SUCCESS) return false;
    }
  }
  // The caller borrows these arrays: the next bound_select overwrites them and release() frees
  // them.
  out->run = g_run.data();
  out->exact = g_exact.data();
  out->bits = g_header.rule_count;
  return true;
}

}  // namespace ovra_internal

namespace {

// Can be called with nothing bound. The unmapping must come before g_size is reset, since munmap()
// needs the length.
void release() {
  if (g_scratch != nullptr) hs_free_scratch(g_scratch);
  if (g_base != nullptr) ::munmap(const_cast<unsigned char*>(g_base), g_size);
  g_scratch = nullptr;
  g_base = nullptr;
  g_size = 0;
  g_header = BoundHeader{};
  g_run.clear();
  g_run.shrink_to_fit();
  g_exact.clear();
  g_exact.shrink_to_fit();
  g_db_state.clear();
  g_db_state.shrink_to_fit();
}

// Reads the binding fields of the ".rules" file at `path`.
bool image_binding(const char* path, uint64_t* length, uint32_t* crc, time_t* mtime) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, and the regular-file test then rejects one.
  // The outputs are written only on success.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[kImageHeaderSize];
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == kImageMagic;
  ::close(fd);
  if (!ok) return false;
  std::memcpy(length, head + kImageLengthAt, sizeof *length);
  std::memcpy(crc, head + kImageCrcAt, sizeof *crc);
  *mtime = st.st_mtime;
  return true;
}

}  // namespace

namespace ovra_internal {

// Looks at the leading magic alone; a true result says nothing about the rest of the file, which
// is left to bound_validate.
bool is_bound_database(const char* path) {
  if (path == nullptr) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  uint64_t magic = 0;
  const bool ok = ::pread(fd, &magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic);
  ::close(fd);
  return ok && magic == kBoundMagic;
}

// With `databases` false, only the index and the placement of what it refers to are checked. The
// CRCs of the bit sets and the Hyperscan databases are then left to each function's first use.
int32_t bound_validate(const unsigned char* base, size_t size, bool databases) {
  if (size < sizeof(BoundHeader)) return OVRA_DB_BAD_HEADER;
  BoundHeader h;
  std::memcpy(&h, base, sizeof h);
  if (h.magic != kBoundMagic || h.version != kBoundVersion || h.file_size != size) return OVRA_DB_BAD_HEADER;
  // The index CRC first: nothing a damaged index says is believed.
  if (h.index_size < sizeof h || h.index_size > size || h.index_size > 0x7FFFFFFF) return OVRA_DB_BAD_HEADER;
  const uint32_t zero = 0;
  // The stored CRC cannot cover itself, so the sum is chained over three pieces: the bytes before
  // the field, a zero in its place, and the bytes after it up to index_size.
  const size_t rest = offsetof(BoundHeader, index_crc) + sizeof zero;
  uint32_t crc = ovra_crc32(base, static_cast<int32_t>(offsetof(BoundHeader, index_crc)), 0);
  crc = ovra_crc32(&zero, sizeof zero, crc);
  crc = ovra_crc32(base + rest, static_cast<int32_t>(h.index_size - rest), crc);
  if (crc != h.index_crc) return OVRA_DB_BAD_HEADER;

  // Rounded up to whole 64-bit words: 64 rules need 1 word and 65 need 2. Zero rules still get one
  // word.
  const uint32_t words = h.rule_count == 0 ? 1 : (h.rule_count + 63) / 64;
  if (h.rule_count > kMaxRules || h.words != words) return OVRA_DB_BAD_WORDS;
  const size_t index = static_cast<size_t>(h.index_size);
  if (h.function_count == 0 || h.function_count > kMaxFunctions ||
      !span(index, h.functions, uint64_t{h.function_count} * sizeof(BoundFunction), 8)) {
    return OVRA_DB_BAD_REFERENCE;
  }
  if (!span(index, h.forms, h.rule_count, 1)) return OVRA_DB_BAD_REFERENCE;
  for (uint32_t i = 0; i < h.rule_count; ++i) {
    if (base[h.forms + i] > kFormExact) return OVRA_DB_BAD_RULE;
  }
  const char* previous = nullptr;
  for (uint32_t i = 0; i < h.function_count; ++i) {
    BoundFunction f;
    std::memcpy(&f, base + h.functions + uint64_t{i} * sizeof f, sizeof f);
    if (!span(index, f.name, 1, 1)) return OVRA_DB_BAD_REFERENCE;
    const auto* name = reinterpret_cast<const char*>(base + f.name);
    const size_t room = index - f.name;
    // The search stops at the end of the index or after kMaxName + 1 bytes, whichever comes first,
    // so an unterminated name cannot lead strcmp() out of the mapping.
    const void* nul = std::memchr(name, '\0', room < kMaxName + 1 ? room : kMaxName + 1);
    if (nul == nullptr) return OVRA_DB_BAD_TEXT;
    // Equal names fail as well as misplaced ones; the binary search in entry_for depends on this
    // order.
    if (previous != nullptr && std::strcmp(previous, name) >= 0) return OVRA_DB_BAD_RULE_SET;
    // Only the first entry may be the one for every function.
    if (i > 0 && name[0] == '\0') return OVRA_DB_BAD_RULE_SET;
    previous = name;
    const uint64_t set_size = uint64_t{h.words} * 8;
    // Bit sets and databases must start behind the index. The index CRC does not cover them, which
    // is why they have their own.
    if (f.always < h.index_size || !span(size, f.always, set_size, 8)) return OVRA_DB_BAD_REFERENCE;
    if (databases && ovra_crc32(base + f.always, static_cast<int32_t>(set_size), 0) != f.always_crc) {
      return OVRA_DB_BAD_RULE_SET;
    }
    if (f.database != 0) {
      if (f.database < h.index_size || !span(size, f.database, f.database_size, kDatabaseAlign)) {
        return OVRA_DB_BAD_REFERENCE;
      }
      if (databases && !hs_database_ok(base, size, f.database, f.database_size, f.database_crc)) {
        return OVRA_DB_BAD_HS_DATABASE;
      }
    }
  }
  return OVRA_DB_OK;
}

int32_t bound_open_for_image(const char* db_path, const char* image_path, int64_t signature) {
  // The old binding goes first, so any error return below leaves nothing bound.
  release();
  if (db_path == nullptr) return OVRA_DB_NOT_FOUND;
  if (image_path == nullptr || image_path[0] == '\0') return OVRA_DB_NO_IMAGE;
  if (hs_valid_platform() != HS_SUCCESS) return OVRA_DB_PLATFORM;
  uint64_t image_length = 0;
  uint32_t image_crc = 0;
  time_t image_time = 0;
  if (!image_binding(image_path, &image_length, &image_crc, &image_time)) return OVRA_DB_NO_IMAGE;

  // Without blocking, a regular file only (a FIFO in its place never stops
  // a load).
  struct stat st;
  const int fd = ovra_internal::open_mappable(db_path, &st);
  if (fd < 0) return OVRA_DB_CANNOT_OPEN;
  const size_t size = static_cast<size_t>(st.st_size);
  // Shared: every worker maps the same pages; the file is never written.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  struct stat after;
  // The size is taken again after mapping: a file that shrank in between would leave pages without
  // data behind them, and reading those raises SIGBUS.
  const bool same = ::fstat(fd, &after) == 0 && after.st_size == st.st_size;
  ::close(fd);
  if (map == MAP_FAILED) return OVRA_DB_CANNOT_OPEN;
  const auto* base = static_cast<const unsigned char*>(map);
  int32_t rc = same ? bound_validate(base, size, false) : OVRA_DB_CANNOT_OPEN;
  BoundHeader h{};
  if (rc == OVRA_DB_OK) {
    std::memcpy(&h, base, sizeof h);
    // The signature, length and CRC decide whether the file belongs to the image; the times only
    // choose the error code. A matching file is bound even if it is older than the image, while a
    // mismatched one is stale if older and another image's otherwise.
    if (h.signature != signature || h.image_length != image_length || h.image_crc != image_crc) {
      rc = st.st_mtime < image_time ? OVRA_DB_STALE : OVRA_DB_OTHER_IMAGE;
    }
  }
  if (rc != OVRA_DB_OK) {
    ::munmap(map, size);
    return rc;
  }
  g_base = base;
  g_size = size;
  g_scratch = nullptr;  // made, and grown, at each database's first use
  g_header = h;
  // Sized once here so that on_match can set bits without allocating or checking the vector's
  // length; its test against rule_count is enough.
  g_run.assign(h.words, 0);
  g_exact.assign(h.words, 0);
  g_db_state.assign(h.function_count, kUnchecked);
  return OVRA_DB_BOUND;
}

void bound_close() { release(); }

bool bound_in_use() { return g_base != nullptr; }

}  // namespace ovra_internal
