// StrMap operations. One implementation serves both flavours: every step is
// written once against an allocation policy (standard heap, or a region), and
// the map_* and brp_map_* entry points only pick the policy.
//
// Region maps lie at unaligned addresses: the header and nodes are packed
// structs, and the bucket array and chain links are read and written as 8-byte
// slots with memcpy, never through a MapNode** dereference.
#include "containers/strmap.h"

#include <cstdlib>
#include <cstring>

namespace {

// ---- allocation policies ---------------------------------------------------

struct HeapPolicy {
  void* alloc(size_t n) const { return std::malloc(n); }
  // Like realloc: null on failure, `p` then stays valid.
  void* grow(void* p, size_t n) const { return std::realloc(p, n); }
  void release(void* p) const { std::free(p); }
};

struct RegionPolicy {
  Region* region;
  void* alloc(size_t n) const { return brp_malloc(region, n); }
  void* grow(void* p, size_t n) const { return brp_realloc(region, p, n); }
  void release(void* p) const { brp_free(region, p); }
};

// ---- links -----------------------------------------------------------------
// A link is the address of an 8-byte slot holding a node address: a bucket
// head or a node's `next` field.

constexpr size_t kLinkSize = sizeof(MapNode*);
// Doubling past this would wrap nbuckets to 0; such a growth is refused as
// out of memory instead.
constexpr uint32_t kMaxBuckets = 0x80000000u;

MapNode* load_link(const unsigned char* slot) {
  MapNode* node;
  std::memcpy(&node, slot, kLinkSize);
  return node;
}

void store_link(unsigned char* slot, MapNode* node) { std::memcpy(slot, &node, kLinkSize); }

unsigned char* bucket_slot(const StrMap* m, uint32_t idx) {
  return reinterpret_cast<unsigned char*>(m->buckets) + size_t{idx} * kLinkSize;
}

unsigned char* next_slot(MapNode* node) {
  return reinterpret_cast<unsigned char*>(node) + offsetof(MapNode, next);
}

char* node_key(MapNode* node) { return reinterpret_cast<char*>(node) + sizeof(MapNode); }

uint32_t map_bucketidx(const StrMap* m, uint32_t hash) { return hash & (m->nbuckets - 1); }

// Returns the link that holds the node of `key`, or null when absent.
unsigned char* map_getref(const StrMap* m, const char* key, uint32_t hash) {
  if (m->nbuckets == 0) return nullptr;
  unsigned char* link = bucket_slot(m, map_bucketidx(m, hash));
  for (MapNode* node = load_link(link); node != nullptr; node = load_link(link)) {
    if (node->hash == hash && std::strcmp(node_key(node), key) == 0) return link;
    link = next_slot(node);
  }
  return nullptr;
}

// Returns a node holding `key` and `size` value bytes copied from `value`
// (zero-filled when `value` is null), or null when memory ran out. The key
// padding and the word after `hash` are zeroed so that two identical builds of
// a region map are byte-identical.
template <class Alloc>
MapNode* map_newnode(const Alloc& a, const char* key, uint32_t hash, const void* value,
                     size_t size) {
  const size_t klen = std::strlen(key) + 1;
  const size_t kpadded = (klen + 7) & ~size_t{7};
  auto* mem = static_cast<unsigned char*>(a.alloc(sizeof(MapNode) + kpadded + size));
  if (mem == nullptr) return nullptr;
  unsigned char* val = mem + sizeof(MapNode) + kpadded;
  MapNode header{hash, 0, val, nullptr};
  std::memcpy(mem, &header, sizeof header);
  std::memcpy(mem + sizeof(MapNode), key, klen);
  std::memset(mem + sizeof(MapNode) + klen, 0, kpadded - klen);
  if (size > 0) {
    if (value != nullptr) {
      std::memcpy(val, value, size);
    } else {
      std::memset(val, 0, size);
    }
  }
  return reinterpret_cast<MapNode*>(mem);
}

// Links `node` in front of its bucket's chain. REQUIRES: nbuckets > 0.
void map_addnode(StrMap* m, MapNode* node) {
  unsigned char* head = bucket_slot(m, map_bucketidx(m, node->hash));
  node->next = load_link(head);
  store_link(head, node);
}

// Rebuilds the map with `n` buckets. Returns 0, or -1 when the bucket array
// could not be reallocated; the nodes are then linked again into the old array,
// which leaves every chain in its old order.
template <class Alloc>
int map_resize(const Alloc& a, StrMap* m, uint32_t n) {
  // Buckets from the last down, chains from the head, each pushed in front:
  // re-inserting from the front at the heads restores every chain's order.
  MapNode* list = nullptr;
  for (uint32_t i = m->nbuckets; i-- > 0;) {
    MapNode* node = load_link(bucket_slot(m, i));
    while (node != nullptr) {
      MapNode* next = node->next;
      node->next = list;
      list = node;
      node = next;
    }
  }
  int rc = -1;
  void* grown = a.grow(m->buckets, size_t{n} * kLinkSize);
  if (grown != nullptr) {
    m->buckets = static_cast<MapNode**>(grown);
    m->nbuckets = n;
    rc = 0;
  }
  if (m->buckets != nullptr) {
    std::memset(m->buckets, 0, size_t{m->nbuckets} * kLinkSize);
    while (list != nullptr) {
      MapNode* next = list->next;
      map_addnode(m, list);
      list = next;
    }
  }
  return rc;
}

// Adds a node whose key is known to be absent, growing the map first when the
// load factor would exceed 1. On failure the node is released and the map's
// entries are untouched.
template <class Alloc>
int map_insert_new(const Alloc& a, StrMap* m, MapNode* node) {
  if (m->nnodes >= m->nbuckets) {
    if (m->nbuckets >= kMaxBuckets ||
        map_resize(a, m, m->nbuckets == 0 ? 1 : m->nbuckets * 2) != 0) {
      a.release(node);
      return -1;
    }
  }
  map_addnode(m, node);
  m->nnodes++;
  return 0;
}

// ---- operations ------------------------------------------------------------

void* map_get_impl(const StrMap* m, const char* key) {
  unsigned char* link = map_getref(m, key, map_hash(key));
  return link == nullptr ? nullptr : load_link(link)->value;
}

template <class Alloc>
int map_set_impl(const Alloc& a, StrMap* m, const char* key, const void* value, int32_t size) {
  if (size < 0) return -1;
  const uint32_t hash = map_hash(key);
  if (unsigned char* link = map_getref(m, key, hash)) {
    if (size > 0) std::memmove(load_link(link)->value, value, static_cast<size_t>(size));
    return 0;
  }
  MapNode* node = map_newnode(a, key, hash, value, static_cast<size_t>(size));
  if (node == nullptr) return -1;
  return map_insert_new(a, m, node);
}

// The stored value is a little-endian signed 32-bit counter; a value size
// below 4 bytes limits the access to those bytes.
template <class Alloc>
int map_increment_impl(const Alloc& a, StrMap* m, const char* key, int32_t size) {
  if (size < 0) return -1;
  const size_t width = size < 4 ? static_cast<size_t>(size) : 4;
  const uint32_t hash = map_hash(key);
  if (unsigned char* link = map_getref(m, key, hash)) {
    void* value = load_link(link)->value;
    uint32_t counter = 0;
    std::memcpy(&counter, value, width);
    counter += 1;  // wraps like a two's-complement int32
    std::memcpy(value, &counter, width);
    return 0;
  }
  MapNode* node = map_newnode(a, key, hash, nullptr, static_cast<size_t>(size));
  if (node == nullptr) return -1;
  const int32_t one = 1;
  std::memcpy(node->value, &one, width);
  return map_insert_new(a, m, node);
}

template <class Alloc>
void map_remove_impl(const Alloc& a, StrMap* m, const char* key) {
  unsigned char* link = map_getref(m, key, map_hash(key));
  if (link == nullptr) return;
  MapNode* node = load_link(link);
  store_link(link, node->next);
  a.release(node);
  m->nnodes--;
}

template <class Alloc>
void map_release_all(const Alloc& a, StrMap* m) {
  if (m->buckets == nullptr) return;
  for (uint32_t i = m->nbuckets; i-- > 0;) {
    MapNode* node = load_link(bucket_slot(m, i));
    while (node != nullptr) {
      MapNode* next = node->next;
      a.release(node);
      node = next;
    }
  }
  a.release(m->buckets);
}

const char* map_next_impl(const StrMap* m, StrMapIter* it) {
  if (it->node != nullptr && it->node->next != nullptr) {
    it->node = it->node->next;
    return node_key(it->node);
  }
  for (;;) {
    const uint32_t idx = it->bucketidx + 1;  // 0xFFFFFFFF (fresh) wraps to 0
    if (idx >= m->nbuckets) {
      // Parked past the end, so that further calls keep answering null.
      it->bucketidx = m->nbuckets;
      it->node = nullptr;
      return nullptr;
    }
    it->bucketidx = idx;
    if (MapNode* head = load_link(bucket_slot(m, idx))) {
      it->node = head;
      return node_key(head);
    }
  }
}

void* map_value_impl(const StrMapIter* it) {
  return it->node == nullptr ? nullptr : it->node->value;
}

}  // namespace

uint32_t map_hash(const char* key) {
  uint32_t hash = 5381;
  for (int i = 0; i < 16 && key[i] != '\0'; i++) {
    const auto c = static_cast<int32_t>(static_cast<signed char>(key[i]));
    hash = (hash * 33) ^ static_cast<uint32_t>(c);
  }
  return hash;
}

// ---- heap flavour ------------------------------------------------------------

void* map_get_(StrMap* m, const char* key) { return map_get_impl(m, key); }

int map_set_(StrMap* m, const char* key, const void* value, int32_t size) {
  return map_set_impl(HeapPolicy{}, m, key, value, size);
}

int map_increment_int_(StrMap* m, const char* key, int32_t size) {
  return map_increment_impl(HeapPolicy{}, m, key, size);
}

void map_remove_(StrMap* m, const char* key) { map_remove_impl(HeapPolicy{}, m, key); }

void map_deinit_(StrMap* m) {
  map_release_all(HeapPolicy{}, m);
  m->buckets = nullptr;
  m->nbuckets = 0;
  m->nnodes = 0;
}

StrMapIter map_iter_() { return StrMapIter{0xFFFFFFFFu, nullptr}; }

const char* map_next_(StrMap* m, StrMapIter* it) { return map_next_impl(m, it); }

void* map_value_(StrMapIter* it) { return map_value_impl(it); }

// ---- region flavour ----------------------------------------------------------

void* brp_map_get_(StrMap* m, const char* key, Region* /*region*/) {
  return map_get_impl(m, key);
}

int brp_map_set_(StrMap* m, const char* key, const void* value, int32_t size, Region* region) {
  return map_set_impl(RegionPolicy{region}, m, key, value, size);
}

int brp_map_increment_int_(StrMap* m, const char* key, int32_t size, Region* region) {
  return map_increment_impl(RegionPolicy{region}, m, key, size);
}

void brp_map_remove_(StrMap* m, const char* key, Region* region) {
  map_remove_impl(RegionPolicy{region}, m, key);
}

void brp_map_deinit_(StrMap* m, Region* region) { map_release_all(RegionPolicy{region}, m); }

StrMapIter brp_map_iter_() { return map_iter_(); }

const char* brp_map_next_(StrMap* m, StrMapIter* it, Region* /*region*/) {
  return map_next_impl(m, it);
}

void* brp_map_value_(StrMapIter* it, Region* /*region*/) { return map_value_impl(it); }
