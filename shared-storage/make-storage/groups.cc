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
#include "make-storage/rules.h"
#include "make-storage/yaml_tokens.h"

namespace {

enum GroupKey {
  kGroupKeyNone,
  kGroupKeyId,
  kGroupKeyName,
  kGroupKeyAppNameId,
  kGroupKeyEnabled,
};

GroupKey group_key_from_name(const char* name) {
  if (std::strcmp(name, "group_id") == 0) return kGroupKeyId;
  if (std::strcmp(name, "group_name") == 0) return kGroupKeyName;
  if (std::strcmp(name, "app_name_id") == 0) return kGroupKeyAppNameId;
  if (std::strcmp(name, "enabled") == 0) return kGroupKeyEnabled;
  return kGroupKeyNone;
}

void apply_group_value(RuleGroup* group, GroupKey key, const char* value, Region* region) {
  switch (key) {
    case kGroupKeyNone:
      break;
    case kGroupKeyId:
      group->group_id = leading_int(value);
      break;
    case kGroupKeyName:
      group->group_name = brp_strdup(region, value);
      if (group->group_name == nullptr) {
        die("[0074] Something wrong with yaml paser. Not enough of memory for %s\n", value);
      }
      break;
    case kGroupKeyAppNameId: {
      unsigned long v = 0;
      if (!parse_unsigned_value(value, &v)) {
        int err = errno;
        die("[0198] Can't convert a %s into unsigned long (Errno:%d, %s)\n", value, err,
            std::strerror(err));
      }
      group->app_name_id = static_cast<uint32_t>(v);
      break;
    }
    case kGroupKeyEnabled:
      // Assigned each time, so a repeated key ends with the value the
      // verification reads last.
      group->enabled = std::strcmp(value, "yes") == 0 ? 1 : 0;
      break;
  }
}

}  // namespace

RuleGroup* make_groups_detectors(const char* path, Region* region) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0071] Failed to initialize parser!\n", "[0072] Failed to open file!\n");

  bool in_section = false;
  bool in_group = false;
  bool is_key = false;
  GroupKey key = kGroupKeyNone;
  RuleGroup* first = nullptr;
  RuleGroup* last = nullptr;

  while (tokens.next()) {
    switch (tokens.type()) {
      case YAML_BLOCK_END_TOKEN:
        in_group = false;
        break;
      case YAML_BLOCK_ENTRY_TOKEN:
        if (in_section) {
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
      case YAML_KEY_TOKEN:
        is_key = true;
        break;
      case YAML_VALUE_TOKEN:
        is_key = false;
        break;
      case YAML_SCALAR_TOKEN: {
        const char* text = tokens.scalar();
        if (!in_group) {
          if (is_key && std::strcmp(text, "rules_group") == 0) in_section = true;
          if (is_key && std::strcmp(text, "rules") == 0) in_section = false;
          if (is_key && std::strcmp(text, "group") == 0) in_group = true;
        } else if (is_key) {
          key = group_key_from_name(text);
        } else if (key != kGroupKeyNone && last != nullptr) {
          apply_group_value(last, key, text, region);
        }
        break;
      }
      default:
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
    if (rule->group_id == 0) {
      die("[0124] Something wrong in rule id %lu and group\n",
          static_cast<unsigned long>(rule->id));
    }
    bool matched = false;
    for (RuleGroup* group = first_group; group != nullptr; group = group->next) {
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

int make_groups(const char* path, StrMap* groups, Region* region, int mode) {
  YamlTokens tokens;
  tokens.open_or_die(path, "[0111] Failed to initialize parser!\n", "[0112] Failed to open file!\n");

  bool in_section = false;
  bool is_key = false;
  int depth = 0;
  char current[4096] = "";

  auto set_current = [&](const char* text) {
    std::strncpy(current, text, sizeof current - 1);
    current[sizeof current - 1] = '\0';
  };

  while (tokens.next()) {
    yaml_token_type_t type = tokens.type();
    if (type == YAML_KEY_TOKEN) {
      is_key = true;
      continue;
    }
    if (type == YAML_VALUE_TOKEN) {
      is_key = false;
      continue;
    }
    if (!in_section) {
      if (type == YAML_SCALAR_TOKEN && is_key && std::strcmp(tokens.scalar(), "groups") == 0) {
        in_section = true;
        depth = 0;
        set_current(tokens.scalar());
      }
      continue;
    }
    switch (type) {
      case YAML_BLOCK_SEQUENCE_START_TOKEN:
      case YAML_BLOCK_ENTRY_TOKEN:
        ++depth;
        break;
      case YAML_BLOCK_END_TOKEN:
        --depth;
        if (depth == 0) in_section = false;
        break;
      case YAML_SCALAR_TOKEN: {
        const char* text = tokens.scalar();
        if (is_key) {
          set_current(text);
        } else if (current[0] != '\0') {
          if (mode == kGroupsBuild) {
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
