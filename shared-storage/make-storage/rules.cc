// Detector rules: the "rules" section reader.
#include "make-storage/rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "containers/rev_set.h"
#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/fp_rules.h"
#include "make-storage/line_lists.h"
#include "make-storage/stored_expr.h"
#include "make-storage/yaml_keys.h"
#include "make-storage/yaml_tokens.h"

namespace {

// Zero-filled allocation leaves every pointer null and every length and flag 0, so the apply_*
// functions can free a field's previous value without asking whether there was one. The function
// map is allocated here because apply_funcname uses it without a null check.
Rule* new_heap_rule() {
  Rule* rule = static_cast<Rule*>(std::calloc(1, sizeof(Rule)));
  if (rule == nullptr) die("[0011] Something wrong with yaml generator. Not enough of memory\n");
  rule->action = kActionNone;
  rule->funcs = static_cast<StrMap*>(std::calloc(1, sizeof(StrMap)));
  if (rule->funcs == nullptr) {
    die("[0012] Something wrong with yaml paser. Not enough of memory for rules function map "
        "creation\n");
  }
  return rule;
}

// Returns a heap copy of `text` that replaces `old` (released); dies with
// `message` (one %s, the value) when the copy fails.
char* replace_text(char* old, const char* text, const char* message, const char* value) {
  // The new copy exists before the old text is released, so `old` may be null (first use of the
  // key) or the value of a repeated key.
  char* copy = strdup(text);
  if (copy == nullptr) die(message, value);
  std::free(old);
  return copy;
}

// "detection": r: regex, s: string, c: one character, else a regex of the
// whole value. Regexes are anchored with '^' unless they already start so.
void apply_detection(Rule* rule, const char* value) {
  // Works on a private copy: `regex` points into it, past the two-byte prefix when there is one.
  // For example "r:foo" and "foo" both end as the pattern "^foo", "r:^foo" stays "^foo", and
  // "s:foo" stores the plain text "foo" with length 3.
  char* work = strdup(value);
  if (work == nullptr)
    die("[0014] Something wrong with yaml paser. Not enough of memory for copy for %s\n", value);
  const char* regex = nullptr;
  const char* anchored_message = nullptr;
  if (std::strncmp(work, "r:", 2) == 0) {
    regex = work + 2;
    anchored_message = "[0005] Something wrong with yaml paser. Not enough of memory for %s\n";
  } else if (std::strncmp(work, "s:", 2) == 0) {
    // Only the kind is switched here. A pattern left by an earlier regex "detection" of the same
    // rule stays owned by the rule, and report_refused_expressions ignores it because it tests the
    // kind first.
    rule->detection_kind = kDetectionString;
    rule->detection_string = replace_text(
        rule->detection_string, work + 2,
        "[0191] Something wrong with yaml paser. Not enough of memory for %s\n", value);
    rule->detection_string_len = std::strlen(rule->detection_string);
  } else if (std::strncmp(work, "c:", 2) == 0) {
    rule->detection_kind = kDetectionChar;
    // For a bare "c:" this reads the terminator, so the stored character is 0.
    rule->detection_char = work[2];
  } else {
    regex = work;
    anchored_message = "[0192] Something wrong with yaml paser. Not enough of memory for %s\n";
  }
  if (regex != nullptr) {
    rule->detection_kind = kDetectionRegex;
    size_t n = std::strlen(regex);
    bool has_anchor = regex[0] == '^';
    // One byte for the terminator and one more when '^' has to be added: "foo" has n = 3 and gets
    // 5 bytes, "^foo" has n = 4 and gets 5 as well. Both copies below take n + 1 bytes to bring
    // the terminator along.
    char* pattern = static_cast<char*>(std::malloc(n + (has_anchor ? 1 : 2)));
    if (pattern == nullptr) die(anchored_message, value);
    if (has_anchor) {
      std::memcpy(pattern, regex, n + 1);
    } else {
      pattern[0] = '^';
      std::memcpy(pattern + 1, regex, n + 1);
    }
    // A repeated "detection" key replaces the earlier expression, so its text and both compiled
    // blocks go together before the new ones are stored.
    std::free(rule->pattern);
    std::free(rule->code);
    std::free(rule->study);
    rule->pattern = pattern;
    OVRA_STORE_COMPILED_EXPR(rule, , compile_heap_expr(pattern));
  }
  // Has to come last, since `regex` points into this buffer. What the rule keeps are separate
  // copies.
  std::free(work);
}

// "check_buf", "file_op_name", "file_op_content": "<k>:<text>", at least three
// characters; 'r' compiles the text as it is, any other letter is plain text.
void apply_rule_re(RuleRe* re, const char* value) {
  // The length test comes first so that value[1] exists and value + 2 is not empty. A value in
  // another form is skipped without an error and leaves whatever an earlier key stored: "r:" is
  // ignored, "r:a" gives the text "a" with length 1.
  if (std::strlen(value) < 3 || value[1] != ':') return;
  // Zeroes the whole record as well, so a plain text that replaces a regex keeps no compiled block
  // or status of the old one.
  free_rule_re(re);
  re->text = strdup(value + 2);
  if (re->text == nullptr)
    die("[0015] Something wrong with yaml paser. Not enough of memory for %s\n", value);
  re->len = static_cast<int32_t>(std::strlen(re->text));
  if (value[0] == 'r') {
    re->kind = kMatchRegex;
    OVRA_STORE_COMPILED_EXPR(re, , compile_heap_expr(re->text));
  } else {
    re->kind = kMatchText;
  }
}

// Same value form as apply_rule_re, but these fields lie directly in the Rule, so they are reset
// by hand instead of through free_rule_re.
void apply_script_ext(Rule* rule, const char* value) {
  if (std::strlen(value) < 3 || value[1] != ':') return;
  std::free(rule->script_ext);
  std::free(rule->script_ext_code);
  std::free(rule->script_ext_study);
  // The pointers must be cleared after the frees: a plain-text value stores no new blocks below,
  // and free_rule would otherwise release the old ones a second time.
  rule->script_ext_code = nullptr;
  rule->script_ext_code_size = 0;
  rule->script_ext_study = nullptr;
  rule->script_ext_study_size = 0;
  rule->script_ext_status = 0;
  rule->script_ext = strdup(value + 2);
  if (rule->script_ext == nullptr)
    die("[0017] Something wrong with yaml paser. Not enough of memory for %s\n", value);
  rule->script_ext_len = std::strlen(rule->script_ext);
  if (value[0] == 'r') {
    rule->script_ext_kind = kMatchRegex;
    OVRA_STORE_COMPILED_EXPR(rule, script_ext_, compile_heap_expr(rule->script_ext));
  } else {
    rule->script_ext_kind = kMatchText;
  }
}

// The map serves as a set: the stored 1 carries no information, only the presence of the name
// counts. A repeated "funcname" key adds to the names already there instead of replacing them.
void apply_funcname(Rule* rule, const char* value) {
  const int32_t one = 1;
  for (const std::string& token : split_list_value(value)) {
    if (map_get_(rule->funcs, token.c_str()) != nullptr) continue;
    if (map_set_(rule->funcs, token.c_str(), &one, sizeof one) != 0) {
      die("[0018] Something wrong on functions list for rules creation\n");
    }
    // Reached only after a name was added, so an empty list leaves the flag at 0.
    rule->has_funcs = 1;
  }
}

// Gathers the files of all named groups into one heap set. The list of files to read is shared by
// the whole process, so it is emptied before use, to keep out names left by others, and again
// afterwards, so that the next user does not inherit these. A repeated key replaces the earlier
// set.
void apply_danger_files(Rule* rule, const char* value) {
  release_heap_set(&rule->danger_files);
  free_susp_list();
  for (const std::string& token : split_list_value(value)) {
    add_susp_file_to_list(danger_list_path(token).c_str());
  }
  read_rev_ordered_set_from_list(&rule->danger_files, nullptr);
  // Set even when the value names no group or the lists give an empty set; it records that the key
  // was present.
  rule->has_danger_files = 1;
  free_susp_list();
}

// "check_fp_list": the rule's own index of false-positive records, built from
// the process-wide entry list that make_fp_list() left.
void apply_check_fp_list(Rule* rule, const char* value) {
  // The first pass only checks: every token must start with a number of at least 1 that belongs to
  // an existing entry. The later loops can therefore use the result of find_fp_entry without a
  // null check. `count` counts tokens, so an id given twice counts twice.
  std::vector<std::string> tokens = split_list_value(value);
  int32_t count = 0;
  for (const std::string& token : tokens) {
    const char* t = token.c_str();
    if (leading_int(t) < 1) {
      die("[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list "
          "%s\n",
          t);
    }
    if (fp_entry_list() == nullptr) {
      die("[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list "
          "%s. But fps not exists\n",
          t);
    }
    if (find_fp_entry(leading_int(t)) == nullptr) {
      die("[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list "
          "%s. But fp not exists\n",
          t);
    }
    ++count;
  }

  FpIndex* fp = &rule->fp;
  release_heap_fp(fp);
  // An empty list is valid and leaves the rule with the zeroed index from the release above.
  if (count == 0) return;
  fp->count = count;
  // One slot per token is enough for the keys, even when several entries share a filename. The
  // null region puts the set on the heap, where release_heap_fp expects it. `lists` runs parallel
  // to `keys`: the position of a filename in the set selects its list.
  ovra_initialize_rev_ordered_set(&fp->keys, count, nullptr);
  fp->lists = static_cast<RuleLink*>(std::calloc(static_cast<size_t>(count), sizeof(RuleLink)));
  if (fp->lists == nullptr || fp->keys.items == nullptr) {
    die("[0022] Failed to create fp_rules private array for %s!\n", value);
  }
  // All filenames go in before any position is looked up, because a later insert into an ordered
  // set can shift the positions that index `lists`. An entry without a filename is passed over
  // here and ends the build with [0023] in the next loop.
  for (const std::string& token : tokens) {
    const FpEntry* entry = find_fp_entry(leading_int(token.c_str()));
    if (entry->filename == nullptr) continue;
    ovra_rev_ordered_set_insert(&fp->keys, entry->filename,
                                static_cast<uint32_t>(std::strlen(entry->filename)));
  }

  for (const std::string& token : tokens) {
    const FpEntry* entry = find_fp_entry(leading_int(token.c_str()));
    const char* filename = entry->filename != nullptr ? entry->filename : "";
    int index = entry->filename == nullptr
                    ? -1
                    : ovra_rev_ordered_find(&fp->keys, filename,
                                            static_cast<uint32_t>(std::strlen(filename)));
    if (index < 0) {
      die("[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s\n",
          filename, value);
    }
    // A false-positive record is a Rule in which only the pattern, its compiled form and `next`
    // are filled. It gets no function map, and its pattern is compiled as the entry holds it,
    // without the '^' that apply_detection adds.
    Rule* rec = static_cast<Rule*>(std::calloc(1, sizeof(Rule)));
    if (rec == nullptr)
      die("[0024] Something wrong with yaml generator. Not enough of memory for fp_rules\n");
    // An entry without "detection" has no text to copy; it stops the build
    // with [0025] instead of copying from a null text.
    const char* detection = entry->detection != nullptr ? entry->detection : "";
    rec->pattern = entry->detection != nullptr ? strdup(detection) : nullptr;
    if (rec->pattern == nullptr) {
      die("[0025] Something wrong with yaml paser. Not enough of memory for %s\n", detection);
    }
    OVRA_STORE_COMPILED_EXPR(rec, , compile_heap_expr(rec->pattern));
    // Records are pushed in front, so ids 4 and 7 for the same filename give the list 7, 4.
    rec->next = fp->lists[index].rule;
    fp->lists[index].rule = rec;
  }
}

// "script": moves the current rule (the head of the general list) in front of
// that script's list. A second "script" key of the same rule finds the rule no
// longer at the head and leaves it where the first one put it.
void apply_script(Rule* rule, Rule** general, StrMap* rules_by_script, const char* value) {
  // Without a map or with an empty value the rule stays in the general list, and make_detectors
  // copies or frees it there. The unlinking below takes the rule off the head, which is why it
  // must still be the head.
  if (rules_by_script == nullptr || value[0] == '\0' || *general != rule) return;
  *general = rule->next;
  // The map holds the bytes of a Rule pointer, so the pointer is copied out. It stays null for the
  // first rule of a script.
  Rule* head = nullptr;
  if (void* stored = map_get_(rules_by_script, value)) std::memcpy(&head, stored, sizeof head);
  rule->next = head;
  // Stores the new head over the old one: after rules A and B with the same script, the map points
  // to B and B's `next` to A. The caller's `current` still points to the moved rule, so its
  // remaining keys are applied as usual.
  if (map_set_(rules_by_script, value, &rule, sizeof rule) != 0) {
    die("[0011] Something wrong with yaml generator. Not enough of memory\n");
  }
}

// Keys are applied in file order, one at a time. For the plain number and text fields the last
// occurrence wins. The first three cases are keys that leave the rule unchanged.
void apply_value(Rule* rule, RuleKey key, const char* value, Rule** general, StrMap* rules_by_script) {
  switch (key) {
    case RuleKey::kNone:
    case RuleKey::kCheckRight:
    case RuleKey::kCheckWrong:
      break;
    case RuleKey::kId:
      rule->id = leading_int(value);
      break;
    case RuleKey::kDescription:
      rule->description = replace_text(
          rule->description, value,
          "[0013] Something wrong with yaml paser. Not enough of memory for %s\n", value);
      break;
    case RuleKey::kDetection:
      apply_detection(rule, value);
      break;
    case RuleKey::kCheckFp:
      // Only a 0 has an effect; a later non-zero value does not clear the flag again.
      if (leading_int(value) == 0) rule->no_fp_check = 1;
      break;
    case RuleKey::kCheckBuf:
      apply_rule_re(&rule->check_buf, value);
      break;
    case RuleKey::kFileOpName:
      apply_rule_re(&rule->file_op_name, value);
      break;
    case RuleKey::kFileOpContent:
      apply_rule_re(&rule->file_op_content, value);
      break;
    case RuleKey::kCheckExt:
      rule->check_ext = replace_text(
          rule->check_ext, value,
          "[0016] Something wrong with yaml paser. Not enough of memory for %s\n", value);
      rule->check_ext_len = std::strlen(rule->check_ext);
      break;
    case RuleKey::kScriptExt:
      apply_script_ext(rule, value);
      break;
    case RuleKey::kLevel:
      rule->level = leading_int(value);
      break;
    case RuleKey::kCheckMail:
      rule->check_mail = leading_int(value);
      break;
    case RuleKey::kGroupId:
      rule->group_id = leading_int(value);
      break;
    case RuleKey::kAction:
      rule->action = action_code(value);
      break;
    case RuleKey::kFuncname:
      apply_funcname(rule, value);
      break;
    case RuleKey::kCheckBlock:
      // The order of the two tests matters: a value that passes both ends as 1. A value that
      // passes neither keeps the current setting.
      if (leading_int(value) == 0) rule->check_block = 0;
      if (is_yes(value)) rule->check_block = 1;
      break;
    case RuleKey::kDangerFiles:
      apply_danger_files(rule, value);
      break;
    case RuleKey::kScript:
      apply_script(rule, general, rules_by_script, value);
      break;
    case RuleKey::kCheckBlockExcl:
      // Shares its field with "check_block", so when a rule has both keys, the one further down in
      // the file decides. A value other than yes changes nothing.
      if (is_yes(value)) rule->check_block = 2;
      break;
    case RuleKey::kCheckFpList:
      apply_check_fp_list(rule, value);
      break;
    case RuleKey::kTarget:
      rule->target = target_bits(value);
      break;
  }
}

// A rule expression that PCRE refuses leaves its status at -1 and can never
// match; that is no build error (the read-back check fails the rule at its
// first sample, if it has one), but without a word the rule would ship and
// silently never fire. Each refusal is reported once per process: mkbin runs
// this reader three times in its build child.
constexpr size_t kMaxReportedRefusals = 4096;

// Must run after the last key of a rule, because a repeated key can still replace an expression
// and its status.
void report_refused_expressions(const Rule* rule) {
  // Allocated once and kept until the process ends, so lines stay remembered across calls of
  // make_detectors.
  static std::set<std::string>* reported = new std::set<std::string>;
  const RuleRe check_buf = rule->check_buf;
  const RuleRe file_op_name = rule->file_op_name;
  const RuleRe file_op_content = rule->file_op_content;
  // A null text marks a field that holds no regex, and the loop skips it. This also keeps
  // plain-text fields from being taken for refused expressions.
  const struct {
    const char* field;
    const char* text;
    int32_t status;
  } expressions[] = {
      {"detection", rule->detection_kind == kDetectionRegex ? rule->pattern : nullptr, rule->status},
      {"check_buf", check_buf.kind == kMatchRegex ? check_buf.text : nullptr, check_buf.status},
      {"file_op_name", file_op_name.kind == kMatchRegex ? file_op_name.text : nullptr, file_op_name.status},
      {"file_op_content", file_op_content.kind == kMatchRegex ? file_op_content.text : nullptr,
       file_op_content.status},
      {"script_ext", rule->script_ext_kind == kMatchRegex ? rule->script_ext : nullptr,
       rule->script_ext_status},
  };
  for (const auto& e : expressions) {
    if (e.text == nullptr || e.status >= 0) continue;
    // An empty reason means that PCRE raises no objection to the text, so the negative status is
    // put down to a lack of memory.
    std::string why = pcre_refusal(e.text);
    if (why.empty()) why = "no memory for its compiled copy";
    // The finished line, cut to 1023 bytes if need be, is also the key in `reported`. Rule id,
    // field and reason are all part of it, so two refused fields of one rule give two reports.
    char line[1024];
    std::snprintf(line, sizeof line, "[0227] Rule %lld: PCRE refuses its %s expression (%s); the rule never matches it\n",
                  static_cast<long long>(rule->id), e.field, why.c_str());
    // A long-lived caller (a fuzzer reading many rule sets) must not grow
    // the set without end; a repeated line after a reset is harmless.
    if (reported->size() >= kMaxReportedRefusals) reported->clear();
    if (!reported->insert(line).second) continue;
    // Writes out buffered standard output first, so the message appears after the output that
    // preceded it when both streams go to the same place.
    std::fflush(stdout);
    std::fputs(line, stderr);
  }
}

}  // namespace

std::string danger_list_path(const std::string& name) {
  // The result has no directory part, so the file is looked up in the current directory: "abc"
  // gives "suspicious_files_list.abc".
  char path[kDangerListPathBuffer];
  std::snprintf(path, sizeof path, "suspicious_files_list.%s", name.c_str());
  return path;
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

Rule* make_detectors(const char* path, Region* region, StrMap* rules_by_script) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0009] Failed to initialize parser!\n", "[0010] Failed to open file!\n");

  // Never goes back to false, so sequence entries of a section that follows the rules would start
  // rules too.
  bool in_rules = false;
  // `current` receives the values and stays valid when apply_script moves the rule out of
  // `general`; the two differ from then until the next entry.
  Rule* current = nullptr;
  Rule* general = nullptr;  // most recent rule first

  RecordWalk<RuleKey> walk(tokens, yaml_key::kRuleRecord, rule_key);
  while (walk.next()) {
    switch (walk.event()) {
      case RecordWalk<RuleKey>::Event::kOther:
        if (walk.at_outside_key(yaml_key::kRulesSection)) in_rules = true;
        // Every sequence entry after the section starts a rule, also one
        // inside a rule.
        if (walk.type() == YAML_BLOCK_ENTRY_TOKEN && in_rules) {
          // The previous rule is complete: reported here, in file order,
          // wherever "script" has moved it.
          if (current != nullptr) report_refused_expressions(current);
          Rule* rule = new_heap_rule();
          // The new rule becomes the head of the list, the position that apply_script requires
          // before it moves a rule.
          rule->next = general;
          general = rule;
          current = rule;
        }
        break;
      case RecordWalk<RuleKey>::Event::kValue:
        // Values that come before the first rule entry have no rule to go to and are dropped.
        if (walk.key() != RuleKey::kNone && current != nullptr) {
          apply_value(current, walk.key(), walk.scalar(), &general, rules_by_script);
        }
        break;
      case RecordWalk<RuleKey>::Event::kRecordStart:
      case RecordWalk<RuleKey>::Event::kKey:
        break;
    }
  }

  // The last rule has no following entry that would trigger its report.
  if (current != nullptr) report_refused_expressions(current);

  // `general` runs from the last rule to the first, and putting each copy in front turns it round:
  // 3, 2, 1 becomes 1, 2, 3 in the region. Rules moved by "script" are no longer in this list, so
  // they are neither copied nor freed here.
  Rule* result = nullptr;
  while (general != nullptr) {
    // Read before free_rule releases the record that holds it.
    Rule* next = general->next;
    if (region != nullptr) {
      Rule* copy = copy_rule(region, general, kCopyDetectorRule);
      if (copy == nullptr) die("[0027] Something wrong on copy rules list to storage\n");
      copy->next = result;
      result = copy;
    }
    free_rule(general);
    general = next;
  }
  return result;
}
