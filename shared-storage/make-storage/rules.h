// Reader of the "rules" section of "rules.yaml": every detector rule becomes a
// heap `Rule` (layout/rule.h), which is then either copied into a region as the
// rules list of an image or handed out per host script for the per-script rule
// files. Also the tools every rule-like record needs: compiling an expression
// into stored blocks, running a stored expression on a sample, copying a heap
// rule into a region and releasing a heap rule.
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

// Returns a zero-filled region copy of the heap rule `source` with everything
// it owns duplicated into `region` (mode kCopyFpRecord stops before `fp`), or
// null when an allocation failed. The copy's `next` is null. Dies with [0007]
// or [0008] when the fp lists cannot be copied.
Rule* copy_rule(Region* region, const Rule* source, int mode);
// Copies `src` into `dst` with its text and blocks duplicated into `region`.
// Returns `dst`, or null when a duplication failed.
RuleRe* copy_rule_re(Region* region, RuleRe* dst, const RuleRe* src);

// Compiles `text` (pcre_compile and pcre_study, no options) and copies the
// compiled block and the study data into new heap blocks (release with
// free()). Returns 1, or -1 when compiling or studying failed; the outputs are
// null/0 unless set. *study stays null when PCRE has no study data. Bytes that
// PCRE leaves unwritten in its blocks (name-table padding) are zero, so the
// blocks are identical in every build.
int compile_pcre(const char* text, void** code, uint64_t* code_size, void** study,
                 uint64_t* study_size);

// Runs a stored expression on `sample` as the sample checks do: the blocks are
// copied to aligned scratch memory, brought to host byte order, and executed
// with start offset 0, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE and a vector of
// 30 integers, with a study-data extra record when `study` is set. Returns the
// pcre_exec result (>= 1 on a match), or a negative PCRE error when the blocks
// are missing or inconsistent with their sizes. Never touches the stored blocks.
int exec_stored_sample(const void* code, uint64_t code_size, const void* study, uint64_t study_size,
                       const char* sample);

// Releases a heap rule and everything it owns; null does nothing. Does not
// follow `next`.
void free_rule(Rule* rule);
// Releases the text and blocks of a heap RuleRe and zeroes it.
void free_rule_re(RuleRe* re);

// ---- value helpers shared by the YAML readers and their checks ----

// atoi-style leading-integer conversion: optional blanks and sign, then
// decimal digits; 0 when there are none. Out-of-range values wrap as glibc's
// atoi does, without undefined behaviour.
int32_t leading_int(const char* text);
// The tokens of a comma-separated list value: split at ',', each trimmed of
// white space (isspace); tokens that are empty after trimming are skipped.
std::vector<std::string> split_list_value(const char* value);
// The "target" bit set of a list value; unknown tokens add nothing.
uint32_t target_bits(const char* value);
// The action code of an "action" value: contains "LOG" -> 0, else "BLOCK" ->
// 1, else "KILL" -> 2, else 4.
int32_t action_code(const char* value);
