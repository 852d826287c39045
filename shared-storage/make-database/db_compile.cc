// Planning and writing of a ".rules.v2" database. The writer lays records out
// in one growing buffer; every record is placed at the alignment the loader
// demands, Hyperscan databases at 64-byte offsets in the library's in-memory
// form (compiled with a 64-byte-aligned allocator, so that the copy at a
// 64-byte offset of a page-aligned mapping lies exactly as the original did).
#include "make-database/db_compile.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <map>

#include "containers/strmap.h"
#include "layout/database.h"
#include "make-storage/fail.h"
#include "make-storage/source_file.h"

using namespace db_layout;

// ---- what a database can carry -----------------------------------------------------------

namespace {
// Declared ahead because unsupported() stands before the definition further down.
const char* feature_unsupported(const Rule* r, const GlobalData* root);
// Shared by the check in unsupported() and the compile in write_database(), so that an expression
// is judged under the flags it is later built with. Prefilter mode may report a match too many but
// not miss one, hence the PCRE confirmation; ALLOWEMPTY admits expressions that match an empty
// buffer.
constexpr unsigned kRegexFlags = HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
}  // namespace

std::string unsupported(const Rule* r, const GlobalData* root) {
  // The plain field tests go first, so Hyperscan parses only expressions of rules that are
  // otherwise acceptable.
  if (const char* why = feature_unsupported(r, root)) return why;
  if (r->detection_kind == kDetectionRegex && r->pattern != nullptr) {
    hs_expr_info_t* info = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_expression_info(r->pattern, kRegexFlags, &info, &err) != HS_SUCCESS) {
      std::string why = std::string("regular expression Hyperscan cannot prefilter: ") +
                        (err != nullptr ? err->message : "unknown error");
      hs_free_compile_error(err);
      return why;
    }
    // hs_expression_info hands ownership of its result to the caller. It comes from the library's
    // misc allocator, malloc by default, which the database allocator set in write_database() does
    // not change.
    std::free(info);
  }
  return "";
}

namespace {

// Whether a record of `index` (the rule's own index when it has one, else the
// global one, as the check chain picks it) could ever excuse a match: one
// that is run as an expression, or an empty-subject record. Records whose
// expression did not compile are never run, so lists of nothing else excuse
// nothing and the rule is carried as it is.
bool can_excuse(const FpIndex* index) {
  if (index == nullptr || index->lists == nullptr || index->count <= 0) return false;
  const auto n = static_cast<int32_t>(std::min<int64_t>(index->count, index->keys.count));
  for (int32_t i = 0; i < n; ++i) {
    for (const Rule* f = index->lists[i].rule; f != nullptr; f = f->next) {
      if (f->pattern != nullptr && (f->pattern[0] == 'A' || f->status > 0)) return true;
    }
  }
  return false;
}

const char* feature_unsupported(const Rule* r, const GlobalData* root) {
  if (r->target != 0) return "target conditions (including request-start rules)";
  if (r->check_block != 0) return "check_block / check_block_excl";
  if (r->check_mail != 0) return "check_mail";
  if (r->script_ext_kind != kMatchNone) return "script extension condition";
  if (r->check_ext != nullptr) return "parameter extension condition";
  if (r->check_buf.kind != kMatchNone) return "check_buf parameter condition";
  if (r->file_op_name.kind != kMatchNone || r->file_op_content.kind != kMatchNone) {
    return "file operation condition";
  }
  if (r->has_danger_files != 0) return "danger_files";
  if (r->no_fp_check != 1 && can_excuse(r->fp.count > 0 ? &r->fp : root != nullptr ? &root->fp_index : nullptr)) {
    // A matched rule is dropped when a list of the current script matches
    // the subject. "Not excused" is not a set of bits: with no current script
    // no scan runs that could set one, and a suppression entry that clears
    // the rule's bit also keeps the per-script rules from running.
    return "false-positive lists apply to it (their excuse cannot be expressed as bits)";
  }
  if (r->detection_kind == kDetectionChar && r->detection_char == '\0') {
    return "first-character detection of NUL";
  }
  if (r->detection_kind != kDetectionRegex && r->detection_kind != kDetectionString &&
      r->detection_kind != kDetectionChar) {
    return "unknown detection kind";
  }
  return nullptr;
}

// A rule that can never match in image mode is left out without a report.
bool never_matches(const Rule* r) {
  // Both forms must be present: the pattern text goes to Hyperscan, the compiled code into the
  // confirm record. write_database() uses them without testing again.
  if (r->detection_kind == kDetectionRegex) return r->status <= 0 || r->code == nullptr || r->pattern == nullptr;
  // An empty literal would come out of hex_literal() as a bare "^", which matches every subject.
  if (r->detection_kind == kDetectionString) return r->detection_string == nullptr || r->detection_string_len == 0;
  return false;
}

// A rule without a function map belongs to every set. Otherwise the name must be a key with a
// non-null value; what the value holds is not looked at.
bool admits(const Rule* r, const char* function, Region* region) {
  if (r->has_funcs == 0 || r->funcs == nullptr) return true;
  return brp_map_get_(r->funcs, function, region) != nullptr;
}

// Writes every byte as a hex escape, so regex metacharacters and NULs stay literal: "a." becomes
// "^\x61\x2e". The cast to unsigned char matters, since a negative char would be widened to eight
// hex digits and cut off by the buffer.
std::string hex_literal(const char* bytes, size_t n) {
  std::string out = "^";
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(bytes[i]));
    out += buf;
  }
  return out;
}

}  // namespace

// Works in two phases: first the list of carried rules is completed, then sets are built that
// refer to it by index. A rule found in two groups is entered twice, once with each group, because
// the group is part of what gets written.
DbPlan plan_database(GlobalData* root, Region* region, const std::vector<std::string>& exclude_lines) {
  DbPlan plan;
  plan.signature = static_cast<int32_t>(root->signs);
  plan.exclude_suffixes = exclude_lines;

  for (const RuleGroup* g = root->rule_groups; g != nullptr; g = g->next) {
    for (const RuleGroupCell* c = g->rules; c != nullptr; c = c->next) {
      const Rule* r = c->rule;
      if (r == nullptr || never_matches(r)) continue;
      std::string why = unsupported(r, root);
      if (!why.empty()) {
        plan.skipped.push_back({r->id, why});
        continue;
      }
      plan.rules.push_back({r, g});
    }
  }

  // One rule set per hooked function, then per write logger that is not hooked.
  StrMapIter it = brp_map_iter_();
  while (const char* name = brp_map_next_(&root->hooked_funcs, &it, region)) {
    PlannedSet set;
    set.name = name;
    const char* code = static_cast<const char*>(brp_map_value_(&it, region));
    // Only the first character of the map value is kept; a null value leaves the letter 0.
    set.letter = code != nullptr ? code[0] : 0;
    set.write_log = brp_map_get_(&root->writeloggers, name, region) != nullptr;
    plan.sets.push_back(std::move(set));
  }
  it = brp_map_iter_();
  while (const char* name = brp_map_next_(&root->writeloggers, &it, region)) {
    // Hooked names already have their set, with write_log filled in there, so skipping them keeps
    // one set per name.
    if (brp_map_get_(&root->hooked_funcs, name, region) != nullptr) continue;
    PlannedSet set;
    set.name = name;
    set.write_log = true;
    plan.sets.push_back(std::move(set));
  }
  for (PlannedSet& set : plan.sets) {
    // Indexes are added in ascending order, so two functions admitting the same rules get equal
    // vectors. write_database() relies on that to find sets it can share.
    for (uint32_t i = 0; i < plan.rules.size(); ++i) {
      if (admits(plan.rules[i].rule, set.name.c_str(), region)) set.rules.push_back(i);
    }
  }
  it = brp_map_iter_();
  while (const char* name = brp_map_next_(&root->black_urls, &it, region)) plan.domains.push_back(name);
  return plan;
}

// ---- the file writer ------------------------------------------------------------------------

namespace {

// aligned_alloc expects a size that is a multiple of the alignment, so it is rounded up: at 64
// bytes, a request for 100 becomes 128.
void* aligned64(size_t n) { return std::aligned_alloc(kDatabaseAlign, (n + kDatabaseAlign - 1) / kDatabaseAlign * kDatabaseAlign); }

// Hands out offsets instead of pointers, because any later append may move the buffer. The offsets
// are also the file positions that the records store.
class Out {
 public:
  // Pads to the alignment, then reserves n zero bytes: with 13 bytes present and align 8, the
  // result is 16. Callers depend on the zeros for list terminators and for fields they leave
  // unset.
  uint64_t place(size_t n, size_t align) {
    while (bytes_.size() % align != 0) bytes_.push_back('\0');
    const uint64_t at = bytes_.size();
    bytes_.append(n, '\0');
    return at;
  }
  uint64_t put(const void* p, size_t n, size_t align) {
    const uint64_t at = place(n, align);
    std::memcpy(&bytes_[at], p, n);
    return at;
  }
  uint64_t text(const char* s) { return put(s, std::strlen(s) + 1, 1); }
  // Overwrites space that place() has already reserved; it does not grow the buffer. T must be
  // trivially copyable, as its raw bytes go into the file.
  template <typename T>
  void set(uint64_t at, const T& v) {
    std::memcpy(&bytes_[at], &v, sizeof v);
  }
  // Bit 70 lands in the second word (byte offset 8) as mask 1 << 6. The word is read and written
  // back, so bits already set survive.
  void set_bit(uint64_t set_at, uint32_t bit) {
    uint64_t w;
    std::memcpy(&w, &bytes_[set_at + 8 * (bit / 64)], 8);
    w |= 1ull << (bit % 64);
    std::memcpy(&bytes_[set_at + 8 * (bit / 64)], &w, 8);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

struct Pattern {
  std::string expression;
  unsigned flags;
  unsigned id;
};

// Compiles one block-mode database; its in-memory bytes, or an error.
bool compile(const std::vector<Pattern>& patterns, std::string* bytes, std::string* error) {
  // Hyperscan takes parallel arrays. The expression pointers borrow from `patterns`, which must
  // stay unchanged until the compile call returns.
  std::vector<const char*> exprs;
  std::vector<unsigned> flags, ids;
  for (const Pattern& p : patterns) {
    exprs.push_back(p.expression.c_str());
    flags.push_back(p.flags);
    ids.push_back(p.id);
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()), HS_MODE_BLOCK,
                       nullptr, &db, &err) != HS_SUCCESS) {
    *error = err != nullptr ? err->message : "unknown error";
    // The index is a position in `patterns`, not a pattern id; it is negative when the error
    // belongs to no single expression.
    if (err != nullptr && err->expression >= 0) *error += " (pattern " + std::to_string(err->expression) + ")";
    hs_free_compile_error(err);
    return false;
  }
  size_t size = 0;
  hs_database_size(db, &size);
  // Copies the live database object itself, not the output of hs_serialize_database, so the loader
  // can use it in place.
  bytes->assign(reinterpret_cast<const char*>(db), size);
  hs_free_database(db);
  return true;
}

// The subject database and rule records of one distinct rule list.
struct SharedPart {
  // 0 means that there is no database; no record can have that offset, since the header occupies
  // it.
  uint64_t subject_db = 0;
  std::vector<uint64_t> rule_records;
};

}  // namespace

// Reserves the header first and fills it last, when all offsets are known. Between the two come
// groups, descriptions, rule sets with their databases, list databases and the tables over them.
// The bytes are handed over only at the end, so a failed result carries an error and no partial
// file.
DbBytes write_database(const DbPlan& plan) {
  DbBytes result;
  // A process-wide setting of the library, needed before the first compile. The pair must stay
  // together: memory from aligned_alloc is released with free.
  hs_set_database_allocator(aligned64, std::free);

  size_t most = 0;
  for (const PlannedSet& s : plan.sets) most = std::max(most, s.rules.size());
  // Bits 0 to 63 are kept for state and rule k of a set takes bit 64 + k, so the highest rule bit
  // stays below kMaxBits.
  if (most > kMaxBits - 64) {
    result.error = "too many rules for one function (" + std::to_string(most) + ", at most " +
                   std::to_string(kMaxBits - 64) + ")";
    return result;
  }
  // Rounds up to whole 64-bit words, the state word included: 64 rules need 2 words, 65 need 3,
  // and none still need 1.
  const int32_t words = static_cast<int32_t>((64 + most + 63) / 64);
  // Splits the id space of Hyperscan matches: ids below it are rule bits to set directly, ids from
  // it upwards are indexes into the confirm table.
  const uint32_t confirm_base = kMaxBits;

  Out out;
  // Yields the number of sets when "fopen" is not hooked or logged, an index that no set has.
  const size_t fopen_index = [&] {
    for (size_t i = 0; i < plan.sets.size(); ++i) {
      if (plan.sets[i].name == "fopen") return i;
    }
    return plan.sets.size();
  }();
  const size_t listed = plan.sets.size() - (fopen_index < plan.sets.size() ? 1 : 0);
  // The first placement, so the header sits at offset 0 with the set list right behind it. The
  // extra slot stays zero and ends the list.
  out.place(sizeof(DbHeader) + 8 * (listed + 1), 8);
  DbHeader h{};
  h.magic = kMagic;
  h.version = kVersion;
  h.signature = plan.signature;
  h.words = words;
  h.confirm_base = confirm_base;

  // Per-call state: the script rules may run (0x2); the clearing bits start set.
  h.initial_bits = out.place(8 * static_cast<size_t>(words), 8);
  out.set<uint64_t>(h.initial_bits, kSetScriptRules | kSetExcludeArgsB | kSetExcludeScript | kSetFopenMode);

  // Groups and descriptions, once per image record.
  std::map<const RuleGroup*, uint64_t> groups;
  std::map<const Rule*, uint64_t> descriptions;
  for (const PlannedRule& pr : plan.rules) {
    if (!groups.count(pr.group)) {
      const DbGroup g{pr.group->group_id, static_cast<int32_t>(pr.group->app_name_id), pr.group->enabled};
      groups[pr.group] = out.put(&g, sizeof g, 4);
    }
    // Keyed by rule alone, so a rule planned under two groups has its text stored once.
    if (pr.rule->description != nullptr && !descriptions.count(pr.rule)) {
      std::string d(pr.rule->description);
      if (d.size() > kDbMaxText) d.resize(kDbMaxText);
      descriptions[pr.rule] = out.text(d.c_str());
    }
  }

  std::vector<uint64_t> database_list;
  std::vector<uint64_t> confirm_entries;
  // Keyed by the exact list of rule indexes; sets with equal lists reuse one database, its rule
  // records and its confirm entries.
  std::map<std::vector<uint32_t>, SharedPart> shared;
  std::vector<uint64_t> set_offsets;
  for (const PlannedSet& s : plan.sets) {
    auto found = shared.find(s.rules);
    if (found == shared.end()) {
      SharedPart part;
      std::vector<Pattern> patterns;
      for (size_t k = 0; k < s.rules.size(); ++k) {
        const Rule* r = plan.rules[s.rules[k]].rule;
        // The bit depends on the position within this list, not on the rule. Rule 5 gets bit 65 in
        // the list {2, 5} but 64 in {5}, which is why records are made per list.
        const uint32_t bit = static_cast<uint32_t>(64 + k);
        const uint64_t rec = out.place(sizeof(DbRule) + 8 * static_cast<size_t>(words), 8);
        DbRule dr{};
        dr.id = static_cast<int32_t>(r->id);
        dr.action = r->action;
        dr.level = r->level;
        dr.group = groups[plan.rules[s.rules[k]].group];
        dr.description = r->description != nullptr ? descriptions[r] : 0;
        out.set(rec, dr);
        // The bit array behind the record has `words` words and starts with just this rule's own
        // bit set.
        out.set_bit(rec + sizeof(DbRule), bit);
        part.rule_records.push_back(rec);
        if (r->detection_kind == kDetectionRegex) {
          // The study data is appended after this entry and may move the buffer, so the entry is
          // filled through its offset and the code is copied to an address taken afresh
          // afterwards.
          const uint64_t entry = out.place(sizeof(DbConfirm) + r->code_size, 8);
          DbConfirm c{};
          c.bit = bit;
          if (r->study != nullptr && r->study_size > 0) c.study = out.put(r->study, r->study_size, 8);
          out.set(entry, c);
          std::memcpy(&out.bytes()[entry + sizeof(DbConfirm)], r->code, r->code_size);
          // The table is common to all sets, so its size before the push is this entry's index:
          // the third regular expression of the whole file gets kMaxBits + 2.
          patterns.push_back({r->pattern, kRegexFlags, confirm_base + static_cast<unsigned>(confirm_entries.size())});
          confirm_entries.push_back(entry);
        } else if (r->detection_kind == kDetectionString) {
          // Literals need no confirmation, so the id reported is the rule's bit itself.
          patterns.push_back({hex_literal(r->detection_string, r->detection_string_len), HS_FLAG_SINGLEMATCH, bit});
        } else {
          patterns.push_back({hex_literal(&r->detection_char, 1), HS_FLAG_SINGLEMATCH, bit});
        }
      }
      // Hyperscan refuses an empty pattern list. A set without rules therefore keeps offset 0 and
      // later goes without the kSetScanSubject flag.
      if (!patterns.empty()) {
        std::string db, error;
        if (!compile(patterns, &db, &error)) {
          // Name the rule behind the failing pattern.
          result.error = "function " + s.name + ": " + error;
          return result;
        }
        part.subject_db = out.put(db.data(), db.size(), kDatabaseAlign);
        database_list.push_back(part.subject_db);
      }
      found = shared.emplace(s.rules, std::move(part)).first;
    }
    const SharedPart& part = found->second;
    // Two rules take four slots: zero, first rule, second rule, zero. Both zeros come from
    // place().
    const uint64_t at = out.place(sizeof(DbRuleSet) + 8 * (1 + part.rule_records.size() + 1), 8);
    DbRuleSet rs{};
    rs.name = out.text(s.name.c_str());
    rs.letter = static_cast<int8_t>(s.letter);
    rs.flags = (s.write_log ? kSetWriteLog : 0) | (part.subject_db != 0 ? kSetScanSubject : 0);
    rs.subject_db = part.subject_db;
    out.set(at, rs);
    // No suppression entries: the none entry at +64, then the rules.
    for (size_t k = 0; k < part.rule_records.size(); ++k) {
      out.set<uint64_t>(at + sizeof(DbRuleSet) + 8 * (1 + k), part.rule_records[k]);
    }
    set_offsets.push_back(at);
  }
  // `slot` advances only for listed sets, which keeps the list dense: with "fopen" at index 1 of
  // 3, sets 0 and 2 fill slots 0 and 1.
  for (size_t i = 0, slot = 0; i < plan.sets.size(); ++i) {
    if (i == fopen_index) {
      h.fopen_set = set_offsets[i];
      continue;
    }
    out.set<uint64_t>(sizeof(DbHeader) + 8 * slot++, set_offsets[i]);
  }

  // The two list databases, when their sources have entries.
  auto escaped = [](const std::string& s) { return hex_literal(s.data(), s.size()).substr(1); };
  if (!plan.exclude_suffixes.empty()) {
    std::vector<Pattern> patterns;
    // All suffixes share id 0, so a match tells that some suffix fits but not which one.
    for (const std::string& s : plan.exclude_suffixes) patterns.push_back({escaped(s) + "$", HS_FLAG_SINGLEMATCH, 0});
    std::string db, error;
    if (!compile(patterns, &db, &error)) {
      result.error = "exclude list: " + error;
      return result;
    }
    h.exclude_db = out.put(db.data(), db.size(), kDatabaseAlign);
    database_list.push_back(h.exclude_db);
  }
  if (!plan.domains.empty()) {
    std::vector<Pattern> patterns;
    // Anchored at both ends, so a key matches as a whole and not as part of a longer name.
    for (const std::string& d : plan.domains) patterns.push_back({"^" + escaped(d) + "$", HS_FLAG_SINGLEMATCH, 0});
    std::string db, error;
    if (!compile(patterns, &db, &error)) {
      result.error = "domain black list: " + error;
      return result;
    }
    h.domain_db = out.put(db.data(), db.size(), kDatabaseAlign);
    database_list.push_back(h.domain_db);
  }

  // Entry i answers to match id confirm_base + i, so the order of confirm_entries must not change
  // after the patterns were compiled. Without regular expressions the offset stays 0.
  if (!confirm_entries.empty()) {
    h.confirm_table = out.place(8 * (confirm_entries.size() + 1), 8);
    for (size_t i = 0; i < confirm_entries.size(); ++i) out.set<uint64_t>(h.confirm_table + 8 * i, confirm_entries[i]);
  }
  // Written even when no database exists; the list then consists of its zero terminator alone.
  h.databases = out.place(8 * (database_list.size() + 1), 8);
  for (size_t i = 0; i < database_list.size(); ++i) out.set<uint64_t>(h.databases + 8 * i, database_list[i]);
  out.set(0, h);
  result.bytes = std::move(out.bytes());
  return result;
}

// ---- exclude list and line lists --------------------------------------------------------------

DbBytes compile_exclude_list(const std::vector<std::string>& suffixes) {
  DbBytes result;
  if (suffixes.empty()) return result;
  // The group makes the final "$" apply to every alternative; without it only the last suffix
  // would be tied to the end. ".js" and ".c" give (?:\x2e\x6a\x73|\x2e\x63)$.
  std::string expression = "(?:";
  for (size_t i = 0; i < suffixes.size(); ++i) {
    if (i > 0) expression += '|';
    for (unsigned char c : suffixes[i]) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      expression += buf;
    }
  }
  expression += ")$";
  const char* error = nullptr;
  int offset = 0;
  // Passing no character tables selects PCRE's built-in ones, so the saved bytes do not depend on
  // a table held by this process.
  pcre* re = pcre_compile(expression.c_str(), 0, &error, &offset, nullptr);
  if (re == nullptr) {
    result.error = std::string(error != nullptr ? error : "unknown error") + " at " + std::to_string(offset);
    return result;
  }
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  result.bytes.assign(reinterpret_cast<const char*>(re), size);
  pcre_free(re);
  return result;
}

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> lines;
  // The source rules of make-storage: missing is empty; a FIFO, a directory,
  // a huge or an unreadable file ends the process with its name.
  FILE* file = open_source_or_die(path);
  if (file == nullptr) return lines;
  std::string bytes;
  const bool complete = read_source(file, path, &bytes);
  const int err = errno;
  std::fclose(file);
  if (!complete) die("[0470] Can't read %s (Errno:%d, %s)\n", path, err, std::strerror(err));
  std::istringstream in(bytes);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}
