// Readers of the two group sections of "rules.yaml".
//
// "rules_group" declares the rule groups (id, name, application id, enabled
// flag) that every detector rule belongs to through its "group_id";
// make_groups_detectors() builds them in the region and
// fill_rules_groups_list() links each rule into every group of its id.
//
// "groups" names the groups of transformer letters: make_groups() turns it
// into the root record's `groups` map (letter -> group name text), or checks a
// restored map against the file.
#pragma once

#include <cstdint>

#include "allocator/region.h"
#include "containers/strmap.h"
#include "layout/rule.h"

inline constexpr int kGroupsBuild = 0;
inline constexpr int kGroupsCheck = 1;

// Returns the first RuleGroup of the "rules_group" section, allocated in
// `region` and linked in file order, or null when there is none. Dies with
// [0071] to [0074] or [0198].
RuleGroup* make_groups_detectors(const char* path, Region* region);

// Appends a cell for every rule (in list order) to every group with the rule's
// group_id. Dies with [0124] for a rule without group id, [0126] when no group
// has its id, [0125] when a cell cannot be allocated.
void fill_rules_groups_list(Rule* first_rule, RuleGroup* first_group, Region* region);

// mode kGroupsBuild: inserts every letter of the "groups" section into
// `groups` (a region map) with its group name as the value; a letter listed
// twice keeps its first group. Returns 0.
// Other modes: `groups` is a restored map; returns 1 as soon as a listed
// letter is stored with a group name whose first character differs from the
// file's, else 0 (letters missing from the map are not reported).
int make_groups(const char* path, StrMap* groups, Region* region, int mode);

