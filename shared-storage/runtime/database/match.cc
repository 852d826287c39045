// Database matching and the two database checks. Every reference followed
// here was checked by the loader (database.cc); the rule set a caller passes
// is checked against the current mapping before anything is read from it.
#include "runtime/database/match.h"

#include <pcre.h>

#include <cstring>

#include "runtime/checks/inputs.h"
#include "runtime/checks/verdict.h"
#include "runtime/database/database.h"
#include "runtime/expr/engine.h"

using namespace db_layout;

namespace db_match {

namespace {

// Most words of the per-scan memo of confirmation entries.
constexpr uint32_t kMemoWords = kMaxConfirm / 64;

// Copies the value out with memcpy, so p may have any alignment and its bytes need not have been
// written as a T. Reads from the mapping below rely on this.
template <typename T>
T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Turns an offset stored in the database into an address. It does no test of its own, so an offset
// that may be none has to be checked with is_none before the result is read.
const unsigned char* at(uint64_t off) { return db_base() + off; }

// The bit a (confirmed) match sets, or -1 when the match is ignored: an id
// below the confirmation base is the bit itself (ignored at or past 64 x W);
// an id at or above it names a confirmation entry whose expression must match
// at the very start of the input.
int64_t matched_bit(ScanContext* c, unsigned int id) {
  const DbIndex* index = db_index();
  if (id < index->confirm_base) return id < 64u * c->words ? static_cast<int64_t>(id) : -1;
  const uint32_t i = id - index->confirm_base;
  // Ids at or above the base are numbered from it: with a base of 1000, id 1070 is entry 70. An
  // entry that cannot be found counts as no match.
  const DbConfirm* entry = database_pcre(i);
  if (entry == nullptr) return -1;
  const uint64_t mask = 1ull << (i % 64);
  // The scanner can report the same id many times for one input, so each expression runs at most
  // once per scan. Entry 70 uses bit 6 of word 1 in both memo arrays. The tried bit is set before
  // the expression runs, so a failed attempt is remembered as well.
  if ((c->tried[i / 64] & mask) == 0) {
    c->tried[i / 64] |= mask;
    ovra_internal::StoredExpression e;
    // The compiled expression lies directly behind the entry header, and PCRE itself reports its
    // size from that code.
    e.code = reinterpret_cast<const unsigned char*>(entry) + sizeof(DbConfirm);
    size_t code_size = 0;
    pcre_fullinfo(static_cast<const pcre*>(e.code), nullptr, PCRE_INFO_SIZE, &code_size);
    e.code_size = code_size;
    const uint64_t study = load<uint64_t>(&entry->study);
    // Study data is optional. When present, its first four bytes hold its own size.
    if (!is_none(study)) {
      e.study = at(study);
      e.study_size = load<uint32_t>(at(study));
    }
    if (ovra_internal::verdict_hits(ovra_internal::match_stored(
            e, c->data, c->length, PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE))) {
      c->confirmed[i / 64] |= mask;
    }
  }
  // Repeated reports of an id end here with the remembered outcome, without running the expression
  // again.
  if ((c->confirmed[i / 64] & mask) == 0) return -1;
  return load<uint32_t>(&entry->bit);
}

}  // namespace

const DbConfirm* database_pcre(uint32_t i) { return db_confirm_entry(i); }

// Sets the bit for a match and returns 0, which tells the scanner to go on, so one scan can
// collect many bits.
int match_set_index(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  const int64_t bit = matched_bit(c, id);
  if (bit >= 0) c->bits[bit / 64] |= 1ull << (bit % 64);
  return 0;
}

// The first accepted match settles the question: the A bit goes on and the B bit goes off. The
// non-zero return stops the scan, so match_scan returns non-zero too and the argument loop in
// match_rules ends. An ignored match returns 0 and scanning continues.
int match_set_index_exclude_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                      void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  if (matched_bit(c, id) < 0) return 0;
  c->bits[0] = (c->bits[0] | kSetExcludeArgsA) & ~kSetExcludeArgsB;
  return -3;
}

// Works the other way round from the argument handlers: a match takes the bit away. Clearing it
// twice changes nothing, so the scan simply runs on.
int match_set_index_exclude_list_script(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                        void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  if (matched_bit(c, id) >= 0) c->bits[0] &= ~kSetExcludeScript;
  return 0;
}

// Sets its bit on the first accepted match and stops both the scan and, through match_scan's
// non-zero result, the loop over the arguments.
int match_set_index_domain_blak_list_args(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                                          void* ctx) {
  auto* c = static_cast<ScanContext*>(ctx);
  if (matched_bit(c, id) < 0) return 0;
  c->bits[0] |= kSetDomainArgs;
  return -3;
}

// Runs one database over one input and lets the handler update bits in place. Zero means the scan
// ran to its end; non-zero means either that it could not run or that the handler stopped it, and
// callers do not tell the two apart.
int match_scan(uint64_t db, const char* data, uint32_t length, match_event_handler handler, uint64_t* bits) {
  if (db_base() == nullptr || is_none(db)) return -1;
  hs_scratch_t* scratch = db_take_scratch();
  if (scratch == nullptr) return -1;
  uint64_t tried[kMemoWords];
  uint64_t confirmed[kMemoWords];
  // Rounds up to whole words, so 65 entries need 2. Only these words are cleared, since the arrays
  // are otherwise uninitialised. The memo must start empty for each scan because its outcomes hold
  // for one input only.
  const uint32_t memo = (db_index()->confirm_count + 63) / 64;
  std::memset(tried, 0, memo * sizeof(uint64_t));
  std::memset(confirmed, 0, memo * sizeof(uint64_t));
  ScanContext c{bits, static_cast<uint32_t>(db_index()->words), data != nullptr ? data : "", length, tried,
                confirmed};
  const int rc = hs_scan(reinterpret_cast<const hs_database_t*>(at(db)), c.data, length, 0, scratch, handler, &c);
  // The scratch has to go back on every path after it was taken, so no return may be added between
  // the two calls.
  db_release_scratch(scratch);
  return rc;
}

// A non-zero group_id equal to the group's own id wins outright, even if the group is disabled or
// belongs to another app. Otherwise the group must be enabled, and app_id must be 0 or equal to
// the group's. A rule without a group is never enabled.
int is_group_enabled(const DbGroup* group, int32_t app_id, int32_t group_id) {
  if (group == nullptr) return 0;
  const auto g = load<DbGroup>(group);
  if (group_id != 0 && group_id == g.group_id) return 1;
  return g.enabled != 0 && (app_id == 0 || app_id == g.app_id) ? 1 : 0;
}

namespace {

// The scanner takes 32-bit lengths, so a longer input is scanned only up to its first 4294967295
// bytes instead of a wrapped length.
uint32_t clamp32(uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n); }

// All bits of the W-word set at `need` are set in `bits`.
bool covers(const uint64_t* bits, const unsigned char* need, uint32_t words) {
  // With a need of 0b101 and bits of 0b100 the result is false, because bit 0 is missing. Extra
  // bits in `bits` do no harm, and an all-zero need is always covered.
  for (uint32_t w = 0; w < words; ++w) {
    const uint64_t n = load<uint64_t>(need + 8 * w);
    if ((bits[w] & n) != n) return false;
  }
  return true;
}

}  // namespace

// Gathers facts about the call as bits, lets suppression entries remove some, then returns the
// first rule whose required bits are all present and which the visitor, if any, accepts. Returning
// false from the visitor moves on to the next rule. out_word is written only when null is
// returned, so callers must initialise it.
const DbRule* match_rules(const DbRuleSet* set, const char* subject, uint64_t length, int min_level, int group_id,
                          uint64_t* out_word, FiredVisitor visit, void* context) {
  const DbHeader* h = db_header();
  const auto s = load<DbRuleSet>(set);
  const uint32_t words = static_cast<uint32_t>(db_index()->words);
  uint64_t bits[kMaxWords];
  std::memcpy(bits, at(load<uint64_t>(&h->initial_bits)), words * sizeof(uint64_t));
  // Puts some of the set's own flags into word 0, where rules and suppression entries can require
  // them like any scanned bit.
  bits[0] |= s.flags & kCopiedFlags;

  const int nargs = checks::param_count();
  auto arg = [](int i, uint32_t* len) {
    size_t n = 0;
    const char* p = checks::param_at(i, &n);
    *len = clamp32(n);
    return p;
  };
  const char* script = ovra_get_cur_php_fname();
  const uint32_t script_len = script != nullptr ? clamp32(std::strlen(script)) : 0;
  const auto exclude_db = load<uint64_t>(&h->exclude_db);

  if (s.flags & kSetScanSubject) match_scan(s.subject_db, subject, clamp32(length), match_set_index, bits);
  if ((s.flags & kSetScanArgs) && nargs > 0) {
    for (int i = 0; i < nargs; ++i) {
      uint32_t n;
      const char* p = arg(i, &n);
      // match_set_index never stops a scan, so a non-zero result here means the scan failed, and
      // the remaining arguments are skipped.
      if (match_scan(s.args_db, p, n, match_set_index, bits) != 0) break;
    }
  }
  if ((s.flags & kSetScanScript) && script_len > 0) match_scan(s.script_db, script, script_len, match_set_index, bits);
  if ((s.flags & kSetScanArg1) && nargs > 0) {
    uint32_t n;
    const char* p = arg(0, &n);
    match_scan(s.arg1_db, p, n, match_set_index, bits);
  }
  if ((s.flags & kSetScanArg2) && nargs > 1) {
    uint32_t n;
    const char* p = arg(1, &n);
    match_scan(s.arg2_db, p, n, match_set_index, bits);
  }
  if ((s.flags & (kSetExcludeArgsA | kSetExcludeArgsB)) && nargs > 0) {
    for (int i = 0; i < nargs; ++i) {
      uint32_t n;
      const char* p = arg(i, &n);
      // Arguments of four bytes or fewer are passed over without ending the loop.
      if (n <= 4) continue;
      if (match_scan(exclude_db, p, n, match_set_index_exclude_list_args, bits) != 0) break;
    }
  }
  if ((s.flags & kSetExcludeScript) && script_len > 4) {
    match_scan(exclude_db, script, script_len, match_set_index_exclude_list_script, bits);
  }
  if ((s.flags & kSetDomainArgs) && nargs > 0) {
    const auto domain_db = load<uint64_t>(&h->domain_db);
    for (int i = 0; i < nargs; ++i) {
      uint32_t n;
      const char* p = arg(i, &n);
      if (n <= 4) continue;
      char domain[256] = {0};
      ovra_extract_domain_name(p, domain, sizeof domain);
      if (match_scan(domain_db, domain, clamp32(strnlen(domain, sizeof domain)),
                     match_set_index_domain_blak_list_args, bits) != 0) {
        break;
      }
    }
  }
  const char* name = reinterpret_cast<const char*>(at(s.name));
  if ((s.flags & kSetMail) && ovra_check_mail_heuristic(name) != 0) bits[0] |= kSetMail;
  if ((s.flags & kSetFopenMode) && set == reinterpret_cast<const DbRuleSet*>(at(load<uint64_t>(&h->fopen_set))) &&
      !is_none(load<uint64_t>(&h->fopen_set)) && nargs >= 2) {
    uint32_t n;
    const char* mode = arg(1, &n);
    // Only the exact modes "r" and "rb" clear the bit; "r+" or a missing mode leaves it as it was.
    // This applies solely to the one set that the header names.
    if (mode != nullptr && ((n == 1 && mode[0] == 'r') || (n == 2 && mode[0] == 'r' && mode[1] == 'b'))) {
      bits[0] &= ~kSetFopenMode;
    }
  }
  if ((s.flags & (kSetInclusion | kSetExcludePrecheck)) && ovra_precheck_params_for_inclusion() != 0) {
    bits[0] |= kSetInclusion;
  }
  // Must follow the step above, because an inclusion bit already set decides the matter and the
  // exclude list is then not consulted.
  if ((s.flags & kSetExcludePrecheck) && ((bits[0] & kSetInclusion) || ovra_check_exclude_list() != 0)) {
    bits[0] |= kSetExcludePrecheck;
  }

  // Suppression entries, then the rules; both lists were checked to end.
  const unsigned char* slot = reinterpret_cast<const unsigned char*>(set) + sizeof(DbRuleSet);
  for (uint64_t ref; !is_none(ref = load<uint64_t>(slot)); slot += 8) {
    const unsigned char* e = at(ref);
    // Entries act in stored order on the same bits, so one entry can remove a bit that a later one
    // needs. A hit also drops kSetScriptRules, which turns off the script fallback in
    // ovra_pd_database_check.
    if (covers(bits, e + sizeof(DbSuppression), words)) {
      const auto bit = static_cast<uint32_t>(load<int32_t>(e));
      bits[0] &= ~kSetScriptRules;
      bits[bit / 64] &= ~(1ull << (bit % 64));
    }
  }
  // The first list ended with slot on its end mark, so one step of 8 bytes reaches the start of
  // the rule list.
  for (slot += 8;; slot += 8) {
    const uint64_t ref = load<uint64_t>(slot);
    if (is_none(ref)) break;
    const auto* rule = reinterpret_cast<const DbRule*>(at(ref));
    const auto r = load<DbRule>(rule);
    const auto* group = is_none(r.group) ? nullptr : reinterpret_cast<const DbGroup*>(at(r.group));
    if (is_group_enabled(group, ovra_get_app_id(), group_id) == 0 || r.level < min_level) continue;
    if (!covers(bits, reinterpret_cast<const unsigned char*>(rule) + sizeof(DbRule), words)) continue;
    // Asked only once a rule has passed the group, level and bit tests. A white-listed rule is
    // skipped and the search continues.
    if (ovra_is_file_white_listed(r.id) != 0) continue;
    if (visit == nullptr || visit(context, rule)) return rule;
  }
  if (out_word != nullptr) *out_word = bits[0];
  return nullptr;
}

void fill_from_db_rule(CheckResult* result, const DbRule* rule) {
  DbRule r;
  std::memcpy(&r, rule, sizeof r);
  uint64_t word0;
  std::memcpy(&word0, reinterpret_cast<const unsigned char*>(rule) + sizeof(DbRule), sizeof word0);
  const char* description = is_none(r.description) ? nullptr : reinterpret_cast<const char*>(db_base() + r.description);
  checks::fill_verdict(result, r.id, r.action, (word0 & kSetExcludePrecheck) != 0, description);
}

// Looks at what the rule requires, not at what the scans found: one bit of the mask in its first
// word is enough.
bool needs_arguments(const DbRule* rule) {
  uint64_t need0;
  std::memcpy(&need0, reinterpret_cast<const unsigned char*>(rule) + sizeof(DbRule), sizeof need0);
  return (need0 & kArgsRequiredMask) != 0;
}

}  // namespace db_match

// ---- the two checks ----------------------------------------------------------------------

using db_match::fill_from_db_rule;

extern "C" void ovra_pd_database_check(CheckResult* result, const OvraDbRuleSet* set, char* subject,
                                       uint64_t length, int log_flag, int min_level, int group_id) {
  if (result == nullptr) return;
  // Cleared first, so that a rejected set or a call without a hit still hands an all-zero result
  // to finish_verdict.
  std::memset(result, 0, sizeof *result);
  const DbRuleSet* s = db_checked_set(set);
  if (s != nullptr) {
    const uint64_t start = checks::timer_start();
    uint64_t word0 = 0;
    const DbRule* rule = db_match::match_rules(s, subject, length, min_level, group_id, &word0);
    const int8_t letter = s->letter;
    // The slot is 400 plus the set's letter value, so 5 books under 405. Booking here keeps the
    // fallback below out of the measured time.
    checks::timer_book(static_cast<uint32_t>(400 + letter), start);
    if (rule != nullptr) {
      if (db_match::needs_arguments(rule)) ovra_queue_buffer_uppercase_last();
      fill_from_db_rule(result, rule);
    } else if (word0 & kSetScriptRules) {
      uint64_t name;
      std::memcpy(&name, &s->name, sizeof name);
      if (const Rule* r = ovra_script_default_recognizer(reinterpret_cast<const char*>(db_base() + name),
                                                         subject, length)) {
        checks::fill_verdict(result, r->id, r->action, r->check_block == 2, r->description);
      }
    }
  }
  checks::finish_verdict(result, log_flag);
}

// Returns 0 only when no database is mapped, and 1 otherwise, whether or not a rule fired. The
// result is written only on a hit, so the caller must have initialised it; there is no script
// fallback and no finish_verdict call.
extern "C" int ovra_pd_database_check_rinit(CheckResult* result, int min_level, int group_id, const char* subject,
                                            uint64_t length) {
  if (db_base() == nullptr) return 0;
  uint64_t rinit;
  std::memcpy(&rinit, &db_header()->rinit_set, sizeof rinit);
  if (result == nullptr || is_none(rinit)) return 1;
  const DbRuleSet* s = db_checked_set(db_base() + rinit);
  if (s == nullptr) return 1;
  const uint64_t start = checks::timer_start();
  const DbRule* rule = db_match::match_rules(s, subject, length, min_level, group_id, nullptr);
  checks::timer_book(301, start);
  if (rule != nullptr) fill_from_db_rule(result, rule);
  return 1;
}
