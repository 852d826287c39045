// Whole-text number conversions of the source readers and their checks:
// base 0 (decimal, "0x" hexadecimal, leading-zero octal), the whole text must
// be consumed and the value must not overflow.
#pragma once

// Return false on failure with errno ERANGE (overflow) or EINVAL (no number,
// or characters after it); *out is then unchanged.
bool parse_unsigned_value(const char* text, unsigned long* out);
bool parse_signed_value(const char* text, long* out);
