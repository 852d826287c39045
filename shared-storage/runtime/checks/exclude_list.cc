// The exclude list "pd-combined-compiled": one compiled expression, read into
// a heap copy when the file is newer than the content loaded last (a newer
// file that is not sound leaves the content in force as it is), that the
// exclude-list precheck applies to call arguments in both modes (the image's
// check chain and the multi-pattern database).
#include "runtime/checks/exclude_list.h"

#include <fcntl.h>
#include <pcre.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/expr/engine.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/storage/paths.h"
#include "runtime/storage/rebind.h"

namespace {

int32_t g_exclude_opt = 1;
void* g_exclude;  // heap copy of the file, or null
size_t g_exclude_size;
int64_t g_exclude_sec, g_exclude_nsec;
char g_exclude_root[4096] = "/";
size_t g_exclude_root_len = 1;

}  // namespace

extern "C" int ovra_compare_timespec_queue(int64_t a_sec, int64_t a_nsec, int64_t b_sec, int64_t b_nsec) {
  if (a_sec != b_sec) return a_sec > b_sec ? 1 : -1;
  if (a_nsec != b_nsec) return a_nsec > b_nsec ? 1 : -1;
  return 0;
}

extern "C" void ovra_set_exclude_list_opt(int32_t value) { g_exclude_opt = value; }
extern "C" int32_t ovra_get_exclude_list_opt(void) { return g_exclude_opt; }

extern "C" void ovra_load_exclude_list(const char* root) {
  if (root == nullptr) root = "/";
  g_exclude_root_len = strnlen(root, sizeof g_exclude_root - 1);
  std::memcpy(g_exclude_root, root, g_exclude_root_len);
  g_exclude_root[g_exclude_root_len] = '\0';

  struct stat st;
  if (::stat(opts_path::exclude_list(), &st) != 0 || st.st_size <= 0) return;
  if (ovra_compare_timespec_queue(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, g_exclude_sec, g_exclude_nsec) <= 0) {
    return;
  }
  // A newer file is tried once (its time is recorded even when it is
  // refused); the content in force stays until a newer file is sound, so a
  // damaged update never drops the list that served.
  g_exclude_sec = st.st_mtim.tv_sec;
  g_exclude_nsec = st.st_mtim.tv_nsec;
  const int fd = ::open(opts_path::exclude_list(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat now;
  // The size is taken again from the open file; a file that grows meanwhile
  // is read up to the size allocated, one that shrinks is refused.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_size <= 0) {
    ::close(fd);
    return;
  }
  const size_t size = static_cast<size_t>(now.st_size);
  void* block = std::calloc(1, size);
  size_t got = 0;
  while (block != nullptr && got < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(block) + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The content must be one compiled expression in host byte order, as large
  // as PCRE says, bound to the built-in tables: anything else is no content.
  constexpr size_t kMinBlock = 64;
  size_t code_size = 0;
  if (block == nullptr || got != size || size < kMinBlock ||
      pcre_fullinfo(static_cast<const pcre*>(block), nullptr, PCRE_INFO_SIZE, &code_size) != 0 ||
      code_size > size || !expression_is_bound(block)) {
    std::free(block);
    return;
  }
  ovra_free_exclude_list();
  g_exclude = block;
  g_exclude_size = code_size;
}

extern "C" void ovra_free_exclude_list(void) {
  // A later block may be allocated at the same address.
  if (g_exclude != nullptr) ovra_internal::expr_memo_reset();
  std::free(g_exclude);
  g_exclude = nullptr;
  g_exclude_size = 0;
}

namespace checks {

const void* exclude_list_code() { return g_exclude_opt != 0 ? g_exclude : nullptr; }

int exclude_list_hit(const char* path, size_t length) {
  const void* code = exclude_list_code();
  if (code == nullptr) return -1;
  ovra_internal::StoredExpression e;
  e.code = code;
  e.code_size = g_exclude_size;
  // An exclusion excuses: only a real hit counts, never a limit.
  return ovra_internal::match_stored(e, path, length, PCRE_NO_START_OPTIMIZE) ==
                 ovra_internal::ExprVerdict::kHit
             ? 1
             : 0;
}

}  // namespace checks
