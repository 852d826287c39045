// Read-back verification of a restored image: every line list, every YAML
// section, the rules and the groups are read again from the sources and
// compared with what the image holds. The first difference ends the process
// with its numbered message; the image under test is then never installed.
// Nothing is allocated in the image: maps are searched with the lookup alone.
#include "make-storage/verify.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "allocator/region_info.h"
#include "make-storage/aux_tables.h"
#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/fp_rules.h"
#include "make-storage/groups.h"
#include "make-storage/line_lists.h"
#include "make-storage/rules.h"
#include "make-storage/source_file.h"
#include "make-storage/stored_expr.h"
#include "make-storage/yaml_keys.h"
#include "make-storage/yaml_tokens.h"

namespace {

// Passed as the last argument to the section readers and to ovra_make_env_table. test_restore_data
// takes a return value of 1 from most of those readers as a difference found.
constexpr int kCheck = 1;
// Size of the line and probe buffers. fgets stores at most 4095 bytes plus the terminator, so a
// longer line arrives in several pieces and each piece is looked up as an entry of its own.
constexpr size_t kLineBuffer = 4096;
// A relative name, like the list names in test_restore_data, so the check must run in the
// directory that holds the sources.
constexpr const char* kRulesYaml = "rules.yaml";

// ---- shared pieces ----------------------------------------------------------

// The absence probe: an entry followed by "1______1" must never be found.
std::string probe_of(const char* text) {
  // For example "a.php" becomes "a.php1______1". snprintf bounds the result to the buffer and
  // terminates it.
  char probe[kLineBuffer];
  std::snprintf(probe, sizeof probe, "%s1______1", text);
  return probe;
}

// Trims white space (isspace) at both ends, in place.
char* trim(char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  // Measured after the leading blanks are skipped. A line of blanks only has length 0 here and
  // comes back as an empty string, which the callers test for.
  size_t len = std::strlen(text);
  while (len > 0 && std::isspace(static_cast<unsigned char>(text[len - 1]))) text[--len] = '\0';
  return text;
}

// An open line list, or none when the file is missing: every list check
// treats a missing file as an empty list, as the readers do.
class LineFile {
 public:
  explicit LineFile(const char* path)
      : file_(open_source(path, &opened_)) {}
  ~LineFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same stream a second time in its destructor.
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;
  // Reads the next line (at most 4095 bytes) into the buffer.
  bool next() { return file_ != nullptr && std::fgets(line_, sizeof line_, file_) != nullptr; }
  // The pointer refers to the object's own buffer: trim() may write into it, and the next call of
  // next() overwrites it.
  char* line() { return line_; }

 private:
  SourceOpen opened_;  // the build has refused anything but a missing file
  FILE* file_;
  char line_[kLineBuffer];
};

void dump_text_map(StrMap* map) {
  StrMapIter it = map_iter_();
  while (const char* key = map_next_(map, &it)) {
    std::fprintf(stderr, "Array --%s-- --> --%s--\n", key, static_cast<const char*>(map_value_(&it)));
  }
}

// Values are copied out with memcpy because map values may sit at unaligned addresses, where
// reading through an int pointer would be undefined.
void dump_int_map(StrMap* map) {
  StrMapIter it = map_iter_();
  while (const char* key = map_next_(map, &it)) {
    int32_t value = 0;
    std::memcpy(&value, map_value_(&it), sizeof value);
    std::fprintf(stderr, "Array --%s-- --> --%d--\n", key, value);
  }
}

// `int_values` must match what the map holds. The text dump prints each value as a terminated
// string, so an integer map dumped that way would be read past its four bytes. The message is
// written as it stands and is not a format string.
[[noreturn]] void die_with_dump(const char* message, StrMap* map, bool int_values) {
  std::fputs(message, stderr);
  if (int_values) {
    dump_int_map(map);
  } else {
    dump_text_map(map);
  }
  std::fflush(stderr);
  std::exit(-1);
}

// A null stored text differs from every expected text, the empty one included, so a field that was
// never filled does not pass for an empty value.
bool same_text(const char* stored, const char* expected) {
  return stored != nullptr && std::strcmp(stored, expected) == 0;
}

// ---- rules ------------------------------------------------------------------

// The message for a key met before any "id" selected a rule; "action" and
// "funcname" have none and are then skipped.
const char* missing_rule_message(RuleKey key) {
  // Each returned text is used as a format with exactly one %s, which receives the value. A new
  // message must keep that form. The three keys that hold a text-or-expression matcher share one
  // message.
  switch (key) {
    case RuleKey::kDescription: return "[0031] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kDetection: return "[0034] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckRight: return "[0036] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckWrong: return "[0038] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckFp: return "[0040] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckBuf:
    case RuleKey::kFileOpName:
    case RuleKey::kFileOpContent: return "[0042] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckExt: return "[0046] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kScriptExt: return "[0049] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kLevel: return "[0052] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckMail: return "[0054] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kGroupId: return "[0056] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckBlock: return "[0065] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kDangerFiles: return "[0067] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kCheckBlockExcl: return "[0069] Something wrong with yaml paser. Can't find %s\n";
    case RuleKey::kTarget: return "[0300] Something wrong with yaml paser. Can't find %s\n";
    default: return nullptr;
  }
}

// The prefix selects the field to compare: "s:" the literal string, "c:" a single character, and
// "r:" or no prefix the pattern. For "c:" alone, value[2] is the terminator, so the read stays
// inside the string.
void check_detection(const Rule* rule, const char* value) {
  if (std::strncmp(value, "s:", 2) == 0) {
    if (!same_text(rule->detection_string, value + 2)) {
      die("[00193] Something wrong with yaml paser. Can't find %s\n", value);
    }
    return;
  }
  if (std::strncmp(value, "c:", 2) == 0) {
    if (rule->detection_char != value[2]) die("[0194] Something wrong with yaml paser. Can't find %s\n", value);
    return;
  }
  const char* text = std::strncmp(value, "r:", 2) == 0 ? value + 2 : value;
  // The stored pattern is expected to begin with '^'. Both "r:foo" and "foo" must be stored as
  // "^foo", while "r:^foo" is compared as "^foo" without a second anchor.
  std::string anchored(text[0] == '^' ? "" : "^");
  anchored += text;
  if (!same_text(rule->pattern, anchored.c_str())) {
    die("[0035] Something wrong with yaml paser. Can't find %s\n", value);
  }
}

// Checks one matcher of a rule. A value under three characters, or without a colon in second
// place, must have been stored as kMatchNone. Otherwise the letter before the colon selects the
// kind: 'r' is an expression, anything else plain text.
void check_rule_re(const RuleRe& re, const char* key, const char* value, unsigned long id) {
  const size_t len = std::strlen(value);
  if (len < 3 || value[1] != ':') {
    if (re.kind != kMatchNone) {
      die("[0045] Something wrong with yaml paser. Can't find %s %s. For id %lu\n", key, value, id);
    }
    return;
  }
  const char* text = value + 2;
  // The stored length excludes the two prefix characters: "r:ab" has len 4, so re.len must be 2
  // and re.text must be "ab". An expression must also have a status that is not negative.
  const bool same = re.len == static_cast<int32_t>(len - 2) && same_text(re.text, text);
  if (value[0] == 'r') {
    if (re.kind != kMatchRegex || !same || re.status < 0) {
      die("[0043] Something wrong with yaml paser. Can't find %s %s. For id %lu\n", key, value, id);
    }
  } else if (re.kind != kMatchText || !same) {
    die("[0044] Something wrong with yaml paser. Can't find %s %s. For id %lu\n", key, value, id);
  }
}

// The comparison goes one way: each name in the source list must be in the rule's map, but
// additional names in the map are not reported.
void check_funcname(const Rule* rule, const char* value, unsigned long id) {
  if (rule->has_funcs != 1) {
    die("[0062] Something wrong with yaml paser. No functions for string %s for %lu\n", value, id);
  }
  for (const std::string& token : split_list_value(value)) {
    if (rule->funcs == nullptr || map_get_(rule->funcs, token.c_str()) == nullptr) {
      die("[0063] Something wrong with yaml paser. Not found function %s for %lu in list %s\n",
          token.c_str(), id, value);
    }
  }
}

void check_danger_files(const Rule* rule, const char* value) {
  for (const std::string& token : split_list_value(value)) {
    // Tested inside the loop, so a value that splits into no tokens demands nothing of the rule.
    // Each token names its own list file, and the entries of all of them must be found in the
    // rule's single set.
    if (rule->has_danger_files != 1) {
      die("[0068] Something wrong with yaml paser. Can't find susp group. For %s\n", value);
    }
    check_file_rev_ordered_set(danger_list_path(token).c_str(), &rule->danger_files);
  }
}

// Restored rules by id: the first rule of the list with each id, as a walk
// from the head would find it. Built once per test, on the heap, so that
// looking up every rule of a large set stays linear.
class RuleIndex {
 public:
  explicit RuleIndex(Rule* first) {
    for (Rule* rule = first; rule != nullptr; rule = rule->next) {
      // emplace leaves an existing entry alone, so of several rules with the same key the one
      // nearest the head stays selected.
      by_id_.emplace(static_cast<uint32_t>(rule->id), rule);
    }
  }
  // Selects the rule the "id" value names; dies when there is none.
  Rule* find(const char* value) const {
    unsigned long id = 0;
    if (!parse_unsigned_value(value, &id)) {
      const int err = errno;
      die("[0195] Can't convert a %s into unsigned int (Errno:%d, %s)\n", value, err, std::strerror(err));
    }
    // Ids are compared in their low 32 bits; a stored id outside them never
    // matches.
    auto it = by_id_.find(static_cast<uint32_t>(id));
    // The lookup key is narrowed, the stored id is not. With a 64-bit long, a source id of
    // 4294967301 narrows to 5 and selects stored rule 5. A stored id of 4294967301 is also indexed
    // under 5, but fails this comparison and ends with [0030].
    if (it == by_id_.end() || it->second->id != static_cast<int64_t>(static_cast<uint32_t>(id))) {
      die("[0030] Something wrong with yaml paser. Error with rule id %s\n", value);
    }
    return it->second;
  }

 private:
  std::unordered_map<uint32_t, Rule*> by_id_;
};

// Compares one source value with the field it was stored in. It returns only when they agree, or
// when the key has no comparison here; a difference ends the process through die().
void check_rule_value(Rule* rule, RuleKey key, const char* value) {
  const unsigned long id = static_cast<unsigned long>(rule->id);
  switch (key) {
    case RuleKey::kDescription:
      if (!same_text(rule->description, value)) die("[0033] Something wrong with yaml paser. Can't find %s\n", value);
      break;
    case RuleKey::kDetection:
      check_detection(rule, value);
      break;
    case RuleKey::kCheckRight:
      // The sample must match, so a result below 1 fails, including the negative codes
      // exec_stored_sample returns for missing or inconsistent blocks. Rules of other detection
      // kinds skip the sample.
      if (rule->detection_kind == kDetectionRegex &&
          (rule->status < 0 ||
           exec_stored_sample(rule->code, rule->code_size, rule->study, rule->study_size, value) < 1)) {
        die("[0037] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    case RuleKey::kCheckWrong:
      // The status is tested first because a missing compiled block gives a negative result, which
      // would otherwise look like the expected "no match".
      if (rule->detection_kind == kDetectionRegex &&
          (rule->status < 0 ||
           exec_stored_sample(rule->code, rule->code_size, rule->study, rule->study_size, value) > 0)) {
        die("[0039] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    case RuleKey::kCheckFp:
      // Only a value that reads as 0 is compared: it must have set no_fp_check to 1. Other values
      // demand nothing.
      if (leading_int(value) == 0 && rule->no_fp_check != 1) {
        die("[0041] Something wrong with yaml paser. Can't find check_fp %s. For id %lu\n", value, id);
      }
      break;
    case RuleKey::kCheckBuf:
      check_rule_re(rule->check_buf, "check_buf", value, id);
      break;
    case RuleKey::kFileOpName:
      check_rule_re(rule->file_op_name, "file_op_name", value, id);
      break;
    case RuleKey::kFileOpContent:
      check_rule_re(rule->file_op_content, "file_op_content", value, id);
      break;
    case RuleKey::kCheckExt:
      if (!same_text(rule->check_ext, value)) die("[0047] Something wrong with yaml paser. Can't find %s\n", value);
      // The length is stored apart from the text, so an equal text alone would not show a wrong
      // length.
      if (rule->check_ext_len != std::strlen(value)) {
        die("[0048] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    case RuleKey::kScriptExt:
      // The first two characters are a prefix and are not stored: "r:php" requires the text "php"
      // and the length 3. A value without that form must have left script_ext null.
      if (std::strlen(value) >= 3 && value[1] == ':') {
        if (!same_text(rule->script_ext, value + 2)) {
          die("[0050] Something wrong with yaml paser. Can't find %s\n", value);
        }
        if (rule->script_ext_len != std::strlen(value + 2)) {
          die("[0051] Something wrong with yaml paser. Can't find %s\n", value);
        }
      } else if (rule->script_ext != nullptr) {
        die("[0050] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    case RuleKey::kLevel: {
      long level = 0;
      if (!parse_signed_value(value, &level)) {
        // errno is saved before the arguments of die() are evaluated, so the number and the text
        // printed describe the same error.
        const int err = errno;
        die("[0201] Can't convert a %s signed long (Errno:%d, %s)\n", value, err, std::strerror(err));
      }
      if (rule->level != level) die("[0053] Something wrong with yaml paser. Can't find %s\n", value);
      break;
    }
    case RuleKey::kCheckMail:
      if (rule->check_mail != leading_int(value)) die("[0055] Something wrong with yaml paser. Can't find %s\n", value);
      break;
    case RuleKey::kGroupId: {
      unsigned long group = 0;
      if (!parse_unsigned_value(value, &group)) {
        const int err = errno;
        die("[0199] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err, std::strerror(err));
      }
      // Both sides are narrowed to 32 bits, so ids are equal here when their low halves are,
      // whatever the signedness of the stored field.
      if (static_cast<uint32_t>(rule->group_id) != static_cast<uint32_t>(group)) {
        die("[0057] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    }
    case RuleKey::kAction: {
      const int32_t expected = action_code(value);
      if (rule->action != expected) {
        // The table holds pairs, a message number and an action name. An expected code of 1 picks
        // kShould[2] and kShould[3], "[0059]" and "BLOCK". It covers the codes 0 to 2, so a new
        // action code at or below kActionKill needs its own pair.
        static const char* const kShould[] = {"[0058]", "LOG", "[0059]", "BLOCK", "[0060]", "KILL"};
        if (expected <= kActionKill) {
          die("%s Something wrong with yaml paser. Incorrect action %s for %lu. Should be %s\n",
              kShould[2 * expected], value, id, kShould[2 * expected + 1]);
        }
        die("[0061] Something wrong with yaml paser. Incorrect action %s for %lu. Should be no action\n",
            value, id);
      }
      break;
    }
    case RuleKey::kFuncname:
      check_funcname(rule, value, id);
      break;
    case RuleKey::kCheckBlock:
      // This key and the exclusive variant below share the field check_block, with 1 for this one
      // and 2 for the other. A rule that says yes to both cannot satisfy both checks.
      if (is_yes(value) && rule->check_block != 1) {
        die("[0066] Something wrong with yaml paser. Can't find check_blocked %s. For id %lu\n", value, id);
      }
      break;
    case RuleKey::kCheckBlockExcl:
      if (is_yes(value) && rule->check_block != 2) {
        die("[0070] Something wrong with yaml paser. Can't find check_blocked_excl %s. For id %lu\n", value, id);
      }
      break;
    case RuleKey::kDangerFiles:
      check_danger_files(rule, value);
      break;
    case RuleKey::kTarget: {
      const uint32_t bits = target_bits(value);
      // The complete bit set is compared, so a bit too many in the image is reported as well as
      // one too few.
      if (bits != rule->target) {
        die("[0301] Something wrong with yaml paser. Val %s=%d but restored %d\n", value,
            static_cast<int>(bits), static_cast<int>(rule->target));
      }
      break;
    }
    case RuleKey::kId:  // selects the rule (test_detectors)
    case RuleKey::kScript:
    case RuleKey::kCheckFpList:
    case RuleKey::kNone:
      break;
  }
}

// ---- rule groups ------------------------------------------------------------

RuleGroup* find_group(RuleGroup* first, const char* value) {
  // Walks the list from the head and returns the first group whose low 32 id bits match. The
  // closing die() does not return, so callers get a valid group or the process has ended.
  unsigned long id = 0;
  if (!parse_unsigned_value(value, &id)) {
    const int err = errno;
    die("[0197] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err, std::strerror(err));
  }
  for (RuleGroup* group = first; group != nullptr; group = group->next) {
    if (static_cast<uint32_t>(group->group_id) == static_cast<uint32_t>(id)) return group;
  }
  die("[0077] Something wrong with yaml paser. Error with group id %s\n", value);
}

void check_group_value(RuleGroup* group, GroupKey key, const char* value) {
  // No "id" has selected a group yet. The three compared keys each have a message for this; other
  // keys are ignored.
  if (group == nullptr) {
    if (key == GroupKey::kGroupName) die("[0078] Something wrong with yaml paser. Can't find %s\n", value);
    if (key == GroupKey::kAppNameId) die("[0080] Something wrong with yaml paser. Can't find %s\n", value);
    if (key == GroupKey::kEnabled) die("[0082] Something wrong with yaml paser. Can't find %s\n", value);
    return;
  }
  switch (key) {
    case GroupKey::kGroupName:
      if (!same_text(group->group_name, value)) die("[0079] Something wrong with yaml paser. Can't find %s\n", value);
      break;
    case GroupKey::kAppNameId: {
      unsigned long app = 0;
      if (!parse_unsigned_value(value, &app)) {
        const int err = errno;
        die("[0196] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err, std::strerror(err));
      }
      if (group->app_name_id != static_cast<uint32_t>(app)) {
        die("[0081] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    }
    case GroupKey::kEnabled:
      // Only the exact text "yes" expects 1. Any other text, such as "no" or "Yes", expects 0.
      if (group->enabled != (std::strcmp(value, "yes") == 0 ? 1 : 0)) {
        die("[0083] Something wrong with yaml paser. Can't find %s\n", value);
      }
      break;
    default:
      break;
  }
}

}  // namespace

// ---- line lists ---------------------------------------------------------------

void check_file_rev_ordered_set(const char* path, const RevOrderedSet* set) {
  // The list is shared by the whole process, so it is emptied first: entries left by an earlier
  // caller would otherwise be looked up in this set. It is emptied again at the end.
  free_susp_list();
  add_susp_file_to_list(path);
  for (const SuspNode* node = susp_list_head(); node != nullptr; node = node->next) {
    const uint32_t len = static_cast<uint32_t>(std::strlen(node->text));
    if (ovra_rev_ordered_find(set, node->text, len) < 0) die("[0130] Something wrong on finding of %s\n", node->text);
    const std::string probe = probe_of(node->text);
    // A lookup that accepts too much would pass the test above for every entry; the probe exposes
    // it. Here a result of 0 or more means found.
    if (ovra_rev_ordered_find(set, probe.c_str(), static_cast<uint32_t>(probe.size())) >= 0) {
      die("[0131] Something wrong on finding of %s(should be absent)\n", probe.c_str());
    }
  }
  free_susp_list();
}

// Every line that is not blank must be a key of the map, and its probe must not be. Keys that the
// map holds beyond the file are not noticed.
void check_file(const char* path, StrMap* map) {
  LineFile file(path);
  while (file.next()) {
    const char* text = trim(file.line());
    if (*text == '\0') continue;
    if (map_get_(map, text) == nullptr) die("[0132] Something wrong on finding of %s, filename: '%s'\n", text, path);
    const std::string probe = probe_of(text);
    if (map_get_(map, probe.c_str()) != nullptr) {
      die("[0133] Something wrong on finding of %s(should be absent), filename: '%s'\n", probe.c_str(), path);
    }
  }
}

int check_param(const char* line, size_t len, StrMap* hooked_funcs) {
  ParamsLine parsed{};
  // Lines that do not parse, and lines whose flags are 0, are skipped. A difference is reported by
  // die(), so the return value is 0 whenever the function returns.
  if (!parse_params_line(line, len, &parsed) || parsed.flags == 0) return 0;
  // The name is given by pointer and length, so it is copied to obtain the terminated string that
  // the lookup takes.
  const std::string name(parsed.name, parsed.name_len);
  const auto* code = static_cast<const char*>(map_get_(hooked_funcs, name.c_str()));
  if (code == nullptr) die("[0134] Something wrong on params checking %s\n", name.c_str());
  // The third character of the stored value is the flags as a digit: flags of 3 require '3' there.
  if (code[2] != '0' + parsed.flags) die("[0135] Something wrong on params value checking %s\n", name.c_str());
  return 0;
}

// Unlike check_file, this passes lines on untrimmed, so the length given to check_param includes
// the newline when there is one.
void check_file_param(const char* path, StrMap* hooked_funcs) {
  LineFile file(path);
  while (file.next()) check_param(file.line(), std::strlen(file.line()), hooked_funcs);
}

void check_file_rce(const char* path, const RcePattern* first) {
  LineFile file(path);
  while (file.next()) {
    const char* line = trim(file.line());
    if (*line == '\0') continue;
    // A line has three fields split by the first two bars. The first field is not compared, and
    // the pattern is everything after the second bar, so it may contain bars itself.
    const char* bar = std::strchr(line, '|');
    if (bar == nullptr) die("[0137] Something wrong on rce checking %s\n", line);
    const char* second = std::strchr(bar + 1, '|');
    if (second == nullptr) die("[0138] Something wrong on rce checking %s\n", line);
    // The middle field must be exactly "log". In "x|log|abc" the bars are at 1 and 5, so 5 - 1 - 1
    // = 3 and log is 1; "x|logs|abc" gives 4 and log is 0.
    const int32_t log = (second - bar - 1 == 3 && std::strncmp(bar + 1, "log", 3) == 0) ? 1 : 0;
    bool found = false;
    for (const RcePattern* p = first; p != nullptr && !found; p = p->next) {
      // Text and log flag must agree in the same record; a record with the right pattern but the
      // other flag does not count.
      found = p->log == log && same_text(p->pattern, second + 1);
    }
    if (!found) die("[0139] Something wrong on rce checking %s\n", line);
  }
}

// ---- rules and groups -----------------------------------------------------------

void test_detectors(const char* path, Rule* first, Region* /*region*/) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0028] Failed to initialize parser!\n", "[0029] Failed to open file!\n");
  Rule* selected = nullptr;
  // Built before the walk because index.find() runs for every "id" value in the file.
  const RuleIndex index(first);
  RecordWalk<RuleKey> walk(tokens, yaml_key::kRuleRecord, rule_key);
  while (walk.next()) {
    if (walk.event() == RecordWalk<RuleKey>::Event::kRecordStart) {
      // Every rule names its id first; a value met before it must not be
      // compared with the rule before.
      walk.forget_key();
      selected = nullptr;
    } else if (walk.event() == RecordWalk<RuleKey>::Event::kValue) {
      const char* text = walk.scalar();
      const RuleKey key = walk.key();
      if (key == RuleKey::kId) {
        selected = index.find(text);
      } else if (key != RuleKey::kNone) {
        // A value came before the record's id. Keys without a message are passed over; for the
        // others the message serves as the format and the value as its argument.
        if (selected == nullptr) {
          if (const char* message = missing_rule_message(key)) die(message, text);
        } else {
          check_rule_value(selected, key, text);
        }
      }
    }
  }
}

// Follows the same scheme as test_detectors: a record start clears the selection, an id selects a
// group, and later values are compared with it. A value before the id goes on with a null group,
// which check_group_value handles.
void test_groups_detectors(const char* path, RuleGroup* first) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0075] Failed to initialize parser!\n", "[0076] Failed to open file!\n");
  RuleGroup* selected = nullptr;
  RecordWalk<GroupKey> walk(tokens, yaml_key::kRuleGroupRecord, group_key);
  while (walk.next()) {
    if (walk.event() == RecordWalk<GroupKey>::Event::kRecordStart) {
      walk.forget_key();
      selected = nullptr;
    } else if (walk.event() == RecordWalk<GroupKey>::Event::kValue) {
      const char* text = walk.scalar();
      if (walk.key() == GroupKey::kGroupId) {
        selected = find_group(first, text);
      } else if (walk.key() != GroupKey::kNone) {
        check_group_value(selected, walk.key(), text);
      }
    }
  }
}

void check_rules_groups_list(Rule* first_rule, RuleGroup* first_group) {
  // The group ids of every cell, per rule id, in the order a walk over all
  // groups and their cells meets them.
  std::unordered_map<int64_t, std::vector<int32_t>> cells_by_rule;
  for (RuleGroup* group = first_group; group != nullptr; group = group->next) {
    for (RuleGroupCell* cell = group->rules; cell != nullptr; cell = cell->next) {
      // A cell without a rule belongs to no rule id and has nothing to compare.
      if (cell->rule == nullptr) continue;
      // Packed fields are copied out: containers take references.
      const int64_t rule_id = cell->rule->id;
      const int32_t group_id = group->group_id;
      cells_by_rule[rule_id].push_back(group_id);
    }
  }
  for (Rule* rule = first_rule; rule != nullptr; rule = rule->next) {
    const unsigned long id = static_cast<unsigned long>(rule->id);
    if (rule->group_id == 0) die("[0127] Something wrong in rule id %lu and group\n", id);
    const int64_t rule_id = rule->id;
    auto it = cells_by_rule.find(rule_id);
    // An entry is created only together with its first group id, so a missing entry means that no
    // group holds a cell for this rule.
    if (it == cells_by_rule.end()) {
      die("[0129] Something wrong in rule id %lu and group %u does not exists\n", id,
          static_cast<unsigned>(rule->group_id));
    }
    // All cells of the rule must lie in its own group. A rule with group_id 2 and cells in groups
    // 2 and 3 passes the first and ends with [0128] at the second.
    for (const int32_t group_id : it->second) {
      if (group_id != rule->group_id) {
        die("[0128] Something wrong in rule id %lu and group. Should be in %u but it is in %u\n", id,
            static_cast<unsigned>(rule->group_id), static_cast<unsigned>(group_id));
      }
    }
  }
}

// ---- entry point -----------------------------------------------------------------

void test_restore_data(Region* image, Region* full) {
  // Pointer number 0 of the image must be its GlobalData root; everything checked below is reached
  // from it.
  auto* root = static_cast<GlobalData*>(brp_get_pointer_with_number(image, 0));
  if (root == nullptr) die("[0140] Something wrong on restore pointer test\n");

  check_file_rev_ordered_set("exclude_files_list", &root->exclude_files);
  check_file("black_urls_list", &root->black_urls);
  check_file_param("params_pattern_list", &root->hooked_funcs);
  check_file_rce("rce_patterns_list", root->rce_patterns);

  // The section readers below need the second region. With a null `full` they are skipped, while
  // the line lists above and the checks after this block still run.
  if (full != nullptr) {
    if (make_transformators(kRulesYaml, &root->hooked_funcs, full, kCheck) == 1) {
      die_with_dump("[0141] Something wrong in STRING PREPARE\n", &root->hooked_funcs, false);
    }
    if (make_groups(kRulesYaml, &root->groups, full, kCheck) == 1) {
      die_with_dump("[0142] Something wrong in STRING PREPARE\n", &root->groups, false);
    }
    if (make_danger(kRulesYaml, &root->hooked_funcs, full, kCheck) == 1) {
      die_with_dump("[0143] Something wrong in STRING DANGER PREPARE\n", &root->hooked_funcs, false);
    }
    if (make_writeloggers(kRulesYaml, &root->writeloggers, full, kCheck) == 1) {
      // The true selects the integer dump, because this map holds numbers where the others dumped
      // here hold text.
      die_with_dump("[0144] Something wrong in WRITELOGGERS PREPARE\n", &root->writeloggers, true);
    }
    if (make_signs(kRulesYaml, &root->signs, full, kCheck) == 1) die("[0190] Something wrong in signs\n");
    make_fp_list(kRulesYaml, &root->fp_index, full, kCheck);
  }

  static const struct {
    const char* name;
    const char* message;
  } kRequired[] = {
      {"system", "[0145] Something wrong in STRING PREPARE_exec\n"},
      {"include", "[0146] Something wrong in STRING PREPARE_url\n"},
      {"fopen", "[0147] Something wrong in STRING PREPARE_file\n"},
  };
  // These three names must be present whatever the sources say, so an image built from sources
  // that lack them is refused too.
  for (const auto& required : kRequired) {
    if (map_get_(&root->hooked_funcs, required.name) == nullptr) {
      die_with_dump(required.message, &root->hooked_funcs, false);
    }
  }

  test_detectors(kRulesYaml, root->rules, full);
  test_groups_detectors(kRulesYaml, root->rule_groups);
  ovra_make_env_table(full, &root->env_names, kCheck);
  // Unlike the walks above, this reads no source: it checks that the rules and groups inside the
  // image agree with each other.
  check_rules_groups_list(root->rules, root->rule_groups);
}
