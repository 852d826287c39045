// Opening an installed file the way every reader of the options directory
// must: without blocking (a FIFO in a file's place would otherwise stop the
// load until someone writes to it) and only when it is a regular file. The
// answer names what is wrong in the OVRA_LOAD_ terms that a host shows.
#pragma once

#include <cstddef>
#include <cstdint>

struct stat;

#include "runtime/include/ovra_ext.h"

namespace ovra_internal {

// Opens `path` read-only, non-blocking and close-on-exec. Returns the
// descriptor (a regular file; *size its size), or -1 with *why an OVRA_LOAD_
// reason: not found, not a regular file (also a directory, a FIFO, a device,
// a symbolic-link loop), unreadable. An empty file is opened (the caller
// decides whether empty is allowed).
int open_regular(const char* path, int32_t* why, uint64_t* size);

// Opens `path` as open_regular() does, for a file that is to be mapped
// whole: refused (-1) also when it is empty or larger than an address space
// holds. Returns the descriptor with *st its status.
int open_mappable(const char* path, struct stat* st);

// The reason `path` cannot be read as a non-empty regular file, or
// OVRA_LOAD_OK. Opens and closes the file.
int32_t probe_regular(const char* path);

// What the last failed load could not use: an OVRA_LOAD_ reason and the file.
struct LoadFailure {
  int32_t reason = OVRA_LOAD_OK;
  char file[OVRA_DB_PATH_SIZE] = "";

  void set(int32_t r, const char* path);
  bool failed() const { return reason != OVRA_LOAD_OK; }
};

}  // namespace ovra_internal
