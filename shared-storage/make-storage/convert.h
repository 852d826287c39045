// Value conversions shared by the source readers and their checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// ---- whole-text numbers ----
// Base 0 (decimal, "0x" hexadecimal, leading-zero octal), the whole text must
// be consumed and the value must not overflow.

// Return false on failure with errno ERANGE (overflow) or EINVAL (no number,
// or characters after it); *out is then unchanged.
bool parse_unsigned_value(const char* text, unsigned long* out);
bool parse_signed_value(const char* text, long* out);

// ---- YAML values ----

// atoi-style leading-integer conversion: optional blanks and sign, then
// decimal digits; 0 when there are none. Out-of-range values wrap as glibc's
// atoi does, without undefined behaviour.
int32_t leading_int(const char* text);
// The tokens of a comma-separated list value: split at ',', each trimmed of
// white space (isspace); tokens that are empty after trimming are skipped.
std::vector<std::string> split_list_value(const char* value);
// The "target" bit set of a list value; unknown tokens add nothing.
uint32_t target_bits(const char* value);
// The action code of an "action" value: contains "LOG" -> 0, else "BLOCK" ->
// 1, else "KILL" -> 2, else 4.
int32_t action_code(const char* value);
// A yes flag: "yes" or "true".
bool is_yes(const char* value);
