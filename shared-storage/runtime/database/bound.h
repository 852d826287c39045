// The database bound to the loaded image (layout: bound_layout.h): opening it
// for the image that was just loaded, its checks, and the per-call selection
// of the rules the check chain evaluates.
//
// The file is mapped read-only and shared; what a worker keeps privately is
// one Hyperscan scratch, two bit sets of N bits (N the image's rule count)
// and a byte per function. Nothing of the file is followed before
// bound_validate() accepted its index: its CRC, every reference inside it and
// aligned, every text ending inside it, names sorted. A Hyperscan database is
// used only once its own CRC and Hyperscan's header checks passed, at the
// first call of its function; a refused one leaves that function to the walk
// over every candidate rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovra_internal {

// True when the file at `path` starts with the bound database's magic (a file
// that is not one, or cannot be read, is left to the seed format's loader).
bool is_bound_database(const char* path);

// Checks the file image [base, base + size) (64-byte aligned): its index, and
// with `databases` every Hyperscan database too (a worker checks each one at
// its first use instead). Returns OVRA_DB_OK or the OVRA_DB_ status of the
// first fault.
int32_t bound_validate(const unsigned char* base, size_t size, bool databases);

// Maps and checks the bound database at `db_path` for the loaded image, whose
// ".rules" file is `image_path` and whose signature is `signature`, releasing
// one opened before. Returns OVRA_DB_BOUND, or the status that says why it is
// not used (nothing is open then).
int32_t bound_open_for_image(const char* db_path, const char* image_path, int64_t signature);

// Unmaps it. Harmless when none is open.
void bound_close();

// The rules of one call whose detection can hit the subject, by ordinal (the
// position in the image's group walk): `run` holds the bit of each rule to
// evaluate (a possible hit, or a rule evaluated always), `exact` the bit of
// each rule whose detection is known to hit; both hold `bits` bits and stay
// valid until the next call or bound_close().
struct BoundSelection {
  const uint64_t* run;
  const uint64_t* exact;
  uint32_t bits;
};
// Fills *out for a call of function_name (one scan of the subject). Returns
// false when it cannot tell: nothing open, a subject longer than a scan
// takes, the function's database refused at its first use, a failed scan.
bool bound_select(const char* function_name, const char* subject, uint64_t length, BoundSelection* out);

// True while a bound database is in use.
bool bound_in_use();

}  // namespace ovra_internal
