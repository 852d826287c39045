// Loading of the multi-pattern database: choice between the two installed
// files, the read-only private mapping, the structural check of everything the
// matcher will follow, the one scratch, release, and the per-function queries.
//
// The check runs once per load, before any scan, and bounds its own work: each
// record is checked once however often it is referenced (a bitmap of checked
// offsets), texts are short, lists are slots of the file. What it cannot check
// is the inside of a compiled Hyperscan database or PCRE block beyond what the
// two libraries check themselves (version, platform, byte order, size); those
// bytes come from the compiler and are trusted as the stored expressions of an
// image are.
#include "runtime/database/database.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/expr/runner.h"
#include "runtime/storage/current_path.h"
#include "runtime/storage/file_probe.h"
#include "runtime/storage/rebind.h"
#include "runtime/storage/paths.h"

using namespace db_layout;

namespace {

// ---- state ----------------------------------------------------------------------------

const unsigned char* g_base;  // the mapping, or null
size_t g_size;
int g_fd = -1;
hs_scratch_t* g_scratch;
bool g_scratch_busy;
DbIndex g_index;
int32_t g_status = OVRA_DB_NOT_FOUND;

const char* g_sig_path;   // replacements of the fixed paths, or null
const char* g_main_path;

// ---- bounded reads ------------------------------------------------------------------------

// The checker's view of the file: every accessor answers false instead of
// reading past the end.
class Checker {
 public:
  // The record of checked offsets lives in pages of its own, given back when
  // the check ends: a worker keeps no private memory from the check.
  Checker(const unsigned char* base, size_t size) : base_(base), size_(size), seen_size_(size / 64 + 1) {
    void* p = ::mmap(nullptr, seen_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    seen_ = p != MAP_FAILED ? static_cast<uint8_t*>(p) : nullptr;
  }
  ~Checker() {
    if (seen_ != nullptr) ::munmap(seen_, seen_size_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  bool ready() const { return seen_ != nullptr; }

  // True when [off, off + len) lies inside the file and off is a multiple of
  // `align`.
  bool span(uint64_t off, uint64_t len, uint64_t align) const {
    return !is_none(off) && off % align == 0 && off <= size_ && len <= size_ - off;
  }
  uint64_t u64(uint64_t off) const {
    uint64_t v;
    std::memcpy(&v, base_ + off, sizeof v);
    return v;
  }
  template <typename T>
  T record(uint64_t off) const {
    T v;
    std::memcpy(&v, base_ + off, sizeof v);
    return v;
  }
  // A NUL-terminated text of at most kDbMaxText bytes starting inside the file.
  bool text(uint64_t off) const {
    if (is_none(off) || off >= size_) return false;
    const size_t room = std::min<size_t>(size_ - off, kDbMaxText + 1);
    return std::memchr(base_ + off, 0, room) != nullptr;
  }
  // True the first time an 8-aligned record offset is met; later references to
  // the same record are not checked again.
  bool first_visit(uint64_t off) {
    const uint64_t slot = off / 8;
    const uint8_t bit = static_cast<uint8_t>(1u << (slot % 8));
    uint8_t& byte = seen_[slot / 8];
    if (byte & bit) return false;
    byte |= bit;
    return true;
  }
  // Walks a list of references starting at `off` up to its none entry; each
  // entry is handed to `each`, which answers a status. Returns OVRA_DB_OK and
  // the offset just past the none entry in *end.
  template <typename Each>
  int32_t list(uint64_t off, uint64_t* end, Each&& each) const {
    for (;;) {
      if (!span(off, 8, 8)) return OVRA_DB_BAD_LIST;
      const uint64_t ref = u64(off);
      off += 8;
      if (is_none(ref)) break;
      const int32_t rc = each(ref);
      if (rc != OVRA_DB_OK) return rc;
    }
    if (end != nullptr) *end = off;
    return OVRA_DB_OK;
  }
  const unsigned char* at(uint64_t off) const { return base_ + off; }
  size_t size() const { return size_; }

 private:
  const unsigned char* base_;
  size_t size_;
  size_t seen_size_;
  uint8_t* seen_;
};

// ---- the checks -------------------------------------------------------------------------

// A compiled PCRE block at `off` that runs as it lies: host byte order (PCRE
// answers the size only then), its size inside the file, and bound to the
// built-in tables already (no re-binding is ever written into the mapping).
int32_t check_pcre(const Checker& c, uint64_t off) {
  // The fixed part of a compiled block is far below 64 bytes; a block shorter
  // than that cannot hold a pattern, and fullinfo reads only the fixed part.
  constexpr uint64_t kMinBlock = 64;
  if (!c.span(off, kMinBlock, 8)) return OVRA_DB_BAD_EXPRESSION;
  size_t block = 0;
  if (pcre_fullinfo(reinterpret_cast<const pcre*>(c.at(off)), nullptr, PCRE_INFO_SIZE, &block) != 0 ||
      block < kMinBlock || !c.span(off, block, 8)) {
    return OVRA_DB_BAD_EXPRESSION;
  }
  if (!expression_is_bound(c.at(off))) return OVRA_DB_BAD_EXPRESSION;
  return OVRA_DB_OK;
}

// Study data: its own first word is its size.
int32_t check_study(const Checker& c, uint64_t off) {
  constexpr uint32_t kStudyFixed = 40;
  if (!c.span(off, 8, 8)) return OVRA_DB_BAD_EXPRESSION;
  uint32_t size = 0;
  std::memcpy(&size, c.at(off), sizeof size);
  if (size < kStudyFixed || !c.span(off, size, 8)) return OVRA_DB_BAD_EXPRESSION;
  return OVRA_DB_OK;
}

// One Hyperscan database, in the library's in-memory form: 64-aligned, its own
// header within the file, its whole size within the file, and built by this
// very library version (the platform is checked when the scratch is made).
int32_t check_hs(const Checker& c, uint64_t off) {
  // Hyperscan's database header: magic, version, length, platform, crc, two
  // reserved words, bytecode offset, padding; 104 bytes before the bytecode.
  constexpr uint64_t kHsHeader = 104;
  if (!c.span(off, kHsHeader, kDatabaseAlign)) return OVRA_DB_BAD_HS_DATABASE;
  const auto* db = reinterpret_cast<const hs_database_t*>(c.at(off));
  size_t size = 0;
  if (hs_database_size(db, &size) != HS_SUCCESS || !c.span(off, size, kDatabaseAlign)) {
    return OVRA_DB_BAD_HS_DATABASE;
  }
  char* info = nullptr;
  if (hs_database_info(db, &info) != HS_SUCCESS || info == nullptr) return OVRA_DB_BAD_HS_DATABASE;
  // "Version: 5.4.0 Features: ... Mode: BLOCK" against "5.4.0 2021-01-26".
  const std::string text(info);
  std::free(info);
  const std::string ours(hs_version());
  const std::string version = ours.substr(0, ours.find(' '));
  if (text.rfind("Version: " + version + " ", 0) != 0) return OVRA_DB_HS_VERSION;
  if (text.find("Mode: BLOCK") == std::string::npos) return OVRA_DB_BAD_HS_DATABASE;
  return OVRA_DB_OK;
}

bool known_database(const DbIndex& index, uint64_t ref) {
  return is_none(ref) || std::binary_search(index.databases.begin(), index.databases.end(), ref);
}

// Every set bit of the W-word set at `off` is below 64 x W by construction;
// what has to hold is that the set itself lies inside the file.
bool bit_set(const Checker& c, uint64_t off, int32_t words) {
  return c.span(off, static_cast<uint64_t>(words) * 8, 8);
}

int32_t check_rule(Checker& c, const DbIndex& index, uint64_t off) {
  if (!c.span(off, sizeof(DbRule) + static_cast<uint64_t>(index.words) * 8, 8)) return OVRA_DB_BAD_RULE;
  if (!c.first_visit(off)) return OVRA_DB_OK;
  const auto rule = c.record<DbRule>(off);
  if (!is_none(rule.group) && !c.span(rule.group, sizeof(DbGroup), 4)) return OVRA_DB_BAD_RULE;
  if (!is_none(rule.description) && !c.text(rule.description)) return OVRA_DB_BAD_TEXT;
  return OVRA_DB_OK;
}

int32_t check_suppression(Checker& c, const DbIndex& index, uint64_t off) {
  if (!c.span(off, sizeof(DbSuppression) + static_cast<uint64_t>(index.words) * 8, 8)) {
    return OVRA_DB_BAD_SUPPRESSION;
  }
  if (!c.first_visit(off)) return OVRA_DB_OK;
  const auto entry = c.record<DbSuppression>(off);
  if (entry.bit < 0 || static_cast<uint32_t>(entry.bit) >= 64u * static_cast<uint32_t>(index.words)) {
    return OVRA_DB_BAD_BIT;
  }
  return OVRA_DB_OK;
}

int32_t check_rule_set(Checker& c, DbIndex* index, uint64_t off) {
  if (!c.span(off, sizeof(DbRuleSet), 8)) return OVRA_DB_BAD_RULE_SET;
  if (!c.first_visit(off)) return OVRA_DB_OK;
  const auto set = c.record<DbRuleSet>(off);
  if (!c.text(set.name)) return OVRA_DB_BAD_TEXT;
  for (uint64_t db : {set.subject_db, set.args_db, set.script_db, set.arg1_db, set.arg2_db}) {
    if (!known_database(*index, db)) return OVRA_DB_BAD_REFERENCE;
  }
  uint64_t rules_at = 0;
  int32_t rc = c.list(off + sizeof(DbRuleSet), &rules_at,
                      [&](uint64_t ref) { return check_suppression(c, *index, ref); });
  if (rc != OVRA_DB_OK) return rc;
  rc = c.list(rules_at, nullptr, [&](uint64_t ref) { return check_rule(c, *index, ref); });
  if (rc != OVRA_DB_OK) return rc;
  index->rule_sets.push_back(off);
  return OVRA_DB_OK;
}

int32_t check_confirm(Checker& c, const DbIndex& index, uint64_t off) {
  if (!c.span(off, sizeof(DbConfirm), 8)) return OVRA_DB_BAD_CONFIRM;
  const auto entry = c.record<DbConfirm>(off);
  if (entry.bit >= 64u * static_cast<uint32_t>(index.words)) return OVRA_DB_BAD_BIT;
  if (!is_none(entry.study)) {
    const int32_t rc = check_study(c, entry.study);
    if (rc != OVRA_DB_OK) return rc;
  }
  return check_pcre(c, off + sizeof(DbConfirm));
}

}  // namespace

namespace ovra_internal {

int32_t db_validate(const unsigned char* base, size_t size, DbIndex* index) {
  *index = DbIndex{};
  if (base == nullptr || size < sizeof(DbHeader) + 8) return OVRA_DB_BAD_HEADER;
  Checker c(base, size);
  if (!c.ready()) return OVRA_DB_CANNOT_OPEN;
  const auto h = c.record<DbHeader>(0);
  if (h.magic != kMagic || h.version != kVersion) return OVRA_DB_BAD_HEADER;
  if (h.words < 1 || h.words > kMaxWords) return OVRA_DB_BAD_WORDS;
  index->words = h.words;
  index->confirm_base = h.confirm_base;
  if (!bit_set(c, h.initial_bits, h.words)) return OVRA_DB_BAD_REFERENCE;

  // The databases first: rule sets may only name databases of this list.
  if (is_none(h.databases)) return OVRA_DB_BAD_REFERENCE;
  int32_t rc = c.list(h.databases, nullptr, [&](uint64_t ref) {
    const int32_t r = check_hs(c, ref);
    if (r == OVRA_DB_OK) index->databases.push_back(ref);
    return r;
  });
  if (rc != OVRA_DB_OK) return rc;
  std::sort(index->databases.begin(), index->databases.end());
  if (!known_database(*index, h.exclude_db) || !known_database(*index, h.domain_db)) {
    return OVRA_DB_BAD_REFERENCE;
  }

  if (!is_none(h.confirm_table)) {
    uint32_t count = 0;
    rc = c.list(h.confirm_table, nullptr, [&](uint64_t ref) {
      if (++count > kMaxConfirm) return OVRA_DB_BAD_CONFIRM;
      return check_confirm(c, *index, ref);
    });
    if (rc != OVRA_DB_OK) return rc;
    index->confirm_count = count;
  }

  for (uint64_t set : {h.rinit_set, h.fopen_set}) {
    if (is_none(set)) continue;
    rc = check_rule_set(c, index, set);
    if (rc != OVRA_DB_OK) return rc;
  }
  rc = c.list(offsetof(DbHeader, fopen_set) + 8, nullptr,
              [&](uint64_t ref) { return check_rule_set(c, index, ref); });
  if (rc != OVRA_DB_OK) return rc;
  std::sort(index->rule_sets.begin(), index->rule_sets.end());
  return OVRA_DB_OK;
}

}  // namespace ovra_internal

namespace {

// One scratch for every database of the list; null when any allocation fails.
hs_scratch_t* scratch_alloc(const unsigned char* base, const DbIndex& index) {
  hs_scratch_t* scratch = nullptr;
  for (uint64_t off : index.databases) {
    if (hs_alloc_scratch(reinterpret_cast<const hs_database_t*>(base + off), &scratch) != HS_SUCCESS) {
      if (scratch != nullptr) hs_free_scratch(scratch);
      return nullptr;
    }
  }
  return scratch;
}

void release() {
  // Memoised verdicts of confirmation blocks name addresses of this mapping.
  if (g_base != nullptr) ovra_internal::expr_memo_reset();
  if (g_scratch != nullptr) hs_free_scratch(g_scratch);
  if (g_base != nullptr) ::munmap(const_cast<unsigned char*>(g_base), g_size);
  if (g_fd >= 0) ::close(g_fd);
  g_scratch = nullptr;
  g_scratch_busy = false;
  g_base = nullptr;
  g_size = 0;
  g_fd = -1;
  g_index = DbIndex{};
}

const char* sig_path() { return g_sig_path != nullptr ? g_sig_path : opts_path::sig_database(); }
const char* main_path() { return g_main_path != nullptr ? g_main_path : opts_path::main_database(); }

void take(DbCandidate* c) {
  g_base = c->base;
  g_size = c->size;
  g_fd = c->fd;
  g_scratch = c->scratch;
  g_index = std::move(c->index);
  *c = DbCandidate{};
}

}  // namespace

// ---- loading beside the mapping in use ------------------------------------------------------

int32_t db_prepare(DbCandidate* out) {
  *out = DbCandidate{};
  struct stat s_st, m_st;
  const bool s_exists = ::stat(sig_path(), &s_st) == 0;
  const bool m_exists = ::stat(main_path(), &m_st) == 0;
  if (!s_exists && !m_exists) return OVRA_DB_NOT_FOUND;
  // Modification times at full resolution: an install within the same second
  // as the file it replaces is still newer.
  const bool use_s =
      s_exists && (!m_exists || (s_st.st_mtim.tv_sec != m_st.st_mtim.tv_sec
                                     ? s_st.st_mtim.tv_sec > m_st.st_mtim.tv_sec
                                     : s_st.st_mtim.tv_nsec >= m_st.st_mtim.tv_nsec));
  const char* path = use_s ? sig_path() : main_path();
  ovra_internal::set_current_db_path(path);

  if (hs_valid_platform() != HS_SUCCESS) return OVRA_DB_PLATFORM;

  // Without blocking, a regular file only (a FIFO in its place never stops
  // a load).
  struct stat st;
  const int fd = ovra_internal::open_mappable(path, &st);
  if (fd < 0) return OVRA_DB_CANNOT_OPEN;
  const size_t size = static_cast<size_t>(st.st_size);
  // Populated at once: the checks below read every record page, and one
  // mapping pass is far cheaper than a fault per page.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return OVRA_DB_CANNOT_OPEN;
  }
  const auto* base = static_cast<const unsigned char*>(map);
  DbIndex index;
  int32_t rc = ovra_internal::db_validate(base, size, &index);
  // The file must still be as large as what was mapped: a file cut short in
  // place would turn reads of the lost pages into faults.
  struct stat after;
  if (rc == OVRA_DB_OK && (::fstat(fd, &after) != 0 || after.st_size != st.st_size)) rc = OVRA_DB_CANNOT_OPEN;
  hs_scratch_t* scratch = rc == OVRA_DB_OK ? scratch_alloc(base, index) : nullptr;
  if (rc == OVRA_DB_OK && scratch == nullptr) rc = OVRA_DB_NO_SCRATCH;
  if (rc != OVRA_DB_OK) {
    ::munmap(map, size);
    ::close(fd);
    return rc;
  }
  out->base = base;
  out->size = size;
  out->fd = fd;
  out->scratch = scratch;
  out->index = std::move(index);
  return OVRA_DB_OK;
}

void db_discard(DbCandidate* c) {
  if (c->scratch != nullptr) hs_free_scratch(c->scratch);
  if (c->base != nullptr) ::munmap(const_cast<unsigned char*>(c->base), c->size);
  if (c->fd >= 0) ::close(c->fd);
  *c = DbCandidate{};
}

void db_install(DbCandidate* c, int32_t status) {
  release();
  if (c->base != nullptr) take(c);
  g_status = status;
}

// ---- internal interface ----------------------------------------------------------------------

const unsigned char* db_base() { return g_base; }
size_t db_size() { return g_size; }
const DbIndex* db_index() { return g_base != nullptr ? &g_index : nullptr; }
const DbHeader* db_header() { return reinterpret_cast<const DbHeader*>(g_base); }

const DbRuleSet* db_checked_set(const void* set) {
  if (g_base == nullptr || set == nullptr) return nullptr;
  const auto* p = static_cast<const unsigned char*>(set);
  if (p < g_base || p >= g_base + g_size) return nullptr;
  const uint64_t off = static_cast<uint64_t>(p - g_base);
  if (!std::binary_search(g_index.rule_sets.begin(), g_index.rule_sets.end(), off)) return nullptr;
  return reinterpret_cast<const DbRuleSet*>(p);
}

const DbConfirm* db_confirm_entry(uint32_t i) {
  if (g_base == nullptr || i >= g_index.confirm_count) return nullptr;
  uint64_t ref;
  std::memcpy(&ref, g_base + db_header()->confirm_table + 8ull * i, sizeof ref);
  return reinterpret_cast<const DbConfirm*>(g_base + ref);
}

hs_scratch_t* db_take_scratch() {
  if (g_scratch == nullptr) return nullptr;
  if (!g_scratch_busy) {
    g_scratch_busy = true;
    return g_scratch;
  }
  hs_scratch_t* clone = nullptr;
  if (hs_clone_scratch(g_scratch, &clone) != HS_SUCCESS) return nullptr;
  return clone;
}

void db_release_scratch(hs_scratch_t* scratch) {
  if (scratch == nullptr) return;
  if (scratch == g_scratch) {
    g_scratch_busy = false;
  } else {
    hs_free_scratch(scratch);
  }
}

// ---- the host interface ----------------------------------------------------------------------

extern "C" void ovra_pd_set_v2_database_paths(const char* sig_path, const char* main_path) {
  if (sig_path != nullptr) g_sig_path = sig_path;
  if (main_path != nullptr) g_main_path = main_path;
}

extern "C" int ovra_pd_database_init(void) {
  DbCandidate c;
  g_status = db_prepare(&c);
  // Without files, or on a CPU that cannot run them, the mapping stays as it
  // was; any other outcome replaces it.
  if (g_status != OVRA_DB_NOT_FOUND && g_status != OVRA_DB_PLATFORM) {
    release();
    if (g_status == OVRA_DB_OK) take(&c);
  }
  return g_status == OVRA_DB_OK ? 1 : 0;
}

extern "C" int32_t ovra_pd_database_status(void) { return g_status; }

namespace ovra_internal {

const char* db_chosen_path() {
  struct stat s_st, m_st;
  const bool s_exists = ::stat(sig_path(), &s_st) == 0;
  const bool m_exists = ::stat(main_path(), &m_st) == 0;
  if (!s_exists && !m_exists) return nullptr;
  return s_exists && (!m_exists || s_st.st_mtime >= m_st.st_mtime) ? sig_path() : main_path();
}

void db_set_status(int32_t status) { g_status = status; }

}  // namespace ovra_internal

extern "C" void ovra_pd_database_deinit(void) {
  release();
}

extern "C" const void* ovra_pd_database_ptr(uint64_t offset) {
  if (g_base == nullptr || is_none(offset) || offset >= g_size) return nullptr;
  return g_base + offset;
}

namespace {

uint64_t flags_of(const OvraDbRuleSet* set) {
  const DbRuleSet* s = db_checked_set(set);
  if (s == nullptr) return 0;
  uint64_t flags;
  std::memcpy(&flags, &s->flags, sizeof flags);
  return flags;
}

}  // namespace

extern "C" int ovra_pd_database_is_args_requirde(const OvraDbRuleSet* set) {
  return (flags_of(set) & kArgsRequiredMask) != 0 ? 1 : 0;
}

extern "C" int ovra_pd_database_is_write_log(const OvraDbRuleSet* set) {
  return (flags_of(set) & kSetWriteLog) != 0 ? 1 : 0;
}

extern "C" int ovra_pd_database_is_db_func(const OvraDbRuleSet* set) {
  return (flags_of(set) & kSetDbFunc) != 0 ? 1 : 0;
}

extern "C" void ovra_pd_database_make_info(const OvraDbRuleSet* set, char out[3]) {
  const DbRuleSet* s = db_checked_set(set);
  const uint64_t flags = flags_of(set);
  out[0] = s != nullptr ? static_cast<char>(s->letter) : 0;
  out[1] = flags != 0 ? 'd' : '0';
  out[2] = static_cast<char>(0x30 + 16 * (ovra_pd_database_is_write_log(set) +
                                          ovra_pd_database_is_args_requirde(set)));
}

extern "C" int ovra_pd_database_func_foreach(OvraFuncVisitor visitor) {
  if (g_base == nullptr) return 0;
  if (visitor == nullptr) return 1;
  auto visit = [&](uint64_t off) {
    const auto* set = reinterpret_cast<const OvraDbRuleSet*>(g_base + off);
    const DbRuleSet* s = db_checked_set(set);
    if (s == nullptr) return;
    uint64_t name;
    std::memcpy(&name, &s->name, sizeof name);
    visitor(reinterpret_cast<const char*>(g_base + name), nullptr, s->letter != 0 ? 1 : 0,
            ovra_pd_database_is_write_log(set), set);
  };
  const DbHeader* h = db_header();
  uint64_t fopen;
  std::memcpy(&fopen, &h->fopen_set, sizeof fopen);
  if (!is_none(fopen)) visit(fopen);
  // The list was checked to end inside the file.
  for (uint64_t at = sizeof(DbHeader);; at += 8) {
    uint64_t ref;
    std::memcpy(&ref, g_base + at, sizeof ref);
    if (is_none(ref)) break;
    visit(ref);
  }
  return 1;
}

const DbRuleSet* db_rule_set_named(const char* name) {
  if (g_base == nullptr || name == nullptr) return nullptr;
  auto named = [&](uint64_t off) -> const DbRuleSet* {
    const DbRuleSet* s = db_checked_set(g_base + off);
    if (s == nullptr || s->letter == 0) return nullptr;
    uint64_t text;
    std::memcpy(&text, &s->name, sizeof text);
    return std::strcmp(reinterpret_cast<const char*>(g_base + text), name) == 0 ? s : nullptr;
  };
  uint64_t fopen;
  std::memcpy(&fopen, &db_header()->fopen_set, sizeof fopen);
  if (!is_none(fopen)) {
    if (const DbRuleSet* s = named(fopen)) return s;
  }
  for (uint64_t at = sizeof(DbHeader);; at += 8) {
    uint64_t ref;
    std::memcpy(&ref, g_base + at, sizeof ref);
    if (is_none(ref)) return nullptr;
    if (const DbRuleSet* s = named(ref)) return s;
  }
}

const DbRuleSet* db_request_start_set() {
  if (g_base == nullptr) return nullptr;
  uint64_t rinit;
  std::memcpy(&rinit, &db_header()->rinit_set, sizeof rinit);
  return is_none(rinit) ? nullptr : db_checked_set(g_base + rinit);
}

// ---- answers for the check chain ----------------------------------------------------------

int db_mapped() { return g_base != nullptr ? 1 : 0; }
