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

// Binds one stored expression the first time it runs, so that a load never
// visits the whole image: a no-op for a block already bound (what the tool
// stores). A block too short for PCRE's header, or with study data too short
// for PCRE's study record, is left as it is (the runner then refuses it).
// REQUIRES: the block lives in writable memory of this process.
void bind_expression(void* code, uint64_t code_size, void* study, uint64_t study_size);

// Binds the remote-code patterns of the root record with a positive status:
// the one share of the image the loader binds (the call-argument test runs
// them without a first-run step of its own).
void rebind_rce_patterns(GlobalData* root);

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
