// False-positive rules: the "fp_rules" section reader in build and check
// mode, and the process-wide entry list that detector rules resolve ids with.
#include "make-storage/fp_rules.h"

#include <cstdlib>
#include <cstring>

#include "containers/rev_set.h"
#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/line_lists.h"
#include "make-storage/rules.h"
#include "make-storage/stored_expr.h"
#include "make-storage/yaml_tokens.h"

namespace {

// ---------------------------------------------------------------------------
// Process-wide entry list
// ---------------------------------------------------------------------------

FpEntry* g_entries_head = nullptr;
FpEntry* g_entries_tail = nullptr;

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

enum FpKey {
  kFpKeyNone = 0,
  kFpKeyFilename = 1,
  kFpKeyDetection = 2,
  kFpKeyCheckRight = 3,
  kFpKeyCheckWrong = 4,
  kFpKeyFpId = 5,
};

FpKey fp_key_from_name(const char* name) {
  if (std::strcmp(name, "filename") == 0) return kFpKeyFilename;
  if (std::strcmp(name, "detection") == 0) return kFpKeyDetection;
  if (std::strcmp(name, "check_right") == 0) return kFpKeyCheckRight;
  if (std::strcmp(name, "check_wrong") == 0) return kFpKeyCheckWrong;
  if (std::strcmp(name, "fp_id") == 0) return kFpKeyFpId;
  return kFpKeyNone;
}

// The shared token walk of the three readers: a block end leaves the rule,
// key/value tokens set and clear the key flag, and a key "fp_rule" outside a
// rule enters one. `on_rule_start()` runs for each rule start,
// `on_scalar(is_key, text)` for every scalar inside a rule.
template <typename OnRuleStart, typename OnScalar>
void scan_fp_rules(YamlTokens& tokens, OnRuleStart on_rule_start, OnScalar on_scalar) {
  bool in_rule = false;
  bool is_key = false;
  while (tokens.next()) {
    switch (tokens.type()) {
      case YAML_BLOCK_END_TOKEN:
        in_rule = false;
        break;
      case YAML_KEY_TOKEN:
        is_key = true;
        break;
      case YAML_VALUE_TOKEN:
        is_key = false;
        break;
      case YAML_SCALAR_TOKEN:
        if (!in_rule) {
          if (is_key && std::strcmp(tokens.scalar(), "fp_rule") == 0) {
            in_rule = true;
            on_rule_start();
          }
        } else {
          on_scalar(is_key, tokens.scalar());
        }
        break;
      default:
        break;
    }
  }
}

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
  FpKey key = kFpKeyNone;
  FpEntry* entry = nullptr;  // entry of the current rule
  char* filename = nullptr;  // current file name (heap), or null
  Rule* record = nullptr;    // current pattern record, or null

  void forget_filename() {
    std::free(filename);
    filename = nullptr;
  }

  void on_filename(const char* value) {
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
    STORE_COMPILED_EXPR(rec, , compile_region_expr(region, rec->pattern));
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
    forget_filename();
  }

  void on_fp_id(const char* value) {
    if (entry == nullptr)
      die("[0110] Something wrong with yaml generator. Not found fp rule info\n");
    entry->fp_id = leading_int(value);
  }

  void on_scalar(bool is_key, const char* text) {
    if (is_key) {
      key = fp_key_from_name(text);
      return;
    }
    switch (key) {
      case kFpKeyNone:
        break;
      case kFpKeyFilename:
        on_filename(text);
        break;
      case kFpKeyDetection:
        on_detection(text);
        break;
      case kFpKeyCheckRight:
        on_check_right(text);
        break;
      case kFpKeyCheckWrong:
        on_check_wrong(text);
        break;
      case kFpKeyFpId:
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

const FpEntry* find_fp_entry(int32_t fp_id) {
  for (const FpEntry* e = g_entries_head; e != nullptr; e = e->next) {
    if (e->fp_id == fp_id) return e;
  }
  return nullptr;
}

void free_fp_entry_list() {
  FpEntry* e = g_entries_head;
  while (e != nullptr) {
    FpEntry* next = e->next;
    std::free(e->filename);
    std::free(e->detection);
    std::free(e);
    e = next;
  }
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
  scan_fp_rules(
      tokens, [&] { ++count; }, [](bool, const char*) {});
  return count;
}

void make_fp_list_prepare_keys(const char* path, FpIndex* index, Region* region) {
  index->count = make_fp_list_count(path);
  ovra_initialize_rev_ordered_set(&index->keys, index->count, region);
  index->lists = static_cast<RuleLink*>(brp_calloc(region, index->count, sizeof(RuleLink)));
  if (index->lists == nullptr) die("[0091] Failed to create fp_rules array!\n");

  YamlTokens tokens;
  tokens.open_or_die(path, "[0089] Failed to initialize parser!\n",
              "[0090] Failed to open file!\n");
  FpKey key = kFpKeyNone;
  scan_fp_rules(
      tokens, [] {},
      [&](bool is_key, const char* text) {
        if (is_key) {
          FpKey k = fp_key_from_name(text);
          key = (k == kFpKeyFilename || k == kFpKeyDetection) ? k : kFpKeyNone;
        } else if (key == kFpKeyFilename) {
          // A set that is full (a rule with two file names) refuses the name;
          // the detection under it then stops the build with [0100].
          ovra_rev_ordered_set_insert(&index->keys, text, static_cast<uint32_t>(std::strlen(text)));
        }
      });
}

int make_fp_list(const char* path, FpIndex* index, Region* region, int mode) {
  const bool check = mode != kFpBuild;
  if (!check) make_fp_list_prepare_keys(path, index, region);

  YamlTokens tokens;
  tokens.open_or_die(path, "[0092] Failed to initialize parser!\n",
              "[0093] Failed to open file!\n");
  FpReader reader{index, region, check};
  scan_fp_rules(
      tokens,
      [&] { reader.entry = append_entry(); },
      [&](bool is_key, const char* text) { reader.on_scalar(is_key, text); });
  reader.forget_filename();
  return 0;
}
