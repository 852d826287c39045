// Fuzz target of the rules whitelist readers. Each input is parsed as a
// version 3 and as a version 4 body (whatever its header says) from a heap
// copy of exactly its size, so any read past the end is caught, and then read
// as a whole file through the descriptor path with YAML output. Checked on
// every input: each stored entry and the default lie inside the input, their
// ids are sorted in descending order, and lookups stay inside the entry.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/strmap.h"
#include "runtime/include/ovra_ext.h"
#include "runtime/identity/settings.h"
#include "runtime/storage/whitelist.h"

namespace {

uint32_t get_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Checks one entry reference of a parse of [begin, end).
void check_entry(const unsigned char* e, int version, const unsigned char* begin,
                 const unsigned char* end) {
  if (e == nullptr) return;
  const unsigned char* ids = version == 3 ? e : e + 1;
  const size_t count = version == 3 ? 32 : e[0];
  if (e < begin || ids + 4 * count > end) abort();
  if (count > 0 && get_u32(ids) != 0) {
    for (size_t i = 1; i < count; ++i) {
      if (get_u32(ids + 4 * (i - 1)) < get_u32(ids + 4 * i)) abort();
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (!wl_entry_lists(e, version, get_u32(ids + 4 * i), false)) abort();
  }
}

void parse_as(int version, const uint8_t* data, size_t size, int out_fd) {
  std::vector<unsigned char> copy(data, data + size);
  unsigned char* begin = copy.data();
  StrMap map{};
  if (version == 3) {
    ovra_parse_whitelist_data_ver3(begin, static_cast<uint32_t>(size), &map, out_fd);
  } else {
    ovra_parse_whitelist_data_ver4(begin, static_cast<uint32_t>(size), &map, out_fd);
  }
  check_entry(wl_default_entry(), version, begin, begin + size);
  StrMapIter it = map_iter_();
  while (map_next_(&map, &it) != nullptr) {
    const unsigned char* e;
    memcpy(&e, map_value_(&it), sizeof e);
    check_entry(e, version, begin, begin + size);
  }
  ovra_free_rules_whitelist(&map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  parse_as(3, data, size, devnull);
  parse_as(4, data, size, devnull);

  const int fd = memfd_create("whitelist", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    StrMap map{};
    ovra_read_whitelist_from_file2(&map, path, devnull);
    StrMapIter it = map_iter_();
    while (const char* key = map_next_(&map, &it)) {
      ovra_set_cur_php_fname(key, &map, 1);
      wl_rule_whitelisted(1);
    }
    ovra_set_cur_php_fname(nullptr, nullptr, 0);
    ovra_free_rules_whitelist(&map);
    ovra_free_wl_buffer();
  }
  close(fd);
  return 0;
}
