// False-positive rules: the "fp_rules" section reader in build and check
// mode, and the process-wide entry list that detector rules resolve ids with.
#include "make-storage/fp_rules.h"

#include <cstdlib>
#include <cstring>

#include "containers/rev_set.h"
#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/line_lists.h"
#include "make-storage/stored_expr.h"
#include "make-storage/yaml_keys.h"
#include "make-storage/yaml_tokens.h"

namespace {

// ---------------------------------------------------------------------------
// Process-wide entry list
// ---------------------------------------------------------------------------

FpEntry* g_entries_head = nullptr;
FpEntry* g_entries_tail = nullptr;

// Adds a zeroed entry at the tail, so the list keeps file order and find_fp_entry can stop at the
// earliest match. The texts stay null and fp_id stays 0 until their keys are read.
FpEntry* append_entry() {
  FpEntry* entry = static_cast<FpEntry*>(std::calloc(1, sizeof(FpEntry)));
  if (entry == nullptr) {
    die("[0094] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
  }
  if (g_entries_tail == nullptr) {
    g_entries_head = entry;
  } else {
    g_entries_tail->next = entry;
  }
  g_entries_tail = entry;
  return entry;
}

// ---------------------------------------------------------------------------
// Scanning
// ---------------------------------------------------------------------------

// The walk of the three readers over the "fp_rule" records.
RecordWalk<FpKey> fp_rule_walk(YamlTokens& tokens) {
  // The counting, key and record passes all get their walk here, so they agree on what starts a
  // rule. The sizes taken from the count rest on that agreement.
  return RecordWalk<FpKey>(tokens, yaml_key::kFpRecord, fp_key);
}

// The position of a name in `keys` is also its slot in `lists`. A negative result means that the
// set does not hold the name.
int key_index(const FpIndex* index, const char* filename) {
  return ovra_rev_ordered_find(&index->keys, filename,
                               static_cast<uint32_t>(std::strlen(filename)));
}

// Head of list i, or null when the index has no such slot.
Rule* list_head(const FpIndex* index, int i) {
  if (index->lists == nullptr || i < 0 || i >= index->count) return nullptr;
  return index->lists[i].rule;
}

// State of one make_fp_list pass.
struct FpReader {
  FpIndex* index;
  Region* region;
  bool check;
  FpEntry* entry = nullptr;  // entry of the current rule
  char* filename = nullptr;  // current file name (heap), or null
  Rule* record = nullptr;    // current pattern record, or null

  // Ends the scope of the current name. It may be called when there is none, since free accepts
  // null.
  void forget_filename() {
    std::free(filename);
    filename = nullptr;
  }

  // Two copies are taken because their lifetimes differ: `filename` lasts until its scope ends,
  // perhaps several rules later, while the entry's copy lives as long as the entry list.
  void on_filename(const char* value) {
    // Without this reset, a sample that follows the new name before any detection would run
    // against the pattern of the previous file.
    record = nullptr;
    char* copy = strdup(value);
    char* entry_copy = strdup(value);
    if (copy == nullptr || entry_copy == nullptr) {
      die("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules\n");
    }
    if (entry == nullptr)
      die("[0096] Something wrong with yaml generator. Not found fp rule info\n");
    forget_filename();
    filename = copy;
    std::free(entry->filename);
    entry->filename = entry_copy;
  }

  // Puts the new record at the head of the name's list, so detections "first" and then "second"
  // under one name read back as second, first. Record and pattern text both go into the region,
  // because the image has to carry them.
  void on_detection_build(const char* value) {
    int i = key_index(index, filename);
    if (i < 0)
      die("[0100] Something wrong with yaml generator. Can't find info for %s\n", filename);
    Rule* rec = static_cast<Rule*>(brp_calloc(region, 1, sizeof(Rule)));
    if (rec == nullptr)
      die("[0101] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
    rec->pattern = brp_strdup(region, value);
    if (rec->pattern == nullptr) {
      die("[0102] Something wrong with yaml paser. Not enough of memory for %s\n", value);
    }
    // A pattern that does not compile does not stop the build. Its record is kept with status -1
    // and null code, and check mode reports it at the first sample, with [0106] or [0109].
    OVRA_STORE_COMPILED_EXPR(rec, , compile_region_expr(region, rec->pattern));
    // The old head has to be linked in before the slot is overwritten, or the earlier records of
    // this name would be lost.
    rec->next = list_head(index, i);
    index->lists[i].rule = rec;
    record = rec;
  }

  void on_detection_check(const char* value) {
    int i = key_index(index, filename);
    if (i < 0)
      die("[0097] Something wrong with yaml generator check. Can't find info for %s\n", filename);
    Rule* rec = list_head(index, i);
    if (rec == nullptr) {
      die("[0098] Something wrong with yaml generator check. Can't find info for %s. Empty list\n",
          filename);
    }
    // The pattern text alone identifies a record. If the same text was stored twice under one
    // name, the newest record is found, which serves as well because both were compiled from equal
    // text.
    while (rec != nullptr && (rec->pattern == nullptr || std::strcmp(rec->pattern, value) != 0)) {
      rec = rec->next;
    }
    if (rec == nullptr) {
      die("[0099] Something wrong with yaml generator check. Can't find info for %s. Rule %s\n",
          filename, value);
    }
    record = rec;
  }

  void on_detection(const char* value) {
    // Only the index work depends on a current file name. The entry below keeps its detection
    // either way, so a rule id can be resolved to its text even when no record was stored.
    if (filename != nullptr) {
      if (check) {
        on_detection_check(value);
      } else {
        on_detection_build(value);
      }
    }
    if (entry == nullptr)
      die("[0103] Something wrong with yaml generator. Not found fp rule info\n");
    char* copy = strdup(value);
    if (copy == nullptr) {
      die("[0095] Something wrong with yaml generator. Not enough of heap memory for fp_rules\n");
    }
    std::free(entry->detection);
    entry->detection = copy;
  }

  // Callers first make sure that `record` is set and its status is not negative, since a record
  // whose pattern failed to compile has no code to run.
  int run(const char* sample) const {
    return exec_stored_sample(record->code, record->code_size, record->study, record->study_size,
                              sample);
  }

  void on_check_right(const char* sample) {
    if (!check || filename == nullptr) return;
    if (record == nullptr) {
      die("[0104] Something wrong with yaml generator check. Can't find info for %s:      %s\n",
          filename, sample);
    }
    const char* pattern = record->pattern != nullptr ? record->pattern : "";
    if (record->status < 0) {
      die("[0106] Something wrong with yaml generator check. Can't find info for %s:        %s\n",
          pattern, sample);
    }
    // A result below 1 means no match. The match has to begin at the first character: `b+c`
    // accepts "bbcd" but not "abbc".
    if (run(sample) < 1) {
      die("[0105] Something wrong with yaml generator check. Can't find info for %s:        %s\n",
          pattern, sample);
    }
  }

  void on_check_wrong(const char* sample) {
    if (filename == nullptr) return;
    if (check) {
      if (record == nullptr) {
        die("[0107] Something wrong with yaml generator check. Can't find info for "
            "(right) %s:       %s\n",
            filename, sample);
      }
      const char* pattern = record->pattern != nullptr ? record->pattern : "";
      if (record->status < 0) {
        die("[0109] Something wrong with yaml generator check. Can't find info for "
            "(wrong) %s:        %s\n",
            pattern, sample);
      }
      if (run(sample) > 0) {
        die("[0108] Something wrong with yaml generator check. Can't find info for "
            "(wrong) %s:        %s\n",
            pattern, sample);
      }
    }
    // This runs in both modes. If only check mode ended the scope, the build would store a later
    // detection under the old name and the check would pass over it.
    forget_filename();
  }

  void on_fp_id(const char* value) {
    if (entry == nullptr)
      die("[0110] Something wrong with yaml generator. Not found fp rule info\n");
    entry->fp_id = leading_int(value);
  }

  void on_value(FpKey key, const char* text) {
    switch (key) {
      case FpKey::kNone:
        break;
      case FpKey::kFilename:
        on_filename(text);
        break;
      case FpKey::kDetection:
        on_detection(text);
        break;
      case FpKey::kCheckRight:
        on_check_right(text);
        break;
      case FpKey::kCheckWrong:
        on_check_wrong(text);
        break;
      case FpKey::kFpId:
        on_fp_id(text);
        break;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Entry list
// ---------------------------------------------------------------------------

const FpEntry* fp_entry_list() { return g_entries_head; }

// An entry whose rule gave no "fp_id" holds 0, so a lookup of 0 returns the first such entry.
const FpEntry* find_fp_entry(int32_t fp_id) {
  for (const FpEntry* e = g_entries_head; e != nullptr; e = e->next) {
    if (e->fp_id == fp_id) return e;
  }
  return nullptr;
}

// Pointers obtained earlier from fp_entry_list or find_fp_entry must not be used after this call.
void free_fp_entry_list() {
  FpEntry* e = g_entries_head;
  while (e != nullptr) {
    FpEntry* next = e->next;
    std::free(e->filename);
    std::free(e->detection);
    std::free(e);
    e = next;
  }
  // Both ends are reset because append_entry goes by the tail: a stale one would make it link the
  // next entry to freed memory.
  g_entries_head = nullptr;
  g_entries_tail = nullptr;
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

int32_t make_fp_list_count(const char* path) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0086] Failed to initialize parser!\n",
              "[0087] Failed to open file!\n");
  int32_t count = 0;
  RecordWalk<FpKey> walk = fp_rule_walk(tokens);
  while (walk.next()) {
    if (walk.event() == RecordWalk<FpKey>::Event::kRecordStart) ++count;
  }
  return count;
}

void make_fp_list_prepare_keys(const char* path, FpIndex* index, Region* region) {
  // One slot per rule is enough as long as each rule names one file. Repeated names leave slots at
  // the end unused: three rules naming two files give three slots, the last with a null head.
  index->count = make_fp_list_count(path);
  ovra_initialize_rev_ordered_set(&index->keys, index->count, region);
  index->lists = static_cast<RuleLink*>(brp_calloc(region, index->count, sizeof(RuleLink)));
  if (index->lists == nullptr) die("[0091] Failed to create fp_rules array!\n");

  YamlTokens tokens;
  tokens.open_or_die(path, "[0089] Failed to initialize parser!\n",
              "[0090] Failed to open file!\n");
  RecordWalk<FpKey> walk = fp_rule_walk(tokens);
  while (walk.next()) {
    if (walk.event() == RecordWalk<FpKey>::Event::kValue && walk.key() == FpKey::kFilename) {
      // A set that is full (a rule with two file names) refuses the name;
      // the detection under it then stops the build with [0100].
      const char* text = walk.scalar();
      ovra_rev_ordered_set_insert(&index->keys, text, static_cast<uint32_t>(std::strlen(text)));
    }
  }
}

int make_fp_list(const char* path, FpIndex* index, Region* region, int mode) {
  const bool check = mode != kFpBuild;
  // A build opens the file three times, to count rules, collect names and read records, because
  // the set and the array get their capacity before anything is put in them. The file must stay
  // unchanged throughout.
  if (!check) make_fp_list_prepare_keys(path, index, region);

  YamlTokens tokens;
  tokens.open_or_die(path, "[0092] Failed to initialize parser!\n",
              "[0093] Failed to open file!\n");
  FpReader reader{index, region, check};
  RecordWalk<FpKey> walk = fp_rule_walk(tokens);
  while (walk.next()) {
    // The entry has to exist before the first value of its rule arrives, because the handlers for
    // names, detections and ids die without one.
    if (walk.event() == RecordWalk<FpKey>::Event::kRecordStart) reader.entry = append_entry();
    if (walk.event() == RecordWalk<FpKey>::Event::kValue) reader.on_value(walk.key(), walk.scalar());
  }
  // The last name is still held here when no "check_wrong" came after it.
  reader.forget_filename();
  return 0;
}
