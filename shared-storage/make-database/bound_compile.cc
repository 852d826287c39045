// The compiler of the database bound to an image (see bound_compile.h).
#include "make-database/bound_compile.h"

#include <hs/hs.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "containers/strmap.h"
#include "dumper/image.h"
#include "layout/rule.h"
#include "runtime/checks/common.h"
#include "runtime/database/bound_layout.h"
#include "runtime/expr/hs_translate.h"

using namespace bound_layout;

namespace {

// The walk is bounded as the checks bound theirs, so that ordinals agree.
constexpr uint32_t kMaxWalk = checks::kMaxListWalk;

// A zero request is rounded up to 64 bytes, so null means failure and nothing else. The blocks
// come from posix_memalign, which is why std::free can be the releasing half of the allocator
// pair.
void* aligned64(size_t size) {
  void* p = nullptr;
  return posix_memalign(&p, 64, size == 0 ? 64 : size) == 0 ? p : nullptr;
}

// Same test as the checks' candidate lists: such a rule applies to every function.
bool for_every_function(const Rule* rule) {
  // A rule that names functions still counts as universal when check_mail is 1 and check_block is
  // neither 1 nor 2.
  if (rule->has_funcs == 0) return true;
  const int32_t check_block = rule->check_block;
  return check_block != 1 && check_block != 2 && rule->check_mail == 1;
}

struct Expression {
  std::string text;
  unsigned flags = 0;
};

// Compiles one expression alone; empty `error` on success.
bool compiles(const std::string& text, unsigned flags, std::string* error) {
  // Each expression is tried alone so that a refusal costs only its own rule its place, instead of
  // failing a function's whole hs_compile_multi later. `error` is written only on failure.
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  if (hs_compile(text.c_str(), flags, HS_MODE_BLOCK, nullptr, &db, &err) == HS_SUCCESS) {
    hs_free_database(db);
    return true;
  }
  *error = err != nullptr ? err->message : "unknown error";
  hs_free_compile_error(err);
  return false;
}

struct Member {
  std::vector<uint32_t> ordinals;  // in walk order
};

// Sets bit n of the set starting at byte set_at: n = 70 lands in the second 64-bit word (set_at +
// 8), bit 6. memcpy avoids any alignment demand on the string's buffer.
void set_bit(std::string& bytes, uint64_t set_at, uint32_t n) {
  uint64_t w;
  std::memcpy(&w, &bytes[set_at + 8 * (n / 64)], 8);
  w |= uint64_t{1} << (n % 64);
  std::memcpy(&bytes[set_at + 8 * (n / 64)], &w, 8);
}

// Pads with zero bytes up to `align` and returns the offset where the data starts: at size 13 with
// align 8, three zeros go in and 16 is returned. Offsets stay valid when the string reallocates;
// pointers into it would not.
uint64_t append(std::string& bytes, const void* p, size_t n, size_t align) {
  while (bytes.size() % align != 0) bytes.push_back('\0');
  const uint64_t at = bytes.size();
  bytes.append(static_cast<const char*>(p), n);
  return at;
}

}  // namespace

BoundBytes write_bound_database(const GlobalData* root, uint64_t image_length, uint32_t image_crc) {
  BoundBytes out;
  if (root == nullptr) {
    out.error = "the image has no root record";
    return out;
  }

  // The walk: ordinals, forms and Hyperscan expressions of every rule.
  std::vector<uint8_t> forms;
  std::vector<Expression> expressions;
  Member universal;
  std::map<std::string, Member> by_name;  // ordered: the file's sorted names
  uint32_t ordinal = 0;
  uint32_t steps = 0;
  // Groups and cells draw on the same step budget, so even a looped list ends the walk.
  for (const RuleGroup* g = root->rule_groups; g != nullptr && steps < kMaxWalk; g = g->next, ++steps) {
    for (const RuleGroupCell* c = g->rules; c != nullptr && steps < kMaxWalk; c = c->next, ++steps, ++ordinal) {
      // Defaults are pushed before any `continue`, which keeps forms and expressions indexable by
      // ordinal whatever happens to the rule below.
      forms.push_back(kFormAlways);
      expressions.emplace_back();
      Rule* r = c->rule;
      // Such a cell keeps its ordinal but joins no function list, so it gets neither an expression
      // nor an always bit.
      if (r == nullptr || (r->target & kTargetBeforeExecutionNegative) != 0) continue;
      // Plain-string, single-character and uncompiled detections skip this block, stay kFormAlways
      // and still reach the function lists below.
      if (r->detection_kind == kDetectionRegex && r->status > 0 && r->pattern != nullptr && r->code != nullptr) {
        unsigned long options = 0;
        pcre_fullinfo(static_cast<const pcre*>(r->code), nullptr, PCRE_INFO_OPTIONS, &options);
        // The check chain runs detections anchored at the subject's first byte.
        const ovra_internal::HsExpression t =
            ovra_internal::translate_for_hyperscan(r->pattern, std::strlen(r->pattern), options, true);
        std::string error;
        if (t.form == ovra_internal::HsForm::kRefused) {
          out.unusable.push_back({r->id, t.why});
        } else if (compiles(t.expression, t.flags, &error)) {
          forms.back() = t.form == ovra_internal::HsForm::kExact ? kFormExact : kFormPrefilter;
          expressions.back() = {t.expression, t.flags};
          if (t.form == ovra_internal::HsForm::kPrefilter) out.prefilter.push_back({r->id, t.why});
        } else if (t.form == ovra_internal::HsForm::kExact &&
                   compiles(t.expression, t.flags | HS_FLAG_PREFILTER, &error)) {
          forms.back() = kFormPrefilter;
          expressions.back() = {t.expression, t.flags | HS_FLAG_PREFILTER};
          // The successful retry left `error` alone, so it still holds the reason the exact form
          // was refused.
          out.prefilter.push_back({r->id, "Hyperscan takes it only as a prefilter: " + error});
        } else {
          out.unusable.push_back({r->id, "Hyperscan refuses it: " + error});
        }
      }
      if (for_every_function(r)) {
        universal.ordinals.push_back(ordinal);
        continue;
      }
      StrMap* funcs = r->funcs;
      if (funcs == nullptr) continue;
      uint32_t left = funcs->nnodes;
      StrMapIter it = map_iter_();
      for (const char* name; left > 0 && (name = map_next_(funcs, &it)) != nullptr; --left) {
        // The empty name is reserved for the entry that stands for every function.
        if (name[0] == '\0') continue;
        std::vector<uint32_t>& list = by_name[name].ordinals;
        // Ordinals only grow during the walk, so comparing with the last one is enough to drop a
        // repeat.
        if (list.empty() || list.back() != ordinal) list.push_back(ordinal);
      }
    }
  }
  if (ordinal > kMaxRules) {
    out.error = "the image has more rules than a database can name";
    return out;
  }
  const uint32_t n = ordinal;
  // Rounds up to whole 64-bit words, 64 rules taking one and 65 two; an image without rules still
  // gets one word.
  const uint32_t words = n == 0 ? 1 : (n + 63) / 64;
  for (uint8_t f : forms) out.in_database += f != kFormAlways ? 1 : 0;
  out.rules = n;

  // Function entries: "" (every function) first, then the names in order,
  // each with the rules for every function merged in by walk position.
  struct Entry {
    std::string name;
    std::vector<uint32_t> ordinals;
  };
  std::vector<Entry> entries;
  entries.push_back({"", universal.ordinals});
  for (auto& [name, m] : by_name) {
    Entry e{name, {}};
    // Merges two ascending lists: {2, 5} with universal {1, 4} gives 1, 2, 4, 5. No ordinal is in
    // both, because a universal rule is never filed under a name.
    size_t i = 0, j = 0;
    while (i < m.ordinals.size() || j < universal.ordinals.size()) {
      if (j >= universal.ordinals.size() || (i < m.ordinals.size() && m.ordinals[i] < universal.ordinals[j])) {
        e.ordinals.push_back(m.ordinals[i++]);
      } else {
        e.ordinals.push_back(universal.ordinals[j++]);
      }
    }
    entries.push_back(std::move(e));
  }
  if (entries.size() > kMaxFunctions) {
    out.error = "too many hooked functions";
    return out;
  }
  out.functions = static_cast<uint32_t>(entries.size());

  std::string bytes(sizeof(BoundHeader), '\0');
  const uint64_t forms_at = append(bytes, forms.data(), forms.size(), 1);
  std::vector<BoundFunction> table(entries.size());
  // This copy only reserves the space; the finished table overwrites it once all offsets and CRCs
  // are known.
  const uint64_t table_at = append(bytes, table.data(), table.size() * sizeof(BoundFunction), 8);
  const std::string zero_set(8ull * words, '\0');

  // The index ends with the names; each function's bit set and database
  // follow it, each with a CRC of its own.
  for (size_t k = 0; k < entries.size(); ++k) table[k].name = append(bytes, entries[k].name.c_str(), entries[k].name.size() + 1, 1);
  // Taken before the bit sets are appended, so the index CRC covers the header, forms, table and
  // names only.
  const uint64_t index_size = bytes.size();
  for (size_t k = 0; k < entries.size(); ++k) {
    BoundFunction& f = table[k];
    f.always = append(bytes, zero_set.data(), zero_set.size(), 8);
    for (uint32_t o : entries[k].ordinals) {
      if (forms[o] == kFormAlways) set_bit(bytes, f.always, o);
    }
    // The CRC must follow the last set_bit on this set.
    f.always_crc = ovra_crc32(bytes.data() + f.always, static_cast<int32_t>(zero_set.size()), 0);
  }

  // This setting is global to Hyperscan, so every exit below restores the default, and only after
  // the database has been freed with the matching function.
  hs_set_database_allocator(aligned64, std::free);
  for (size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    BoundFunction& f = table[k];
    std::vector<const char*> exprs;
    std::vector<unsigned> flags, ids;
    for (uint32_t o : e.ordinals) {
      if (forms[o] == kFormAlways) continue;
      exprs.push_back(expressions[o].text.c_str());
      flags.push_back(expressions[o].flags);
      // Ordinals serve as expression ids, so a hit names its rule directly.
      ids.push_back(o);
    }
    // A function whose rules are all evaluated always gets no database.
    if (exprs.empty()) continue;
    hs_database_t* db = nullptr;
    hs_compile_error_t* err = nullptr;
    if (hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
                         HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
      out.error = std::string("function ") + (e.name.empty() ? "(every function)" : e.name) + ": " +
                  (err != nullptr ? err->message : "unknown error");
      hs_free_compile_error(err);
      hs_set_database_allocator(nullptr, nullptr);
      return out;
    }
    size_t size = 0;
    hs_database_size(db, &size);
    // The CRC routine takes a signed 32-bit length, which sets this limit.
    if (size > 0x7FFFFFFF) {
      out.error = "a function's database would be larger than 2 GiB";
      hs_free_database(db);
      hs_set_database_allocator(nullptr, nullptr);
      return out;
    }
    f.database = append(bytes, db, size, kDatabaseAlign);
    f.database_size = size;
    f.database_crc = ovra_crc32(db, static_cast<int32_t>(size), 0);
    hs_free_database(db);
  }
  hs_set_database_allocator(nullptr, nullptr);
  // Must come before the index CRC, which covers the table.
  std::memcpy(&bytes[table_at], table.data(), table.size() * sizeof(BoundFunction));

  BoundHeader h{};
  h.magic = kBoundMagic;
  h.version = kBoundVersion;
  h.file_size = bytes.size();
  h.image_length = image_length;
  h.image_crc = image_crc;
  h.rule_count = n;
  h.signature = root->signs;
  h.functions = table_at;
  h.function_count = static_cast<uint32_t>(entries.size());
  h.words = words;
  h.forms = forms.empty() ? table_at : forms_at;
  h.index_size = index_size;
  // The header goes in twice: the CRC is computed with index_crc still at its initial value, then
  // the second copy stores the result. A checker has to reproduce that state of the field.
  std::memcpy(&bytes[0], &h, sizeof h);
  if (index_size > 0x7FFFFFFF) {
    out.error = "the database's index would be larger than 2 GiB";
    return out;
  }
  h.index_crc = ovra_crc32(bytes.data(), static_cast<int32_t>(index_size), 0);
  std::memcpy(&bytes[0], &h, sizeof h);
  // Bytes are handed over only here, so every error return leaves them empty, though the notes and
  // counts may already be filled.
  out.bytes = std::move(bytes);
  return out;
}
