// GlobalData: the root record of every ".rules" image, pointer number 0 of
// the region and the first chunk of it (payload offset 67). Each slot holds
// one table built from the rule sources; all addresses are region addresses
// that the image reader relocates. Little-endian, packed, 2392 bytes.
//
//   offset size field            content
//   0      8    rce_patterns     first RcePattern, file order; null when none
//   8      32   hooked_funcs     StrMap: PHP function -> 3-byte hook code + NUL
//   40     32   black_urls       StrMap: URL or domain -> int32 1
//   72     24   reserved_set     RevOrderedSet, always empty
//   96     8    rules            first Rule, rules-file order
//   104    8    rule_groups      first RuleGroup, file order
//   112    32   groups           StrMap: transformer letter -> group name text
//   144    32   rules_whitelist  StrMap, always empty in a built image
//   176    32   func_codes       StrMap: PHP function -> int32 function code
//   208    32   prefix_funcs     StrMap: transformer letter -> function name text
//   240    32   writeloggers     StrMap: name -> int32 1
//   272    40   fp_index         FpIndex: false-positive rules by file name
//   312    2048 env_names        256 text addresses, slot = CRC-8 of the name
//   2360   8    signs            int64 signature of the rule set; 0 when absent
//   2368   24   exclude_files    RevOrderedSet of the exclude-files list
#pragma once

#include <cstddef>
#include <cstdint>

#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/lists.h"
#include "layout/rule.h"


#pragma pack(push, 1)
struct GlobalData {
  RcePattern* rce_patterns;
  StrMap hooked_funcs;
  StrMap black_urls;
  RevOrderedSet reserved_set;
  Rule* rules;
  RuleGroup* rule_groups;
  StrMap groups;
  StrMap rules_whitelist;
  StrMap func_codes;
  StrMap prefix_funcs;
  StrMap writeloggers;
  FpIndex fp_index;
  EnvNameTable env_names;
  int64_t signs;
  RevOrderedSet exclude_files;
};
#pragma pack(pop)

static_assert(sizeof(GlobalData) == 2392);
static_assert(offsetof(GlobalData, hooked_funcs) == 8);
static_assert(offsetof(GlobalData, black_urls) == 40);
static_assert(offsetof(GlobalData, reserved_set) == 72);
static_assert(offsetof(GlobalData, rules) == 96);
static_assert(offsetof(GlobalData, rule_groups) == 104);
static_assert(offsetof(GlobalData, groups) == 112);
static_assert(offsetof(GlobalData, rules_whitelist) == 144);
static_assert(offsetof(GlobalData, func_codes) == 176);
static_assert(offsetof(GlobalData, prefix_funcs) == 208);
static_assert(offsetof(GlobalData, writeloggers) == 240);
static_assert(offsetof(GlobalData, fp_index) == 272);
static_assert(offsetof(GlobalData, env_names) == 312);
static_assert(offsetof(GlobalData, signs) == 2360);
static_assert(offsetof(GlobalData, exclude_files) == 2368);
