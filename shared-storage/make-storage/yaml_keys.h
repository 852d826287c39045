// The keys of "rules.yaml": the names of its sections and records, and the
// value keys of each kind of record, one table per kind. Readers and the
// read-back verification take their keys from here and nowhere else, so a new
// key is one row of one table (the compiler then asks every reader's and
// checker's switch over the key for its handling).
//
//   record (section)        key of a record   value keys
//   rule ("rules")          "rule"            OVRA_RULE_KEYS
//   group ("rules_group")   "group"           OVRA_GROUP_KEYS
//   fp rule ("fp_rules")    "fp_rule"         OVRA_FP_KEYS
//
// The list sections ("preffix", "danger", "writeloggers", "signs", "groups")
// have no value keys: their readers take every scalar of the section.
#pragma once

#include <cstddef>
#include <cstring>

namespace yaml_key {

// Section and record names.
inline constexpr const char* kRulesSection = "rules";
inline constexpr const char* kRuleRecord = "rule";
inline constexpr const char* kRuleGroupsSection = "rules_group";
inline constexpr const char* kRuleGroupRecord = "group";
inline constexpr const char* kFpRecord = "fp_rule";
inline constexpr const char* kLetterGroupsSection = "groups";
inline constexpr const char* kPrefixSection = "preffix";
inline constexpr const char* kDangerSection = "danger";
inline constexpr const char* kWriteloggersSection = "writeloggers";
inline constexpr const char* kSignsSection = "signs";

}  // namespace yaml_key

// X(enumerator, "key"): the value keys of a detector rule.
#define OVRA_RULE_KEYS(X)                  \
  X(kId, "id")                             \
  X(kDescription, "description")           \
  X(kDetection, "detection")               \
  X(kCheckRight, "check_right")            \
  X(kCheckWrong, "check_wrong")            \
  X(kCheckFp, "check_fp")                  \
  X(kCheckBuf, "check_buf")                \
  X(kFileOpName, "file_op_name")           \
  X(kFileOpContent, "file_op_content")     \
  X(kCheckExt, "check_ext")                \
  X(kScriptExt, "script_ext")              \
  X(kLevel, "level")                       \
  X(kCheckMail, "check_mail")              \
  X(kGroupId, "group_id")                  \
  X(kAction, "action")                     \
  X(kFuncname, "funcname")                 \
  X(kCheckBlock, "check_block")            \
  X(kDangerFiles, "danger_files")          \
  X(kScript, "script")                     \
  X(kCheckBlockExcl, "check_block_excl")   \
  X(kCheckFpList, "check_fp_list")         \
  X(kTarget, "target")

// X(enumerator, "key"): the value keys of a rule group.
#define OVRA_GROUP_KEYS(X)         \
  X(kGroupId, "group_id")          \
  X(kGroupName, "group_name")      \
  X(kAppNameId, "app_name_id")     \
  X(kEnabled, "enabled")

// X(enumerator, "key"): the value keys of a false-positive rule.
#define OVRA_FP_KEYS(X)            \
  X(kFilename, "filename")         \
  X(kDetection, "detection")       \
  X(kCheckRight, "check_right")    \
  X(kCheckWrong, "check_wrong")    \
  X(kFpId, "fp_id")

#define OVRA_KEY_ENUMERATOR(key, name) key,
// kNone stands for every key a table does not list.
enum class RuleKey { kNone, OVRA_RULE_KEYS(OVRA_KEY_ENUMERATOR) };
enum class GroupKey { kNone, OVRA_GROUP_KEYS(OVRA_KEY_ENUMERATOR) };
enum class FpKey { kNone, OVRA_FP_KEYS(OVRA_KEY_ENUMERATOR) };
#undef OVRA_KEY_ENUMERATOR

template <class Key>
struct KeyName {
  const char* name;
  Key key;
};

#define OVRA_RULE_KEY_ROW(key, name) {name, RuleKey::key},
#define OVRA_GROUP_KEY_ROW(key, name) {name, GroupKey::key},
#define OVRA_FP_KEY_ROW(key, name) {name, FpKey::key},
inline constexpr KeyName<RuleKey> kRuleKeyNames[] = {OVRA_RULE_KEYS(OVRA_RULE_KEY_ROW)};
inline constexpr KeyName<GroupKey> kGroupKeyNames[] = {OVRA_GROUP_KEYS(OVRA_GROUP_KEY_ROW)};
inline constexpr KeyName<FpKey> kFpKeyNames[] = {OVRA_FP_KEYS(OVRA_FP_KEY_ROW)};
#undef OVRA_RULE_KEY_ROW
#undef OVRA_GROUP_KEY_ROW
#undef OVRA_FP_KEY_ROW

// The key of `name` in `table`, or kNone when the table does not list it.
template <class Key, size_t N>
Key key_of(const KeyName<Key> (&table)[N], const char* name) {
  for (const KeyName<Key>& k : table) {
    if (std::strcmp(k.name, name) == 0) return k.key;
  }
  return Key::kNone;
}

inline RuleKey rule_key(const char* name) { return key_of(kRuleKeyNames, name); }
inline GroupKey group_key(const char* name) { return key_of(kGroupKeyNames, name); }
inline FpKey fp_key(const char* name) { return key_of(kFpKeyNames, name); }
