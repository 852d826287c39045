// Reader of the "fp_rules" section of "rules.yaml": false-positive rules, each
// a file name, a regular expression recognising legitimate text in that file,
// sample texts and a numeric id.
//
// Build mode fills the image's FpIndex (pattern records grouped by file name,
// in the region). Check mode compares a restored FpIndex with the file and runs
// the samples; it allocates nothing in the region. Both modes append what they
// read to a process-wide heap list of FpEntry, through which detector rules
// resolve their "check_fp_list" ids (make_detectors). That list only grows:
// a second reading appends the same entries again, and lookups always take the
// first entry with an id, so every build sees the same texts.
#pragma once

#include <cstdint>

#include "allocator/region.h"
#include "layout/rule.h"

// One "fp_rule" of the rules file, in file order. Heap only, never stored;
// texts are null until their key is read.
struct FpEntry {
  char* filename;
  int32_t fp_id;
  char* detection;
  FpEntry* next;
};

inline constexpr int kFpBuild = 0;
inline constexpr int kFpCheck = 1;

// Returns the number of "fp_rule" keys that start a rule. Dies with
// [0086]/[0087] when the file cannot be read.
int32_t make_fp_list_count(const char* path);
// Sets index->count to make_fp_list_count(path), makes `keys` a region set of
// that capacity and `lists` a region array of that many null heads ([0091]),
// and inserts every distinct "filename" value into `keys`.
void make_fp_list_prepare_keys(const char* path, FpIndex* index, Region* region);
// mode kFpBuild: prepares `index` and fills its lists in `region`.
// mode kFpCheck: `index` is a restored image's fp_index; every detection must
// be found under its file name and every sample must (check_right) or must not
// (check_wrong) match, anchored at the start. Returns 0; every failure dies
// with its numbered message.
int make_fp_list(const char* path, FpIndex* index, Region* region, int mode);

// First entry of the process-wide list, or null while it is empty.
const FpEntry* fp_entry_list();
// Returns the first entry with `fp_id`, or null.
const FpEntry* find_fp_entry(int32_t fp_id);
// Empties the process-wide list. The build never calls it (the list must
// outlive every build of one command); it is for tests and long-lived callers
// that read unrelated rule sets.
void free_fp_entry_list();
