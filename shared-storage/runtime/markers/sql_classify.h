// Internal side of the SQL statement classifier: the owned-row tests against a
// given markers record, so that one call reads the published record once. The
// public ovra_sql_ classifier functions and the small text utilities that live
// beside them are declared in ovra.h.
#pragma once

#include <cstddef>

#include "runtime/include/ovra_ext.h"

// Returns 1 when text[pos, pos + length) equals an owned column of set, or,
// when set is null, the built-in column "option_name"; else 0.
int sql_owned_any_col_in(const MarkerSet* set, const char* text, size_t pos, size_t length);

// The owned-row insert test of ovra_sql_is_owned_option_write() against set
// (null: the built-in exclude entry).
int sql_is_owned_write_in(const MarkerSet* set, const char* sql, size_t length);
