// Single-precision number to fixed-point decimal text, rounding half away from zero at the
// last printed decimal, all in single precision (so 1.25 with one decimal gives 1.2).
#pragma once

#include <cstdint>

// Room for the longest text float_to_string writes, the NUL included.
constexpr int FLOAT_TO_STRING_SIZE = 22;

// Writes the text of value with precision decimals (0 to 9) and a NUL into out, which must
// hold FLOAT_TO_STRING_SIZE bytes. Infinities give "inf", not-a-number "nan". Returns the
// number of characters written, the sign included.
uint8_t float_to_string(float value, char* out, uint8_t precision);
