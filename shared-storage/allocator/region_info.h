// Region information and sizing: the numbered pointers table through which a
// stored image is entered (entry 0 is the root of every image), size queries,
// the sizing arena in which a build is measured, and chunk walking/printing.
#pragma once

#include <cstdint>

#include "allocator/region.h"

// ---- guarded operations (message "<name> was used without init of array\n") ----

// Returns 0 when the table was made or already exists (the first size stays),
// 1 when it does not fit.
int brp_make_pointers_table(Region* region, uint64_t n);
// Returns entry i, or null when there is no table or i >= pointers_count.
void* brp_get_pointer_with_number(Region* region, uint64_t i);
// Stores `address` in entry i; an index outside the table is ignored. Returns 0.
int brp_set_pointer_to_number(Region* region, uint64_t i, void* address);
// region_size, or 0 (without a message) for an uninitialised buffer.
uint64_t brp_get_region_size(const Region* region);
unsigned char* brp_get_next_elem(Region* region);
uint64_t brp_get_free(Region* region);
uint64_t brp_get_inuse(Region* region);
// Walk step: null starts at the first chunk. Returns the payload of the next
// chunk and sets *chunk_out to its chunk; null with *chunk_out == (void*)1 when
// the walk cannot go on. A full walk ends when *chunk_out is the first chunk again.
void* brp_get_next_region_info(Region* region, void* p, unsigned char** chunk_out);
// Writes the chunk status letters in walk order, NUL-terminated (len >= 2).
void brp_return_allocation_picture(Region* region, char* buffer, uint64_t len);
void brp_return_allocation_stdout(Region* region);

// ---- unchecked forms ----

int brp_make_pointers_table_1(Region* region, uint64_t n);
void* brp_get_pointer_with_number_1(Region* region, uint64_t i);
int brp_set_pointer_to_number_1(Region* region, uint64_t i, void* address);
uint64_t brp_get_region_size_1(const Region* region);
unsigned char* brp_get_next_elem_1(Region* region);
uint64_t brp_get_free_1(Region* region);
uint64_t brp_get_inuse_1(Region* region);
void* brp_get_next_region_info_1(Region* region, void* p, unsigned char** chunk_out);
void* brp_get_next_region_info_internal(Region* region, void* p, unsigned char** chunk_out,
                                        bool take_lock);
void brp_return_allocation_picture_1(Region* region, char* buffer, uint64_t len);
void brp_return_allocation_stdout_1(Region* region);

// ---- unguarded ----

// requested_bytes + request_count * 11 + 67: the size of a region that serves
// the same requests end to end with no reuse, plus one spare chunk header.
uint64_t brp_summary_allocation_size(const Region* region);
// A new initialised region in a zero-filled heap block (release with free()).
// Ends the process with [0177]/[0178] when it cannot be made.
Region* ovra_sizing_arena_new(size_t size);
