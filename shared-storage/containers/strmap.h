// StrMap: string-keyed hash map with fixed-size values copied into its nodes.
//
// Two flavours with one layout and one algorithm: the heap flavour (map_*)
// takes nodes and the bucket array from the standard heap; the region flavour
// (brp_map_*) takes them from a region given as the last argument, so that a
// map stored in an image survives being written and restored. All addresses in
// a region map (bucket array, chain links, each node's value address) point
// into that region.
//
// Header (embedded by value in stored records; native little-endian):
//   offset size field     meaning
//   0      8    buckets   array of nbuckets node addresses; null until first insert
//   8      4    nbuckets  0 or a power of two; the smallest one >= the most
//                         entries ever held (the map never shrinks)
//   12     4    nnodes    number of entries
//   16     8    ref       scratch: last value address obtained through this header
//   24     8    tmp       scratch: the value being stored
// An all-zero header is a valid empty map.
//
// Node (one allocation per entry):
//   0      4    hash      hash of the key, then 4 bytes of padding
//   8      8    value     address of the value bytes in this node
//   16     8    next      next node of the bucket chain, or null
//   24     ...  key       key with NUL, padded to a multiple of 8, then the value
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/region.h"

#pragma pack(push, 1)
struct MapNode {
  uint32_t hash;
  uint32_t pad;
  void* value;
  MapNode* next;
  // key text follows at offset 24
};

struct StrMap {
  MapNode** buckets;
  uint32_t nbuckets;
  uint32_t nnodes;
  void* ref;
  union {
    unsigned char bytes[8];
    int32_t i32;
    int64_t i64;
    void* ptr;
  } tmp;
};

struct StrMapIter {
  uint32_t bucketidx;
  MapNode* node;
};
#pragma pack(pop)

static_assert(sizeof(MapNode) == 24);
static_assert(offsetof(MapNode, value) == 8);
static_assert(offsetof(MapNode, next) == 16);
static_assert(sizeof(StrMap) == 32);
static_assert(offsetof(StrMap, nbuckets) == 8);
static_assert(offsetof(StrMap, nnodes) == 12);
static_assert(offsetof(StrMap, ref) == 16);
static_assert(offsetof(StrMap, tmp) == 24);

// Hash over at most the first 16 characters: h = h * 33 ^ (signed char) c,
// starting at 5381, in unsigned 32-bit arithmetic.
uint32_t map_hash(const char* key);

// ---- heap flavour ----
// Returns the address of the stored value, or null.
void* map_get_(StrMap* m, const char* key);
// Copies `size` bytes from `value`: over the stored value when the key is
// present (the node stays; keep one value size per map), else into a new node.
// Returns 0, or -1 when memory ran out or size < 0 (the map is unchanged).
int map_set_(StrMap* m, const char* key, const void* value, int32_t size);
// Adds 1 to the value read as a signed 32-bit integer, or inserts the key with
// the value 1 (growing as map_set_ does). Callers pass size 4. Returns 0, or -1
// when memory ran out.
int map_increment_int_(StrMap* m, const char* key, int32_t size);
// Unlinks and releases the entry when present; the bucket array keeps its size.
void map_remove_(StrMap* m, const char* key);
// Releases every node and the bucket array and zeroes the first 16 bytes, so a
// second call is harmless and the header is an empty map again.
void map_deinit_(StrMap* m);
StrMapIter map_iter_();
// Returns the key of the next entry, or null at the end (and on every call
// after it). Order: buckets ascending, each chain newest entry first. No
// insert or remove may happen during an iteration.
const char* map_next_(StrMap* m, StrMapIter* it);
// Returns the value of the iterator's current entry, or null before the first
// step and after the end.
void* map_value_(StrMapIter* it);

// ---- region flavour ----
void* brp_map_get_(StrMap* m, const char* key, Region* region);
int brp_map_set_(StrMap* m, const char* key, const void* value, int32_t size, Region* region);
int brp_map_increment_int_(StrMap* m, const char* key, int32_t size, Region* region);
void brp_map_remove_(StrMap* m, const char* key, Region* region);
// Releases the memory back to the region; the header fields stay as they were,
// so the header must be zeroed or dropped before the map is used again (a
// second call would release chunks that may already serve other data).
void brp_map_deinit_(StrMap* m, Region* region);
StrMapIter brp_map_iter_();
const char* brp_map_next_(StrMap* m, StrMapIter* it, Region* region);
void* brp_map_value_(StrMapIter* it, Region* region);
