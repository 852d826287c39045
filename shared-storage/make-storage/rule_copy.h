// Copy and release of rule records. A heap `Rule` (layout/rule.h) built by a
// reader is copied into a region as an image record, or released.
//
// Ownership: a heap rule owns its texts, compiled blocks, function map,
// danger-file set and false-positive records; free_rule() releases all of
// them. A region rule lives as long as its region and is never freed alone.
#pragma once

#include "allocator/region.h"
#include "containers/rev_set.h"
#include "layout/rule.h"

// Modes of copy_rule().
inline constexpr int kCopyDetectorRule = 0;
inline constexpr int kCopyFpRecord = 1;

// Returns a zero-filled region copy of the heap rule `source` with everything
// it owns duplicated into `region` (mode kCopyFpRecord stops before `fp`), or
// null when an allocation failed. The copy's `next` is null. Dies with [0007]
// or [0008] when the fp lists cannot be copied.
Rule* copy_rule(Region* region, const Rule* source, int mode);
// Copies `src` into `dst` with its text and blocks duplicated into `region`.
// Returns `dst`, or null when a duplication failed.
RuleRe* copy_rule_re(Region* region, RuleRe* dst, const RuleRe* src);

// Releases a heap rule and everything it owns; null does nothing. Does not
// follow `next`.
void free_rule(Rule* rule);
// Releases the text and blocks of a heap RuleRe and zeroes it.
void free_rule_re(RuleRe* re);

// Releases a heap set (its items, when it has any) and zeroes it.
void release_heap_set(RevOrderedSet* set);
// Releases a heap false-positive index: every record of every list, the list
// array and the key set; zeroes it.
void release_heap_fp(FpIndex* fp);
