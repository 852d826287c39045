// Re-binding of stored compiled expressions. An expression stored in an image
// still carries the character-tables binding and the byte order of the process
// that compiled it; after a restore each one is bound to PCRE's built-in tables
// and to host byte order before anything matches with it.
//
// The image must be writable memory of this process (a heap block, or a
// private copy-on-write mapping of a dump): PCRE writes into every block it
// re-binds. One thread at a time.
#pragma once

#include "layout/global_data.h"
#include "layout/rule.h"

// Binds every stored expression of the root record: each remote-code pattern
// with a positive status, the rule list (as rebind_rule_list) and every record
// of the root's false-positive index.
void rebind_root(GlobalData* root);

// Binds every stored expression of the rule list starting at `first`: each
// rule's own expression, its regular-expression matchers (check_buf,
// file_op_name, file_op_content, script_ext) and the records of its own
// false-positive lists.
void rebind_rule_list(Rule* first);

// True when a stored compiled expression is in host byte order and bound to
// PCRE's built-in tables already, so that re-binding it would write nothing
// new (and is skipped, keeping the pages of a mapped dump shared).
bool expression_is_bound(const void* code);
