// Storage loading and the global copy. A worker chooses the newest installed
// image pair, maps its dump or restores its ".rules" file under the shared
// lock, publishes the root record and five slot references, re-binds the
// stored expressions, and loads the whitelist and the per-script rule list.
//
// All state is process-wide and used by one thread at a time. The restored
// image is writable memory of this process (a heap block, or a private
// copy-on-write mapping of the dump): the loader writes the whitelist map into
// the root record and PCRE writes into every stored expression it re-binds.
#include "runtime/storage/loading.h"

#include <errno.h>
#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "allocator/region_info.h"
#include "dumper/image.h"
#include "dumper/mmap_dump.h"
#include "runtime/database/database.h"
#include "runtime/expr/runner.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/whitelist.h"

static_assert(sizeof(GlobalCopyOptions) == 16);

namespace {

// ---- loader state -------------------------------------------------------------------

void* g_image;                          // the loaded image, or null
OvraImageRelease g_release = std::free;  // how g_image is given back
GlobalData* g_root;                     // pointer number 0 of g_image, or null

StrMap* g_hooked_funcs;
StrMap* g_black_urls;
StrMap* g_writeloggers;
FpIndex* g_fp_index;
RevOrderedSet* g_exclude_files;

char g_db_path[kDbPathCapacity];
int32_t g_db_version;

// The root record of database mode: no image behind it, only its whitelist
// map is ever filled.
GlobalData g_empty_root;

void clear_slot_references() {
  g_hooked_funcs = nullptr;
  g_black_urls = nullptr;
  g_writeloggers = nullptr;
  g_fp_index = nullptr;
  g_exclude_files = nullptr;
}

bool all_zero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Modification time in whole seconds; false when the status cannot be read
// (the file does not "exist"). Links are followed.
bool mtime_of(const char* path, time_t* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  *out = st.st_mtime;
  return true;
}

// ---- re-binding of stored expressions --------------------------------------------------

constexpr size_t kUnknownOffset = SIZE_MAX;

// Where a compiled block keeps its character-tables pointer: found once by
// compiling one pattern with tables of our own and one without, and looking
// for the one place where the first holds that pointer and the second null.
// kUnknownOffset when that place is not unique (every block is then re-bound).
size_t tables_offset() {
  static const size_t offset = [] {
    const unsigned char* tables = pcre_maketables();
    const char* error = nullptr;
    int error_offset = 0;
    pcre* with = pcre_compile("a", 0, &error, &error_offset, tables);
    pcre* without = pcre_compile("a", 0, &error, &error_offset, nullptr);
    size_t found = kUnknownOffset;
    size_t size_with = 0, size_without = 0;
    if (with != nullptr && without != nullptr &&
        pcre_fullinfo(with, nullptr, PCRE_INFO_SIZE, &size_with) == 0 &&
        pcre_fullinfo(without, nullptr, PCRE_INFO_SIZE, &size_without) == 0 &&
        size_with == size_without) {
      int matches = 0;
      for (size_t at = 0; at + sizeof(void*) <= size_with; ++at) {
        const void* a = nullptr;
        const void* b = nullptr;
        std::memcpy(&a, reinterpret_cast<const unsigned char*>(with) + at, sizeof a);
        std::memcpy(&b, reinterpret_cast<const unsigned char*>(without) + at, sizeof b);
        if (a == tables && b == nullptr) {
          found = at;
          ++matches;
        }
      }
      if (matches != 1) found = kUnknownOffset;
    }
    pcre_free(with);
    pcre_free(without);
    pcre_free(const_cast<unsigned char*>(tables));
    return found;
  }();
  return offset;
}

}  // namespace

// True when re-binding `code` would change nothing: pcre_fullinfo() accepts
// only blocks in host byte order, and the tables pointer is already null.
bool expression_is_bound(const void* code) {
  const size_t offset = tables_offset();
  size_t size = 0;
  if (offset == kUnknownOffset || pcre_fullinfo(static_cast<const pcre*>(code), nullptr, PCRE_INFO_SIZE, &size) != 0 ||
      size < offset + sizeof(void*)) {
    return false;
  }
  const void* bound = nullptr;
  std::memcpy(&bound, static_cast<const unsigned char*>(code) + offset, sizeof bound);
  return bound == nullptr;
}

namespace {

// Stored expressions were compiled in the building process: bind one to the
// built-in character tables and to host byte order (study data included).
// Whatever PCRE answers, the block is used as it is; a block it rejects is
// rejected by pcre_exec() again later.
//
// A block that is already in host byte order and bound to the built-in tables
// (what the tool stores) would only get a null written over its null tables
// pointer. That write is skipped: in a dump every written page becomes a
// private copy, and the compiled blocks are spread over the whole image, so
// the call would cost each worker a copy of nearly all of it.
void rebind(void* code, void* study) {
  if (code == nullptr) return;
  if (expression_is_bound(code)) return;
  pcre_extra extra;
  std::memset(&extra, 0, sizeof extra);
  pcre_extra* with_study = nullptr;
  if (study != nullptr) {
    extra.flags = PCRE_EXTRA_STUDY_DATA;
    extra.study_data = study;
    with_study = &extra;
  }
  pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), with_study, nullptr);
}

// Every record of every list of an FpIndex, by list index, empty lists skipped.
void rebind_fp_index(const FpIndex* index) {
  const RuleLink* lists = index->lists;
  if (lists == nullptr) return;
  for (int32_t i = 0; i < index->count; ++i) {
    for (Rule* r = lists[i].rule; r != nullptr; r = r->next) {
      if (r->code_size > 0) rebind(r->code, r->study);
    }
  }
}

void rebind_matcher(const RuleRe* m) {
  if (m->kind == kMatchRegex && m->code_size > 0) rebind(m->code, m->study);
}

void rebind_root(GlobalData* root) {
  for (RcePattern* p = root->rce_patterns; p != nullptr; p = p->next) {
    if (p->status > 0) rebind(p->code, p->study);
  }
  rebind_rule_list(root->rules);
  rebind_fp_index(&root->fp_index);
}

}  // namespace

// ---- internal interface ------------------------------------------------------------------

StrMap* slot_hooked_funcs() { return g_hooked_funcs; }
StrMap* slot_black_urls() { return g_black_urls; }
StrMap* slot_writeloggers() { return g_writeloggers; }
FpIndex* slot_fp_index() { return g_fp_index; }
RevOrderedSet* slot_exclude_files() { return g_exclude_files; }
void* loaded_image() { return g_image; }

void* image_root(void* region) {
  if (region == nullptr || brp_get_alloc_alg(region) < 0) return nullptr;
  return brp_get_pointer_with_number(region, 0);
}

void rebind_rule_list(Rule* first) {
  for (Rule* r = first; r != nullptr; r = r->next) {
    if (r->code_size > 0) rebind(r->code, r->study);
    rebind_matcher(&r->check_buf);
    rebind_matcher(&r->file_op_name);
    rebind_matcher(&r->file_op_content);
    // The script-extension condition is a stored expression like the others.
    if (r->script_ext_kind == kMatchRegex && r->script_ext_code_size > 0) {
      rebind(r->script_ext_code, r->script_ext_study);
    }
    rebind_fp_index(&r->fp);
  }
}

// ---- restore -------------------------------------------------------------------------------

extern "C" int32_t ovra_restore_dump(const char* path, int /*key*/) {
  const int fd = ::open(opts_path::lock_file(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OVRA_COPY_NO_LOCK_FILE;
  struct flock lk;
  std::memset(&lk, 0, sizeof lk);
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // the whole file
  int rc;
  // A signal that interrupts the wait is not a refusal: keep waiting.
  do {
    rc = ::fcntl(fd, F_SETLKW, &lk);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) {
    ::close(fd);
    return OVRA_COPY_LOCK_FAILED;
  }
  g_image = brp_restore_dump(path, kImageKey);
  g_release = std::free;
  lk.l_type = F_UNLCK;
  ::fcntl(fd, F_SETLK, &lk);
  ::close(fd);
  return 0;
}

extern "C" void* ovra_restore_from_options(OvraImageRelease* release) {
  const char* s_file = opts_path::sig_rules();
  const char* m_file = opts_path::main_rules();
  time_t s_time = 0;
  time_t m_time = 0;
  const bool s_exists = mtime_of(s_file, &s_time);
  const bool m_exists = mtime_of(m_file, &m_time);
  if (!s_exists && !m_exists) return nullptr;

  const bool use_s = s_exists && (!m_exists || s_time >= m_time);
  const char* file = use_s ? s_file : m_file;
  const char* dump = use_s ? opts_path::sig_rules_dump() : opts_path::main_rules_dump();
  // The fixed paths are far shorter than the buffer.
  std::strncpy(g_db_path, file, sizeof g_db_path - 1);
  g_db_path[sizeof g_db_path - 1] = '\0';

  // Statuses again: the files may have been replaced since the choice.
  time_t dump_time = 0;
  time_t file_time = 0;
  const bool dump_exists = mtime_of(dump, &dump_time);
  const bool file_exists = mtime_of(file, &file_time);
  if (dump_exists && file_exists && dump_time >= file_time) {
    void* image = brp_restore_mmap_dump(dump, release);
    if (image != nullptr) return image;
  }
  // A dump without its ".rules" file is never used.
  if (!file_exists) return nullptr;
  if (ovra_restore_dump(file, kImageKey) != 0) return nullptr;
  *release = std::free;
  return g_image;
}

// ---- the global copy ------------------------------------------------------------------------

extern "C" int32_t ovra_make_global_copy(const GlobalCopyOptions* options) {
  const char* rules_path = options != nullptr ? options->rules_path : nullptr;
  const char* tenant = options != nullptr ? options->tenant : nullptr;

  // One copy per process: a copy the host did not release would otherwise be
  // overwritten and leak, with its whitelist still referring to the buffer
  // that the new whitelist is read into.
  if (g_root != nullptr || g_image != nullptr) ovra_free_global_copy();

  ovra_set_tenant(tenant);
  g_db_version = 0;

  if (rules_path != nullptr) {
    const int32_t rc = ovra_restore_dump(rules_path, kImageKey);
    if (rc != 0) return rc;
    g_release = std::free;
  } else {
    // Database mode: a mapped and checked ".rules.v2" stands in for the image.
    // A refused file leaves its status for the host and image mode in force.
    if (ovra_pd_database_init() == 1) {
      g_db_version = 1;
      std::memset(static_cast<void*>(&g_empty_root), 0, sizeof g_empty_root);
      g_root = &g_empty_root;
      clear_slot_references();
      char wl_path[kDbPathCapacity];
      ovra_read_whitelist_from_file(&g_root->rules_whitelist,
                                    ovra_whitelist_path(wl_path, sizeof wl_path, tenant));
      wl_publish_root_map(&g_root->rules_whitelist);
      ovra_load_script_rules();
      return OVRA_COPY_OK;
    }
    g_image = ovra_restore_from_options(&g_release);
  }

  if (g_image == nullptr) {
    ovra_free_global_copy();
    return OVRA_COPY_NO_IMAGE;
  }
  g_root = static_cast<GlobalData*>(image_root(g_image));
  if (g_root == nullptr) {
    ovra_free_global_copy();
    return OVRA_COPY_NO_ROOT;
  }

  g_hooked_funcs = &g_root->hooked_funcs;
  g_black_urls = &g_root->black_urls;
  g_writeloggers = &g_root->writeloggers;
  g_fp_index = &g_root->fp_index;
  g_exclude_files = &g_root->exclude_files;

  // The slot is all zero in a built image; it becomes an empty heap map.
  std::memset(&g_root->rules_whitelist, 0, sizeof g_root->rules_whitelist);
  char wl_path[kDbPathCapacity];
  ovra_read_whitelist_from_file(&g_root->rules_whitelist,
                                ovra_whitelist_path(wl_path, sizeof wl_path, tenant));
  wl_publish_root_map(&g_root->rules_whitelist);

  rebind_root(g_root);
  ovra_load_script_rules();
  return OVRA_COPY_OK;
}

extern "C" void ovra_free_global_copy(void) {
  if (g_root != nullptr) {
    wl_publish_root_map(nullptr);
    ovra_free_rules_whitelist(&g_root->rules_whitelist);
    if (!all_zero(&g_root->rules_whitelist, sizeof g_root->rules_whitelist)) {
      map_deinit_(&g_root->rules_whitelist);
    }
    std::memset(static_cast<void*>(g_root), 0, sizeof *g_root);
    g_root = nullptr;
    clear_slot_references();
  }
  if (g_image != nullptr) {
    g_release(g_image);
    g_image = nullptr;
  }
  ovra_free_script_rules();
  // A later image may put other expressions at the same addresses.
  ovra_internal::expr_memo_reset();
  ovra_pd_database_deinit();
}

namespace ovra_internal {

void set_current_db_path(const char* path) {
  std::strncpy(g_db_path, path, sizeof g_db_path - 1);
  g_db_path[sizeof g_db_path - 1] = '\0';
}

}  // namespace ovra_internal

// ---- queries ----------------------------------------------------------------------------------

extern "C" const char* ovra_get_current_db_path(void) { return g_db_path; }

extern "C" int64_t ovra_get_current_db_sig(void) {
  if (const db_layout::DbHeader* h = db_header()) {
    int32_t sig;
    std::memcpy(&sig, &h->signature, sizeof sig);
    return sig;
  }
  return g_root != nullptr ? g_root->signs : 0;
}

extern "C" void ovra_set_database_version(int32_t version) { g_db_version = version; }
extern "C" int32_t ovra_get_database_version(void) { return g_db_version; }
extern "C" GlobalData* ovra_get_global_data(void) { return g_root; }
