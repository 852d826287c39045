// Readers of the plain line lists that sit next to "rules.yaml": black URLs,
// function-parameter patterns, remote-code-execution patterns, excluded files
// and the per-group suspicious-file lists.
//
// Every reader treats a missing or unopenable file as an empty list and
// returns at once, leaving its slot empty. Lines are read through a 4096-byte
// buffer, so a line longer than 4095 bytes arrives as several lines.
//
// Everything stored goes into the region given; for the same files every
// reader makes the same region requests in the same order with the same sizes
// and the same contents (the image writer compares two builds).
//
// The suspicious-file list is a process-wide heap list used while building
// one set: free_susp_list(), add_susp_file_to_list() once or more, then
// read_rev_ordered_set_from_list(), then free_susp_list() again. It keeps only
// the shortest suffixes: it never holds two entries of which one ends with the
// other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "allocator/region.h"
#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/lists.h"

// "black_urls_list": every non-blank line, trimmed, becomes a key of `map`
// with the signed 32-bit value 1. Dies with [0001] when a key cannot be stored.
void read_file_from_map(const char* path, StrMap* map, Region* region);

// "params_pattern_list": sets byte 2 of the hook code of every function named
// on a line to '0' plus the bits of the list names on that line. Functions
// that are not keys of `hooked_funcs` are ignored; a later line replaces the
// flags of an earlier one. Allocates nothing.
void read_file_params_from_map(const char* path, StrMap* hooked_funcs, Region* region);

// One parsed line of "params_pattern_list". `name` points into the line and is
// not NUL-terminated.
struct ParamsLine {
  const char* name;
  size_t name_len;
  int flags;  // kList* bits of the recognised items, 0 when none
};
// Parses one line (at most `len` bytes, stopping at a NUL) exactly as
// read_file_params_from_map does. Returns false when the line has no ':' or
// space after its leading spaces, i.e. no function name.
bool parse_params_line(const char* line, size_t len, ParamsLine* out);

// "rce_patterns_list": returns the first of the records, one per non-blank
// line in file order, each compiled with PCRE; null when the file is missing
// or empty, or when a record or its text could not be allocated (the list is
// then dropped as a whole).
RcePattern* read_file_from_storage(const char* path, Region* region);

// ---- suspicious-file list ----

// A node of the process-wide suspicious-file list (heap, never stored).
struct SuspNode {
  char* text;  // heap copy of the entry
  SuspNode* next;
  SuspNode* prev;
};

// Appends the entries of the file at `path` (comments cut at '#', trimmed,
// blank lines skipped) through the shortest-suffix filter: once the list is
// not empty, an entry without '.' is dropped, every entry that ends with the
// new one is removed, and the new one is dropped when an entry is a suffix of
// it. Dies with [0003]/[0004] when a node or its text cannot be allocated.
void add_susp_file_to_list(const char* path);
// Frees every node; the list is empty afterwards.
void free_susp_list();
// First node of the list in list order, or null when it is empty. Valid until
// the next change of the list.
const SuspNode* susp_list_head();

// Builds `set` from the current list: when the list is empty the set is left
// untouched; otherwise it is initialised with one slot per node, in `region`
// or on the heap when `region` is null, and every node text is inserted.
void read_rev_ordered_set_from_list(RevOrderedSet* set, Region* region);
// Empties the list, reads the file into it, builds `set` from it, empties the
// list again. A missing file leaves `set` untouched.
void read_rev_ordered_set_from_file(const char* path, RevOrderedSet* set, Region* region);

// Makes `dst` a copy of `src` with every stored (already reversed) text
// duplicated into `region`, or onto the heap when `region` is null; `dst` gets
// the capacity of `src`. An all-zero `src` leaves `dst` all zero. Returns 0,
// or -1 as soon as a copy fails (dst->count then counts the texts copied).
int copy_rev_ordered_set_from_list(RevOrderedSet* dst, const RevOrderedSet* src, Region* region);
