// Upper-case hexadecimal characters of a nibble or a byte.
#pragma once

#include <cstdint>

// The low 4 bits of value as '0' to '9' or 'A' to 'F'.
char hex_digit(uint32_t value);

// Writes the two digits of byte into out, high nibble first; writes no NUL.
void hex_byte(uint8_t byte, char* out);
