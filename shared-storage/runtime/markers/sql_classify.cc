// SQL statement classifier.
// Both classifier tests are single-pass scanners over raw statement bytes (no
// SQL parsing, nothing allocated); malformed or truncated input answers 0.
#include "runtime/markers/sql_classify.h"

#include <cstdint>
#include <cstring>

#include "runtime/markers/marker_publish.h"
#include "runtime/markers/marker_set.h"

namespace {

// The owned-row test looks at no more than this many leading bytes.
constexpr size_t kOwnedScanLimit = 256;

// Folds ASCII letters only; bytes above 127 pass through unchanged.
inline unsigned char fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Plain char may be signed; the cast gives the class tests values from 0 to 255.
inline unsigned char byte_at(const char* s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Unlike ovra_sql_ident, this leaves out the dollar sign, so "insert$x" has INSERT as its first
// word while "insert_x" does not.
inline bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Both sides must hold n readable bytes; a zero n compares equal.
bool ci_equal(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (fold(byte_at(a, i)) != fold(byte_at(b, i))) return false;
  return true;
}

// Calls fn(column, column_len, prefix, prefix_len) for each owned entry of set
// in record order (the built-in entry when set is null) until fn answers true.
template <typename Fn>
bool any_owned(const MarkerSet* set, Fn fn) {
  // Only a null set falls back to the built-in pair. A set with no owned entries makes no call and
  // answers false.
  if (set == nullptr)
    return fn(kMarkersBuiltinColumn, sizeof(kMarkersBuiltinColumn) - 1, kMarkersBuiltinPrefix,
              sizeof(kMarkersBuiltinPrefix) - 1);
  for (unsigned k = 0; k < set->owned_count; k++) {
    // Pool bytes carry no terminator, so the lengths must travel with both pointers.
    const char* column = reinterpret_cast<const char*>(set->owned_pool + set->owned_column_offset[k]);
    const char* prefix = reinterpret_cast<const char*>(set->owned_pool + set->owned_prefix_offset[k]);
    if (fn(column, set->owned_column_length[k], prefix, set->owned_prefix_length[k])) return true;
  }
  return false;
}

}  // namespace

// ---- character classes ----

extern "C" int ovra_sql_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

extern "C" int ovra_sql_ident(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// Quotes, semicolons and operators are left out, which makes the owned-row scan give up on them.
extern "C" int ovra_sql_head_char(unsigned char c) {
  return ovra_sql_ident(c) || ovra_sql_ws(c) || c == '(' || c == ')' || c == ',' || c == '.' ||
         c == '`';
}

// Returns length when only blanks remain, so callers must test for the end before reading the byte
// there.
extern "C" size_t ovra_sql_skip_ws(const char* text, size_t length, size_t pos) {
  while (pos < length && ovra_sql_ws(byte_at(text, pos))) pos++;
  return pos;
}

// ---- write test ----

extern "C" int ovra_sql_first_word_is(const char* text, size_t length, const char* word) {
  // The word must be NUL-terminated. Its length is checked against the text before any byte is
  // compared.
  const size_t n = strlen(word);
  if (length < n || !ci_equal(text, word, n)) return 0;
  return (length == n || !word_byte(byte_at(text, n))) ? 1 : 0;
}

// Skips blanks and opening brackets in any mix, so "(( insert into t" counts as a write. Input
// with nothing else leaves an empty rest, which matches no keyword.
extern "C" int ovra_sql_is_write(const char* sql, size_t length) {
  if (sql == nullptr) return 0;
  size_t i = 0;
  while (i < length) {
    const unsigned char c = byte_at(sql, i);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '(') break;
    i++;
  }
  const char* rest = sql + i;
  const size_t n = length - i;
  return (ovra_sql_first_word_is(rest, n, "INSERT") || ovra_sql_first_word_is(rest, n, "UPDATE") ||
          ovra_sql_first_word_is(rest, n, "REPLACE"))
             ? 1
             : 0;
}

// ---- owned-row insert ----

extern "C" int ovra_sql_owned_col_eq(const char* text, size_t pos, size_t length, const char* column,
                          size_t column_length) {
  // Takes no total text length: the caller must keep pos + length inside the text.
  return (length == column_length && ci_equal(text + pos, column, length)) ? 1 : 0;
}

// The column is compared without regard to case, the prefix byte for byte.
extern "C" int ovra_sql_owned_match(const char* text, size_t text_length, size_t column_pos,
                         size_t column_length, size_t value_pos, const char* column,
                         size_t column_len, const char* prefix, size_t prefix_len) {
  if (!ovra_sql_owned_col_eq(text, column_pos, column_length, column, column_len)) return 0;
  // The first test keeps the unsigned subtraction from wrapping. With 17 bytes of text and a value
  // at 15, 2 bytes remain and a 3-byte prefix is refused.
  if (value_pos > text_length || prefix_len > text_length - value_pos) return 0;
  return memcmp(text + value_pos, prefix, prefix_len) == 0 ? 1 : 0;
}

int sql_owned_any_col_in(const MarkerSet* set, const char* text, size_t pos, size_t length) {
  return any_owned(set, [&](const char* column, size_t column_len, const char*, size_t) {
           return ovra_sql_owned_col_eq(text, pos, length, column, column_len) == 1;
         })
             ? 1
             : 0;
}

// The reader stays in scope until the lookup has finished with its set.
extern "C" int ovra_sql_owned_any_col(const char* text, size_t pos, size_t length) {
  MarkersReader reader;
  return sql_owned_any_col_in(reader.set(), text, pos, length);
}

// Walks the statement once from left to right and answers 0 at the first unexpected byte. In
// "INSERT INTO t (option_name) VALUES ('" the column starts at 15, VALUES at 28 and the value at
// 37.
int sql_is_owned_write_in(const MarkerSet* set, const char* sql, size_t length) {
  if (sql == nullptr) return 0;
  // Every later bound uses n, so the key prefix too must end within the first 256 bytes.
  const size_t n = length < kOwnedScanLimit ? length : kOwnedScanLimit;
  size_t i = ovra_sql_skip_ws(sql, n, 0);
  if (!ovra_ci_prefix(sql + i, n - i, "INSERT")) return 0;
  i += 6;
  // INTO, the table name, dots, backquotes and blanks up to the column list.
  while (i < n && sql[i] != '(') {
    if (!ovra_sql_head_char(byte_at(sql, i))) return 0;
    i++;
  }
  if (i == n) return 0;
  i = ovra_sql_skip_ws(sql, n, i + 1);
  if (i == n) return 0;
  const bool quoted = sql[i] == '`';
  if (quoted) i++;
  const size_t column = i;
  while (i < n && ovra_sql_ident(byte_at(sql, i))) i++;
  const size_t column_len = i - column;
  // Only the first listed column is tested, since it is paired with the first value.
  if (column_len == 0 || !sql_owned_any_col_in(set, sql, column, column_len)) return 0;
  if (quoted) {
    if (i == n || sql[i] != '`') return 0;
    i++;
  }
  i = ovra_sql_skip_ws(sql, n, i);
  // Refuses anything else after the name, such as "option_name x".
  if (i == n || (sql[i] != ',' && sql[i] != ')')) return 0;
  while (i < n && sql[i] != ')') {
    // An opening bracket is a head character, but here it would make a nested closing bracket look
    // like the end of the list.
    if (sql[i] == '(' || !ovra_sql_head_char(byte_at(sql, i))) return 0;
    i++;
  }
  if (i == n) return 0;
  i = ovra_sql_skip_ws(sql, n, i + 1);
  if (!ovra_ci_prefix(sql + i, n - i, "VALUES")) return 0;
  i = ovra_sql_skip_ws(sql, n, i + 6);
  if (i == n || sql[i] != '(') return 0;
  i = ovra_sql_skip_ws(sql, n, i + 1);
  if (i == n || sql[i] != '\'') return 0;
  const size_t value = i + 1;
  // Searches from the first entry again, because several entries may share the column with
  // different prefixes.
  return any_owned(set, [&](const char* col, size_t col_len, const char* prefix, size_t prefix_len) {
           return ovra_sql_owned_match(sql, n, column, column_len, value, col, col_len, prefix,
                                       prefix_len) == 1;
         })
             ? 1
             : 0;
}

// The set is fetched once, so the column test and the prefix test use the same record.
extern "C" int ovra_sql_is_owned_option_write(const char* sql, size_t length) {
  MarkersReader reader;
  return sql_is_owned_write_in(reader.set(), sql, length);
}
