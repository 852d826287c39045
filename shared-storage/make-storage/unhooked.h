// Rules that can never fire in a host: a rule that names functions (its
// "funcname") only matches calls of those functions, and a host only judges
// the calls of functions the image hooks (the "preffix" section). A name
// missing there builds as the sources say but never reaches the rule, so
// mkbin says so, once per rule and function, and the build goes on.
#pragma once

#include "layout/global_data.h"

// Writes "[0240] Rule <id> names the function <name>, which preffix does not
// hook: the rule never fires" on standard error for every such pair of a
// restored image, the rules in image order, each rule's names sorted.
// Returns the number of messages.
int warn_unhooked_rule_functions(const GlobalData* root);
