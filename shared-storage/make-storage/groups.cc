// Rule groups ("rules_group"), the linking of rules into their groups, and the
// transformer-letter groups ("groups").
#include "make-storage/groups.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "make-storage/convert.h"
#include "make-storage/fail.h"
#include "make-storage/yaml_keys.h"
#include "make-storage/yaml_tokens.h"

namespace {

// The group name a "groups" letter is stored with, cut to 4095 bytes.
constexpr size_t kGroupNameBuffer = 4096;

// Writes one parsed value into the newest group. A field whose key never appears keeps the zero or
// null from brp_calloc, and a repeated key overwrites what came before.
void apply_group_value(RuleGroup* group, GroupKey key, const char* value, Region* region) {
  switch (key) {
    case GroupKey::kNone:
      break;
    case GroupKey::kGroupId:
      group->group_id = leading_int(value);
      break;
    case GroupKey::kGroupName:
      group->group_name = brp_strdup(region, value);
      if (group->group_name == nullptr) {
        die("[0074] Something wrong with yaml paser. Not enough of memory for %s\n", value);
      }
      break;
    case GroupKey::kAppNameId: {
      unsigned long v = 0;
      if (!parse_unsigned_value(value, &v)) {
        // errno is copied at once, because strerror or the output of the message could change it
        // before it is printed.
        int err = errno;
        die("[0198] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err,
            std::strerror(err));
      }
      // The value is parsed as unsigned long and only its low 32 bits are kept: with a 64-bit
      // unsigned long, 4294967297 (2^32 + 1) is stored as 1.
      group->app_name_id = static_cast<uint32_t>(v);
      break;
    }
    // The text must be exactly "yes" to enable the group; "true" or "Yes" stores 0.
    case GroupKey::kEnabled:
      // Assigned each time, so a repeated key ends with the value the
      // verification reads last.
      group->enabled = std::strcmp(value, "yes") == 0 ? 1 : 0;
      break;
  }
}

}  // namespace

// Builds the list in one pass over the tokens: a block entry inside the section appends a zeroed
// group, and the values that follow are applied to that last group until the next entry.
RuleGroup* make_groups_detectors(const char* path, Region* region) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0071] Failed to initialize parser!\n", "[0072] Failed to open file!\n");

  bool in_section = false;
  RuleGroup* first = nullptr;
  RuleGroup* last = nullptr;

  RecordWalk<GroupKey> walk(tokens, yaml_key::kRuleGroupRecord, group_key);
  while (walk.next()) {
    switch (walk.event()) {
      case RecordWalk<GroupKey>::Event::kOther:
        // The rules key is what clears the flag, so the entries of the rules list make no groups.
        // Sequences ahead of rules_group make none either, as the flag starts out false.
        if (walk.at_outside_key(yaml_key::kRuleGroupsSection)) in_section = true;
        if (walk.at_outside_key(yaml_key::kRulesSection)) in_section = false;
        if (walk.type() == YAML_BLOCK_ENTRY_TOKEN && in_section) {
          RuleGroup* group = static_cast<RuleGroup*>(brp_calloc(region, 1, sizeof(RuleGroup)));
          if (group == nullptr)
            die("[0073] Something wrong with yaml generator. Not enough of memory\n");
          if (last == nullptr) {
            first = group;
          } else {
            last->next = group;
          }
          last = group;
        }
        break;
      case RecordWalk<GroupKey>::Event::kValue:
        // Keys without a field arrive as kNone and are dropped, and last is still null for values
        // read before the first group.
        if (walk.key() != GroupKey::kNone && last != nullptr) {
          apply_group_value(last, walk.key(), walk.scalar(), region);
        }
        break;
      case RecordWalk<GroupKey>::Event::kRecordStart:
      case RecordWalk<GroupKey>::Event::kKey:
        break;
    }
  }
  return first;
}

void fill_rules_groups_list(Rule* first_rule, RuleGroup* first_group, Region* region) {
  // The last cell of each group's list, so that appending stays constant
  // time however many rules a group gets (found by one walk the first time).
  std::unordered_map<RuleGroup*, RuleGroupCell*> tails;
  for (Rule* rule = first_rule; rule != nullptr; rule = rule->next) {
    // Zero is the id of a rule that has no group_id, so 0 cannot serve as the id of a real group.
    if (rule->group_id == 0) {
      die("[0124] Something wrong in rule id %lu and group\n",
          static_cast<unsigned long>(rule->id));
    }
    bool matched = false;
    for (RuleGroup* group = first_group; group != nullptr; group = group->next) {
      // The scan goes on after a match: when two groups share an id, the rule gets a separate cell
      // in each, since a cell's next pointer can belong to one list only.
      if (group->group_id != rule->group_id) continue;
      RuleGroupCell* cell =
          static_cast<RuleGroupCell*>(brp_calloc(region, 1, sizeof(RuleGroupCell)));
      if (cell == nullptr) {
        die("[0125] Something wrong with rules-group creation generator. Not enough of memory\n");
      }
      cell->rule = rule;
      auto known = tails.find(group);
      RuleGroupCell* tail = known != tails.end() ? known->second : group->rules;
      while (tail != nullptr && tail->next != nullptr) tail = tail->next;
      // A null tail means the group has no cells yet, so this one becomes the head of its list.
      if (tail == nullptr) {
        group->rules = cell;
      } else {
        tail->next = cell;
      }
      tails[group] = cell;
      matched = true;
    }
    if (!matched) {
      die("[0126] Something wrong in rule id %lu and group %u does not exists\n",
          static_cast<unsigned long>(rule->id), static_cast<unsigned>(rule->group_id));
    }
  }
}

// Walks the tokens with the latest key held in `current`; each scalar inside the section that is
// no key is taken as a letter of that group. Only build mode writes to the map, and the check
// looks letters up without using `region`.
int make_groups(const char* path, StrMap* groups, Region* region, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0111] Failed to initialize parser!\n", "[0112] Failed to open file!\n");

  bool in_section = false;
  int depth = 0;
  char current[kGroupNameBuffer] = "";

  auto set_current = [&](const char* text) {
    std::strncpy(current, text, sizeof current - 1);
    // strncpy adds no terminator when the text fills the space, so the last byte is set by hand.
    current[sizeof current - 1] = '\0';
  };

  KeyValueWalk walk(tokens);
  while (walk.next()) {
    const yaml_token_type_t type = walk.type();
    if (!in_section) {
      if (walk.at_key(yaml_key::kLetterGroupsSection)) {
        in_section = true;
        depth = 0;
        set_current(walk.scalar());
      }
      continue;
    }
    switch (type) {
      // Both the sequence start and each entry add one, because an entry holding a mapping has a
      // block end of its own. For "- file: [f, g]" the depth goes 1 at the start, 2 at the entry
      // and back to 1 when the mapping ends; the end of the whole sequence then gives 0. Flow
      // lists in brackets have other token types and do not count.
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_ENTRY_TOKEN:
        ++depth;
        break;
      case YAML_BLOCK_END_TOKEN:
        --depth;
        if (depth == 0) in_section = false;
        break;
      case YAML_SCALAR_TOKEN: {
        const char* text = walk.scalar();
        if (walk.is_key()) {
          set_current(text);
        } else if (current[0] != '\0') {
          if (mode == kGroupsBuild) {
            // The lookup comes first so that a later listing cannot replace the stored group. The
            // length includes the terminating zero, as readers use the value as a C string: "file"
            // takes 5 bytes.
            if (brp_map_get_(groups, text, region) == nullptr &&
                brp_map_set_(groups, text, current, static_cast<int32_t>(std::strlen(current) + 1),
                             region) != 0) {
              die("[0113] Something wrong on fields reading\n");
            }
          } else {
            // Every listing is compared. The build kept the first group of a
            // letter, so a letter listed again under a group of another
            // initial is a conflict in the sources, and the image is refused
            // for it, as a function listed under two letters is.
            const char* stored = static_cast<const char*>(map_get_(groups, text));
            // A letter that is not in the map gives null and passes. Only first bytes are
            // compared, so "fileops" agrees with a stored "file" while "exec" does not.
            if (stored != nullptr && stored[0] != current[0]) return 1;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return 0;
}
