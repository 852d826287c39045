// Reader of the "rules" section of "rules.yaml": every detector rule becomes a
// heap `Rule` (layout/rule.h), which is then either copied into a region as the
// rules list of an image or handed out per host script for the per-script rule
// files. Also the copy of a heap rule into a region and its release; the
// expressions rules hold are compiled and run by make-storage/stored_expr.h.
//
// Ownership: a heap rule owns its texts, compiled blocks, function map,
// danger-file set and false-positive records; free_rule() releases all of
// them. A region rule lives as long as its region and is never freed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "allocator/region.h"
#include "containers/strmap.h"
#include "layout/rule.h"

// Modes of copy_rule().
inline constexpr int kCopyDetectorRule = 0;
inline constexpr int kCopyFpRecord = 1;

// Reads the "rules" section of the rules file at `path`.
// - With a region: every rule is copied into it (copy_rule mode 0) in file
//   order and the first copy is returned (null when there are no rules); the
//   heap rules are freed.
// - With `rules_by_script` (a heap StrMap, value = 8-byte Rule* of the first
//   rule): a rule with a non-empty "script" value is moved in front of that
//   script's list, so each list holds its rules most recent first; the caller
//   owns those lists (copy_rule, then free_rule on each).
// Rules that are neither copied nor moved are freed. Without a region the
// result is null. REQUIRES: make_fp_list() ran before when a rule uses
// "check_fp_list". Dies with a numbered message on every failure.
Rule* make_detectors(const char* path, Region* region, StrMap* rules_by_script);

// "danger_files": the list file of the danger-file group `name`,
// "suspicious_files_list.<name>", cut to kDangerListPathBuffer - 1 bytes.
inline constexpr size_t kDangerListPathBuffer = 4096;
std::string danger_list_path(const std::string& name);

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
