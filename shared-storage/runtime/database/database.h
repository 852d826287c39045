// The loaded multi-pattern database: its selection, its checked read-only
// mapping, the one Hyperscan scratch of the process, and the queries that the
// matcher and the host use. The file layout is layout.h.
//
// Nothing from the file is followed before db_validate() has accepted the
// whole structure: every reference inside the file and aligned, every text
// and list ending inside it, W within 1..64, bit numbers below 64 x W, the
// confirmation table bounded, every compiled PCRE block usable as it lies and
// every Hyperscan database of this library version and usable on this CPU. A
// file that fails any of it is never mapped into use; the status says why.
//
// All state is per process and used by one thread at a time. Addresses handed
// out point into the mapping and stay valid until ovra_pd_database_deinit().
#pragma once

#include <hs/hs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "layout/database.h"
#include "runtime/include/ovra_ext.h"

// What db_validate() learned about an accepted file; everything the matcher
// needs to check a reference without reading the file again.
struct DbIndex {
  int32_t words = 0;
  uint32_t confirm_base = 0;
  uint32_t confirm_count = 0;
  std::vector<uint64_t> rule_sets;  // offsets of every rule set, sorted
  std::vector<uint64_t> databases;  // offsets of the database list, sorted
};

namespace ovra_internal {

// Checks the file image [base, base + size) as described above and fills
// `index`. Returns OVRA_DB_OK or the OVRA_DB_ status of the first fault.
// REQUIRES: base is 64-byte aligned (a mapping or an aligned copy). Hyperscan
// databases are checked with the library but no scratch is allocated here.
int32_t db_validate(const unsigned char* base, size_t size, DbIndex* index);

// The database file the loader would choose (the newer of the two installed
// ones, a tie to the signature directory's), or null when neither exists.
const char* db_chosen_path();

// Sets what ovra_pd_database_status() reports (the loading of a database
// bound to an image reports through it too).
void db_set_status(int32_t status);

}  // namespace ovra_internal

// ---- loading beside the mapping in use ----------------------------------------------

// A checked mapping not (yet) in use.
struct DbCandidate {
  const unsigned char* base = nullptr;
  size_t size = 0;
  int fd = -1;
  hs_scratch_t* scratch = nullptr;
  DbIndex index;
};

// Chooses the newer ".rules.v2" file (records it as the current database
// path), maps and checks it and allocates its scratch, leaving the mapping in
// use untouched. Returns OVRA_DB_OK with *out filled, else the OVRA_DB_ status
// with nothing kept.
int32_t db_prepare(DbCandidate* out);
// Gives a candidate back that was never installed.
void db_discard(DbCandidate* c);
// Releases the mapping in use, installs `c` when it holds one (else nothing
// is mapped), and records `status` for ovra_pd_database_status().
void db_install(DbCandidate* c, int32_t status);

// ---- the mapped database -------------------------------------------------------------

// The mapping (null when none), its size, its index.
const unsigned char* db_base();
size_t db_size();
const DbIndex* db_index();
const db_layout::DbHeader* db_header();

// Returns the rule set at `set` when it is one of the current file's rule sets,
// else null (a reference kept across a reload, or any other address).
const db_layout::DbRuleSet* db_checked_set(const void* set);

// The rule set that judges calls of the PHP function `name` (the file-open
// set or a function set with a letter, as ovra_pd_database_func_foreach()
// offers them for hooking), or null. Walks the sets: for a host without the
// reference from the enumeration.
const db_layout::DbRuleSet* db_rule_set_named(const char* name);

// The request-start rule set, or null when the database has none.
const db_layout::DbRuleSet* db_request_start_set();

// The confirmation entry of index `i`, or null when i is past the table.
const db_layout::DbConfirm* db_confirm_entry(uint32_t i);

// The process scratch for one scan, or null when nothing is mapped. While a
// scan holds it, a nested scan gets a clone of its own (so that Hyperscan never
// sees one scratch in two scans); db_release_scratch() hands either back.
hs_scratch_t* db_take_scratch();
void db_release_scratch(hs_scratch_t* scratch);

// ---- answers for the check chain ------------------------------------------------------
// This unit never calls the checks; the rule state (runtime/rules/) hands
// these to the check chain's hook points once per process.

// 1 while a database is mapped, else 0.
int db_mapped();
