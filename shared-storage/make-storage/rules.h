// Reader of the "rules" section of "rules.yaml": every detector rule becomes a
// heap `Rule` (layout/rule.h), which is then either copied into a region as the
// rules list of an image or handed out per host script for the per-script rule
// files. The rules it hands out are copied and released with
// make-storage/rule_copy.h; the expressions they hold are compiled and run by
// make-storage/stored_expr.h.
#pragma once

#include <cstddef>
#include <string>

#include "allocator/region.h"
#include "containers/strmap.h"
#include "layout/rule.h"
#include "make-storage/rule_copy.h"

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
