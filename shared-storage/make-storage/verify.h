// Read-back verification of a restored image against the rule sources in the
// current directory. Any difference ends the process with a numbered message,
// so an image that does not say exactly what its sources say is never
// installed.
#pragma once

#include "allocator/region.h"
#include "containers/rev_set.h"
#include "containers/strmap.h"
#include "layout/global_data.h"

// Checks the line lists, the YAML sections (only for a full test: `full` is
// the image itself, and serves the check modes' lookups), the three hooked
// functions every rule set must have, the rules, the groups, the server
// variable table and the group links. Returns only when everything matches.
// Allocates nothing in the image.
void test_restore_data(Region* image, Region* full);

void check_file_rev_ordered_set(const char* path, const RevOrderedSet* set);
void check_file(const char* path, StrMap* map);
void check_file_param(const char* path, StrMap* hooked_funcs);
int check_param(const char* line, size_t len, StrMap* hooked_funcs);
void check_file_rce(const char* path, const RcePattern* first);

void test_detectors(const char* path, Rule* first, Region* region);
void test_groups_detectors(const char* path, RuleGroup* first);
void check_rules_groups_list(Rule* first_rule, RuleGroup* first_group);
