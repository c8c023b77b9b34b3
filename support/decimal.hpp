// Reading numbers from outside text (shell arguments, configuration values, sensor
// fields), the same on the board and on a PC: only the decimal forms, with the board's
// 32-bit limits, and never a conversion whose result the language leaves undefined.
#pragma once

#include <cstdint>

// Reads a whole number as the board's atoi and atol read it (long is 32 bits there):
// leading white space, an optional sign, digits up to the first other character; no
// digits give 0, and a number beyond the 32-bit range stays at the nearer limit.
int32_t decimal_read_int(const char* text);

// Reads a whole number as atoi does, except that a number too big for 32 bits wraps: the
// result holds the low 32 bits of the number written, so narrowing it to a field keeps
// exactly that field's low bits (a negative number wraps as well).
uint32_t decimal_read_low_bits(const char* text);

// Reads a decimal real number from the start of text in double precision: leading white
// space, optional sign, digits, decimal point, exponent. A text that does not start like
// one reads as 0.0. Only the decimal form is taken: "nan", "inf" and hexadecimal numbers,
// which strtod would accept, are not numbers here. When end is not null it receives the
// position behind the number (text itself when there was none).
double decimal_read_real(const char* text, const char** end);

// 1 when text, after white space and a sign, spells a value that is not a finite number
// for the C library ("nan" or "inf" in any case, "infinity", "-nan(...)"), else 0.
int decimal_names_non_finite(const char* text);
