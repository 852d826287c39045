// Matching of a hooked call against a rule set of the mapped database: the
// Hyperscan scans that set bits of a working bit set, the PCRE confirmation of
// the hits that need it, the prechecks and heuristics named by the rule set's
// flags, suppression, and the first rule whose required bits are all set.
//
// The working bit set is a stack array of W words (W <= 64). A confirmation
// entry runs its expression at most once per scan of one input, whatever
// number of hits Hyperscan reports for it; its verdict is remembered in the
// scan context. The one scratch of the process serves every scan; a scan that
// starts while another one holds it (a nested scan) works on a clone.
#pragma once

#include <hs/hs.h>

#include <cstddef>
#include <cstdint>

#include "layout/database.h"
#include "runtime/include/ovra_ext.h"

namespace db_match {

// Scan context handed to every match handler.
struct ScanContext {
  uint64_t* bits;       // the working bit set, W words
  uint32_t words;
  const char* data;     // the scanned input
  uint32_t length;
  uint64_t* tried;      // confirmation entries run during this scan
  uint64_t* confirmed;  // ... and which of them matched
};

// Scans data[0, length) with the database at offset `db`, calling `handler`
// with a context over `bits`. Returns 0 after a complete scan, the negative
// Hyperscan status otherwise (-1 also for a none reference or no scratch).
int match_scan(uint64_t db, const char* data, uint32_t length, match_event_handler handler, uint64_t* bits);

// The four handlers; `ctx` is a ScanContext.
int match_set_index(unsigned int id, unsigned long long from, unsigned long long to, unsigned int flags, void* ctx);
int match_set_index_exclude_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                      unsigned int flags, void* ctx);
int match_set_index_exclude_list_script(unsigned int id, unsigned long long from, unsigned long long to,
                                        unsigned int flags, void* ctx);
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long from, unsigned long long to,
                                          unsigned int flags, void* ctx);

// The confirmation entry of index `i`, or null past the table.
const db_layout::DbConfirm* database_pcre(uint32_t i);

// A missing group is disabled. Enabled when group_id names it, else when its
// enabled flag is set and app_id is 0 or the group's.
int is_group_enabled(const db_layout::DbGroup* group, int32_t app_id, int32_t group_id);

// Called with each rule that fires, in the rule set's order; returns true to
// end the walk at that rule.
using FiredVisitor = bool (*)(void* context, const db_layout::DbRule* rule);

// The first rule of `set` that fires for the current call, or null; with no
// rule, word 0 of the working bit set goes to *out_word (when given).
// With a visitor, every rule that fires goes to it until it ends the walk:
// the result is the rule it ended at, and when it never did, null with word 0
// through out_word.
// REQUIRES: `set` is a rule set of the mapped database (db_checked_set()).
const db_layout::DbRule* match_rules(const db_layout::DbRuleSet* set, const char* subject, uint64_t length,
                                     int min_level, int group_id, uint64_t* out_word,
                                     FiredVisitor visit = nullptr, void* context = nullptr);

// Fills `result` from a fired rule as the check chain fills it from a matched
// rule (block mode from its action, its id and the exclusion bit it needs).
void fill_from_db_rule(CheckResult* result, const db_layout::DbRule* rule);

// True when the rule needs bits that only the call's arguments set: its call
// is then marked in the call trail.
bool needs_arguments(const db_layout::DbRule* rule);

}  // namespace db_match
