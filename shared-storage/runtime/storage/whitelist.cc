// Rules whitelist file reader, YAML printer and exemption test. The file is
// read whole into one process-wide buffer and used in place: the map values
// and the default entry are references into that buffer, so reading another
// file (or releasing a heap buffer) invalidates them; both paths forget the
// default entry and the current script's entry before the bytes change.
#include "runtime/storage/whitelist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/storage/file_probe.h"

static_assert(std::endian::native == std::endian::little,
              "whitelist ids are read in host order; only little-endian hosts are supported");
static_assert(kWlStaticBufferSize == OVRA_WL_STATIC_BUFFER_SIZE);
static_assert(sizeof(StrMap) == OVRA_STRMAP_SIZE);
static_assert(sizeof(OvraStrMapStorage) == sizeof(StrMap));
static_assert(alignof(OvraStrMapStorage) >= alignof(StrMap));
static_assert(alignof(OvraStrMapStorage) == 8);

namespace {

alignas(16) unsigned char g_static_buffer[kWlStaticBufferSize];
unsigned char* g_buffer = g_static_buffer;
uint32_t g_capacity = kWlStaticBufferSize;
int32_t g_api_version = 3;
const unsigned char* g_default_entry;
const unsigned char* g_cur_entry;  // the current script's entry
StrMap* g_root_map;

uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

bool any_nonzero(const unsigned char* ids, size_t count) {
  for (size_t i = 0; i < 4 * count; ++i) {
    if (ids[i] != 0) return true;
  }
  return false;
}

void sort_ids(unsigned char* ids, size_t count) { qsort(ids, count, 4, ovra_wl_item_comp); }

void store_entry(StrMap* map, const char* key, const unsigned char* entry) {
  if (map != nullptr) map_set_(map, key, &entry, sizeof entry);
}

// Entries point into the buffer: forget them before its bytes change.
void forget_entries() {
  g_default_entry = nullptr;
  g_cur_entry = nullptr;
}

}  // namespace

// ---- internal interface ----------------------------------------------------------

int32_t wl_api_version() { return g_api_version; }
const unsigned char* wl_default_entry() { return g_default_entry; }
const unsigned char* wl_buffer() { return g_buffer; }
uint32_t wl_buffer_capacity() { return g_capacity; }
void wl_publish_root_map(StrMap* map) { g_root_map = map; }
StrMap* wl_root_map() { return g_root_map; }
const unsigned char* cur_wl_entry() { return g_cur_entry; }

const unsigned char* wl_lookup(const StrMap* map, const char* script) {
  if (map == nullptr || script == nullptr) return nullptr;
  // The values are 8-byte references into the file buffer.
  const void* value = map_get_(const_cast<StrMap*>(map), script);
  if (value == nullptr) return nullptr;
  const unsigned char* entry;
  memcpy(&entry, value, sizeof entry);
  return entry;
}

void wl_select_script_entry(const StrMap* map, const char* script) {
  g_cur_entry = wl_lookup(map != nullptr ? map : g_root_map, script);
}

bool wl_entry_lists(const unsigned char* entry, int32_t version, uint32_t rule_id,
                    bool whole_script) {
  if (entry == nullptr) return false;
  const unsigned char* ids;
  size_t count;
  if (version == 3) {
    ids = entry;
    count = kWlV3IdCount;
  } else if (version == 4) {
    count = entry[0];
    if (count == 0) return false;
    ids = entry + 1;
  } else {
    return false;
  }
  if (whole_script && load_u32(ids) == 0) return true;
  return bsearch(&rule_id, ids, count, 4, ovra_wl_item_comp) != nullptr;
}

bool wl_rule_whitelisted(uint32_t rule_id) {
  return wl_entry_lists(cur_wl_entry(), g_api_version, rule_id, true) ||
         wl_entry_lists(g_default_entry, g_api_version, rule_id, false);
}

// ---- public interface ------------------------------------------------------------

extern "C" int ovra_wl_item_comp(const void* a, const void* b) {
  const uint32_t x = load_u32(static_cast<const unsigned char*>(a));
  const uint32_t y = load_u32(static_cast<const unsigned char*>(b));
  if (x < y) return 1;
  if (x > y) return -1;
  return 0;
}

extern "C" void ovra_dump_rules(int fd, int empty, const char* key, const void* ids, int count,
                                int print_zeros) {
  if (fd < 0) return;
  if (empty) {
    dprintf(fd, "\"%s\": []\n", key);
    return;
  }
  dprintf(fd, "\"%s\":\n", key);
  if (reinterpret_cast<uintptr_t>(ids) % 4 == 0) {
    dprintf(fd, "# rules padding ok [%p]\n", ids);
  } else {
    dprintf(fd, "# rules bad padding warning [%p]\n", ids);
  }
  const auto* p = static_cast<const unsigned char*>(ids);
  for (int i = 0; i < count; ++i) {
    const uint32_t id = load_u32(p + 4 * static_cast<size_t>(i));
    if (id != 0 || print_zeros) dprintf(fd, "- %u\n", id);
  }
}

extern "C" void ovra_parse_whitelist_data_ver3(unsigned char* data, uint32_t size, StrMap* map,
                                               int fd) {
  if (data == nullptr || size < 4 || (size - 4) % kWlV3RecordSize != 0) return;
  for (size_t off = 4; off + kWlV3RecordSize <= size; off += kWlV3RecordSize) {
    unsigned char* rec = data + off;
    const char* key = reinterpret_cast<const char*>(rec + kWlV3KeyOffset);
    unsigned char* ids = rec + kWlV3IdsOffset;
    if (memchr(key, 0, kWlV3KeySize) == nullptr) continue;  // malformed key: skipped
    const bool all_zero = !any_nonzero(ids, kWlV3IdCount);
    ovra_dump_rules(fd, all_zero, key, ids, kWlV3IdCount, 0);
    if (key[0] == '\0' && g_default_entry == nullptr && !all_zero) {
      g_default_entry = ids;
      sort_ids(ids, kWlV3IdCount);
    } else {
      if (!all_zero) sort_ids(ids, kWlV3IdCount);
      store_entry(map, key, ids);
    }
  }
}

extern "C" void ovra_parse_whitelist_data_ver4(unsigned char* data, uint32_t size, StrMap* map,
                                               int fd) {
  if (data == nullptr || size < 4) return;
  // Offsets, not pointers: a length field may point far past the end.
  size_t pos = 4;
  for (;;) {
    const size_t key_pos = pos + 2;
    if (key_pos >= size) return;
    uint16_t key_len;
    memcpy(&key_len, data + pos, sizeof key_len);
    const size_t count_pos = key_pos + key_len;
    if (count_pos >= size) return;
    const size_t ids_pos = count_pos + 1;
    if (ids_pos >= size) return;  // so a last record with count 0 is not taken
    const size_t count = data[count_pos];
    const size_t next = ids_pos + 4 * count;
    if (next > size) return;

    const char* key = reinterpret_cast<const char*>(data + key_pos);
    if (memchr(key, 0, key_len) != nullptr) {  // else malformed key: skipped
      unsigned char* ids = data + ids_pos;
      const unsigned char* entry = data + count_pos;
      ovra_dump_rules(fd, count == 0, key, ids, static_cast<int>(count), 1);
      const bool nonzero = any_nonzero(ids, count);
      if (key[0] == '\0' && g_default_entry == nullptr && nonzero) {
        g_default_entry = entry;
        sort_ids(ids, count);
      } else {
        if (nonzero) sort_ids(ids, count);
        store_entry(map, key, entry);
      }
    }
    if (next == size) return;
    pos = next;
  }
}

extern "C" void ovra_read_whitelist_from_file2(StrMap* map, const char* path, int fd) {
  if (path == nullptr) return;
  // Opened without blocking and only when regular: a FIFO in the file's place
  // would otherwise stop the load.
  int32_t why;
  uint64_t regular_size;
  const int file_fd = ovra_internal::open_regular(path, &why, &regular_size);
  if (file_fd < 0) return;
  FILE* f = fdopen(file_fd, "rb");
  if (f == nullptr) {
    close(file_fd);
    return;
  }
  if (fd >= 0) dprintf(fd, "---\n");
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    fclose(f);
    return;
  }
  forget_entries();
  const uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  bool usable = true;
  if (file_size >= g_capacity) {
    if (g_buffer != g_static_buffer) free(g_buffer);
    g_buffer = g_static_buffer;
    g_capacity = kWlStaticBufferSize;
    // The parsers take 32-bit sizes; a larger file is treated like a failed
    // allocation.
    void* heap = file_size <= UINT32_MAX ? malloc(file_size) : nullptr;
    if (heap != nullptr) {
      g_buffer = static_cast<unsigned char*>(heap);
      g_capacity = static_cast<uint32_t>(file_size);
    } else {
      usable = false;
    }
  }
  const size_t n = usable ? fread(g_buffer, 1, file_size, f) : 0;
  if (n > 0) {
    // A file of fewer than 4 bytes has the missing header bytes taken as 0.
    uint32_t version = 0;
    memcpy(&version, g_buffer, n < 4 ? n : 4);
    g_api_version = static_cast<int32_t>(version);
    if (fd >= 0) dprintf(fd, "# API_VER: %u\n", version);
    if (version == 3) {
      ovra_parse_whitelist_data_ver3(g_buffer, static_cast<uint32_t>(n), map, fd);
    } else if (version == 4) {
      ovra_parse_whitelist_data_ver4(g_buffer, static_cast<uint32_t>(n), map, fd);
    }
  }
  if (fd >= 0) dprintf(fd, "...\n");
  fclose(f);
}

extern "C" void ovra_read_whitelist_from_file(StrMap* map, const char* path) {
  ovra_read_whitelist_from_file2(map, path, -1);
}

extern "C" void ovra_free_rules_whitelist(StrMap* map) {
  if (map == nullptr) return;
  // The entries are forgotten even for an empty map: a file with only a
  // default list leaves the map empty but the default entry set.
  forget_entries();
  if (map == g_root_map) g_root_map = nullptr;
  static const StrMap kEmpty{};
  if (memcmp(map, &kEmpty, sizeof kEmpty) == 0) return;
  // The values are references into the file buffer, not owned: releasing the
  // nodes and the bucket array is the whole release.
  map_deinit_(map);
  memset(map, 0, sizeof *map);
}

extern "C" StrMap* ovra_strmap_init(OvraStrMapStorage* storage) {
  if (storage == nullptr) return nullptr;
  return new (storage) StrMap{};
}

extern "C" const unsigned char* ovra_whitelist_lookup(StrMap* whitelist, const char* script) {
  return wl_lookup(whitelist, script);
}

extern "C" const unsigned char* ovra_get_cur_wl_entry(void) { return g_cur_entry; }

extern "C" const unsigned char* ovra_get_default_wl_entry(void) { return g_default_entry; }

extern "C" int32_t ovra_wl_api_version(void) { return g_api_version; }

extern "C" int ovra_wl_entry_lists(const unsigned char* entry, uint32_t rule_id, int whole_script) {
  return wl_entry_lists(entry, g_api_version, rule_id, whole_script != 0) ? 1 : 0;
}

extern "C" int ovra_rule_whitelisted(uint32_t rule_id) { return wl_rule_whitelisted(rule_id) ? 1 : 0; }

extern "C" void ovra_free_wl_buffer(void) {
  if (g_buffer != g_static_buffer) {
    forget_entries();
    free(g_buffer);
  }
  g_buffer = g_static_buffer;
  g_capacity = kWlStaticBufferSize;
}
