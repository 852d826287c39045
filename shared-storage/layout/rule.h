// Detector rules and rule groups as they are stored in an image: the `Rule`
// record (also the shape of a false-positive pattern record), its `RuleRe`
// matcher sub-record, the `FpIndex` of false-positive patterns by file name,
// and the `RuleGroup` / `RuleGroupCell` lists that tie rules to their group.
//
// One layout serves the heap records the tool builds while reading "rules.yaml"
// and the region records of an image; in an image every address points into
// the region and is relocated when the image is restored. All integers are
// native little-endian (the only supported byte order); records are packed and
// live at unaligned region addresses, so every type here has alignment 1.
//
// Stored expressions: `code` is a PCRE compiled pattern of `code_size` bytes
// (PCRE_INFO_SIZE) and `study` its study data of `study_size` bytes
// (PCRE_INFO_STUDYSIZE). Whoever runs one with its study data passes `code` and
// a pcre_extra whose flags hold PCRE_EXTRA_STUDY_DATA and whose study_data
// points to `study` (only when `study` is set). Run-time code never compiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "containers/rev_set.h"
#include "containers/strmap.h"

#pragma pack(push, 1)

// RuleRe, 56 bytes: a precheck matcher ("check_buf", "file_op_name",
// "file_op_content").
//   offset size field       meaning
//   0      4    kind        0 none, 1 plain text, 2 regular expression
//   4      4    len         length of text
//   8      8    text        the value after its two-character prefix, or null
//   16     4    status      compile result for kind 2: 1 or -1; 4 bytes padding
//   24     8    code        compiled expression, or null
//   32     8    code_size
//   40     8    study       study data, or null
//   48     8    study_size
struct RuleRe {
  int32_t kind;
  int32_t len;
  char* text;
  int32_t status;
  uint32_t pad_status;
  void* code;
  uint64_t code_size;
  void* study;
  uint64_t study_size;
};

struct Rule;

// One slot of an FpIndex list array. The arrays live at unaligned region
// addresses, so slots are read and written through this packed wrapper.
struct RuleLink {
  Rule* rule;
};

// FpIndex, 40 bytes: false-positive pattern records grouped by file name.
//   offset size field  meaning
//   0      24   keys   RevOrderedSet of the distinct file names
//   24     8    lists  array of `count` list heads; lists[i] holds the records
//                      of the file name at index i of keys, most recent first;
//                      slots past the number of keys stay null
//   32     4    count  number of slots of lists; 4 bytes padding follow
struct FpIndex {
  RevOrderedSet keys;
  RuleLink* lists;
  int32_t count;
  uint32_t pad_count;
};

// Rule, 464 bytes: a detector rule. A false-positive pattern record uses only
// pattern (unanchored), status, code, code_size, study, study_size and next.
//   offset size field                  meaning
//   0      8    id                     rule id (from a signed 32-bit conversion)
//   8      8    description            text or null
//   16     8    pattern                detection expression, anchored with '^'
//   24     4    status                 1 compiled, -1 failed, 0 none; 4 padding
//   32     8    code                   compiled pattern, or null
//   40     8    code_size
//   48     8    study                  study data, or null
//   56     8    study_size
//   64     4    no_fp_check            1 when "check_fp" switched the fp check
//                                      off; 4 padding
//   72     56   check_buf              RuleRe
//   128    56   file_op_name           RuleRe
//   184    56   file_op_content        RuleRe
//   240    8    check_ext              text or null
//   248    8    check_ext_len
//   256    4    script_ext_kind        0 none, 1 plain text, 2 regex; 4 padding
//   264    8    script_ext             text or null
//   272    8    script_ext_len
//   280    4    script_ext_status      as status; 4 padding
//   288    8    script_ext_code
//   296    8    script_ext_code_size
//   304    8    script_ext_study
//   312    8    script_ext_study_size
//   320    4    check_mail
//   324    4    level
//   328    4    group_id               id of the rule's RuleGroup; 4 padding
//   336    8    funcs                  StrMap*: PHP function name -> int32 1
//   344    4    has_funcs              1 when "funcname" added a function
//   348    4    action                 0 LOG, 1 BLOCK, 2 KILL, 4 no action
//   352    4    check_block            0, 1 check_block, 2 check_block_excl
//   356    4    has_danger_files       1 when the rule has "danger_files"
//   360    24   danger_files           RevOrderedSet of suspicious file names
//   384    40   fp                     FpIndex of the rule's own fp patterns
//   424    8    next                   next rule, null at the end
//   432    4    target                 bit set, kTarget* below
//   436    1    detection_char         kind-2 detection; 3 padding
//   440    8    detection_string       kind-1 detection, or null
//   448    8    detection_string_len
//   456    4    detection_kind         0 regex, 1 plain string, 2 one char; 4 padding
struct Rule {
  int64_t id;
  char* description;
  char* pattern;
  int32_t status;
  uint32_t pad_status;
  void* code;
  uint64_t code_size;
  void* study;
  uint64_t study_size;
  int32_t no_fp_check;
  uint32_t pad_no_fp_check;
  RuleRe check_buf;
  RuleRe file_op_name;
  RuleRe file_op_content;
  char* check_ext;
  uint64_t check_ext_len;
  int32_t script_ext_kind;
  uint32_t pad_script_ext_kind;
  char* script_ext;
  uint64_t script_ext_len;
  int32_t script_ext_status;
  uint32_t pad_script_ext_status;
  void* script_ext_code;
  uint64_t script_ext_code_size;
  void* script_ext_study;
  uint64_t script_ext_study_size;
  int32_t check_mail;
  int32_t level;
  int32_t group_id;
  uint32_t pad_group_id;
  StrMap* funcs;
  int32_t has_funcs;
  int32_t action;
  int32_t check_block;
  int32_t has_danger_files;
  RevOrderedSet danger_files;
  FpIndex fp;
  Rule* next;
  uint32_t target;
  char detection_char;
  char pad_detection_char[3];
  char* detection_string;
  uint64_t detection_string_len;
  int32_t detection_kind;
  uint32_t pad_detection_kind;
};

struct RuleGroupCell;

// RuleGroup, 40 bytes, linked in file order.
//   offset size field        meaning
//   0      4    group_id     compared with Rule::group_id; 4 bytes padding
//   8      8    group_name   region text, or null
//   16     4    app_name_id  application id
//   20     4    enabled      1 when "enabled" is "yes", else 0
//   24     8    rules        first RuleGroupCell, null for a group without rules
//   32     8    next         next group, null at the end
struct RuleGroup {
  int32_t group_id;
  uint32_t pad_group_id;
  char* group_name;
  uint32_t app_name_id;
  int32_t enabled;
  RuleGroupCell* rules;
  RuleGroup* next;
};

// RuleGroupCell, 16 bytes: one rule of a group, in rules-file order.
//   offset size field  meaning
//   0      8    rule   a Rule of the root record's rules list
//   8      8    next   next cell, null at the end
struct RuleGroupCell {
  Rule* rule;
  RuleGroupCell* next;
};

#pragma pack(pop)

static_assert(sizeof(RuleRe) == 56);
static_assert(offsetof(RuleRe, len) == 4);
static_assert(offsetof(RuleRe, text) == 8);
static_assert(offsetof(RuleRe, status) == 16);
static_assert(offsetof(RuleRe, code) == 24);
static_assert(offsetof(RuleRe, code_size) == 32);
static_assert(offsetof(RuleRe, study) == 40);
static_assert(offsetof(RuleRe, study_size) == 48);

static_assert(sizeof(RuleLink) == 8);
static_assert(sizeof(FpIndex) == 40);
static_assert(offsetof(FpIndex, keys) == 0);
static_assert(offsetof(FpIndex, lists) == 24);
static_assert(offsetof(FpIndex, count) == 32);

static_assert(sizeof(Rule) == 464);
static_assert(offsetof(Rule, id) == 0);
static_assert(offsetof(Rule, description) == 8);
static_assert(offsetof(Rule, pattern) == 16);
static_assert(offsetof(Rule, status) == 24);
static_assert(offsetof(Rule, code) == 32);
static_assert(offsetof(Rule, code_size) == 40);
static_assert(offsetof(Rule, study) == 48);
static_assert(offsetof(Rule, study_size) == 56);
static_assert(offsetof(Rule, no_fp_check) == 64);
static_assert(offsetof(Rule, check_buf) == 72);
static_assert(offsetof(Rule, file_op_name) == 128);
static_assert(offsetof(Rule, file_op_content) == 184);
static_assert(offsetof(Rule, check_ext) == 240);
static_assert(offsetof(Rule, check_ext_len) == 248);
static_assert(offsetof(Rule, script_ext_kind) == 256);
static_assert(offsetof(Rule, script_ext) == 264);
static_assert(offsetof(Rule, script_ext_len) == 272);
static_assert(offsetof(Rule, script_ext_status) == 280);
static_assert(offsetof(Rule, script_ext_code) == 288);
static_assert(offsetof(Rule, script_ext_code_size) == 296);
static_assert(offsetof(Rule, script_ext_study) == 304);
static_assert(offsetof(Rule, script_ext_study_size) == 312);
static_assert(offsetof(Rule, check_mail) == 320);
static_assert(offsetof(Rule, level) == 324);
static_assert(offsetof(Rule, group_id) == 328);
static_assert(offsetof(Rule, funcs) == 336);
static_assert(offsetof(Rule, has_funcs) == 344);
static_assert(offsetof(Rule, action) == 348);
static_assert(offsetof(Rule, check_block) == 352);
static_assert(offsetof(Rule, has_danger_files) == 356);
static_assert(offsetof(Rule, danger_files) == 360);
static_assert(offsetof(Rule, fp) == 384);
static_assert(offsetof(Rule, next) == 424);
static_assert(offsetof(Rule, target) == 432);
static_assert(offsetof(Rule, detection_char) == 436);
static_assert(offsetof(Rule, detection_string) == 440);
static_assert(offsetof(Rule, detection_string_len) == 448);
static_assert(offsetof(Rule, detection_kind) == 456);

static_assert(sizeof(RuleGroup) == 40);
static_assert(offsetof(RuleGroup, group_name) == 8);
static_assert(offsetof(RuleGroup, app_name_id) == 16);
static_assert(offsetof(RuleGroup, enabled) == 20);
static_assert(offsetof(RuleGroup, rules) == 24);
static_assert(offsetof(RuleGroup, next) == 32);
static_assert(sizeof(RuleGroupCell) == 16);
static_assert(offsetof(RuleGroupCell, next) == 8);

static_assert(alignof(Rule) == 1 && alignof(RuleRe) == 1 && alignof(FpIndex) == 1 &&
              alignof(RuleLink) == 1 && alignof(RuleGroup) == 1 && alignof(RuleGroupCell) == 1);
static_assert(std::is_trivially_copyable_v<Rule> && std::is_trivially_copyable_v<RuleGroup> &&
              std::is_trivially_copyable_v<RuleGroupCell>);

// Action codes of Rule::action; kActionDisabled is never produced by the reader.
inline constexpr int32_t kActionLog = 0;
inline constexpr int32_t kActionBlock = 1;
inline constexpr int32_t kActionKill = 2;
inline constexpr int32_t kActionDisabled = 3;
inline constexpr int32_t kActionNone = 4;

// Bits of Rule::target; each is set by one token of "target":
//   1 "fpa_notblock_postitive_script_negative"
//   2 "fpa_negative"
//   4 "fpa_negative_only"
//   8 "before_execution_negative"
inline constexpr uint32_t kTargetFpaNotblockPositiveScriptNegative = 1;
inline constexpr uint32_t kTargetFpaNegative = 2;
inline constexpr uint32_t kTargetFpaNegativeOnly = 4;
inline constexpr uint32_t kTargetBeforeExecutionNegative = 8;

// Kinds of RuleRe::kind and Rule::script_ext_kind.
inline constexpr int32_t kMatchNone = 0;
inline constexpr int32_t kMatchText = 1;
inline constexpr int32_t kMatchRegex = 2;

// Kinds of Rule::detection_kind.
inline constexpr int32_t kDetectionRegex = 0;
inline constexpr int32_t kDetectionString = 1;
inline constexpr int32_t kDetectionChar = 2;
