// Opening a source file of the tool ("rules.yaml" and the line lists beside
// it). A source is read to its end, so only a regular file of bounded size is
// taken: a link to /dev/zero or a FIFO would never end, a directory reads as
// nothing and would be reported as a text without sections, and a huge file
// would be held in memory whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Largest source file the tool reads: far above any real rule set.
inline constexpr uint64_t kMaxSourceBytes = uint64_t{256} << 20;

enum class SourceOpen { kOk, kMissing, kFailed, kNotRegular, kTooLarge };

// Opens `path` for reading without blocking on a FIFO or device. Returns the
// stream (close it with fclose) and kOk in *result, or null and the reason
// (for kFailed, errno tells why).
FILE* open_source(const char* path, SourceOpen* result);

// open_source(), ending the process with "[0220] %s is not a regular file\n",
// "[0221] %s is larger than %llu bytes\n" or, for a file that exists but
// cannot be opened, "[0225] Can't open %s (Errno:%d, %s)\n". Returns null only
// when the file is missing.
FILE* open_source_or_die(const char* path);

// Reads the rest of `file` into *out, at most kMaxSourceBytes bytes (a file
// that has grown past the bound since it was opened ends the process with
// [0221] for `path`). Returns false on a read error.
bool read_source(FILE* file, const char* path, std::string* out);
