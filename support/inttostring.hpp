// Integer to decimal text, shared by the console, the formatting engine and the calendar
// texts.
#pragma once

#include <cstdint>

// Room for the longest text, "-2147483648", and the NUL.
constexpr int INT_TO_STRING_SIZE = 12;

// Writes the decimal text of value and a NUL into out (INT_TO_STRING_SIZE bytes).
// Returns the length, the sign included; 0 and nothing written for a null out.
uint8_t int_to_string(int32_t value, char* out);
