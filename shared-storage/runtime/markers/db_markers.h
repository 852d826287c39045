// Internal side of the database write markers: the reader section that keeps a
// published MarkerSet alive while it is used, the built-in literal table, the
// no-follow file identity, and observers of the record reclamation for tests.
// The public ovra_db_markers_ and ovra_sql_ marker functions are in ovra.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/include/ovra.h"

// The eight built-in literals, in their fixed order.
extern const MarkerLiteral kMarkersBuiltinTable[8];
constexpr size_t kMarkersBuiltinCount = 8;
// The built-in exclude entry.
inline constexpr char kMarkersBuiltinColumn[] = "option_name";
inline constexpr char kMarkersBuiltinPrefix[] = "_transient_velkora_security_rules_";

// A reader section: while it lives, set() (the record published when the
// section began, or null) stays valid even if reloads replace it. Never blocks
// and never allocates. Keep it short: a section that outlives many reloads
// delays the release of every record replaced meanwhile.
class MarkersReader {
 public:
  MarkersReader();
  ~MarkersReader();
  MarkersReader(const MarkersReader&) = delete;
  MarkersReader& operator=(const MarkersReader&) = delete;
  const MarkerSet* set() const { return set_; }

 private:
  unsigned slot_;
  const MarkerSet* set_;
};

// Fills *id from a no-follow stat of path. Returns 0, or the errno value.
int markers_lstat(const char* path, MarkersFileId* id);

// Searches text with a finalized set (the kernel of ovra_sql_find_marker).
int markers_find_in_set(const MarkerSet* set, const char* text, size_t length, MarkerMatch* match);

// Records replaced by a publication and not yet released (for tests).
size_t markers_retired_count();
// Markers files opened by reloads since the process started (for tests).
size_t markers_file_reads();

// Caps the search kernel (for tests and comparisons): 0 scalar, 1 up to AVX2,
// 2 (the default) the best the processor offers. All kernels give the same
// answers.
void markers_cap_scan(int level);
