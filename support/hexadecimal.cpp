// Upper-case hexadecimal characters of a nibble or a byte.
#include "support/hexadecimal.hpp"

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

}  // namespace

char hex_digit(uint32_t value) {
  return hex_digits[value & 0x0F];
}

void hex_byte(uint8_t byte, char* out) {
  out[0] = hex_digit(byte >> 4);
  out[1] = hex_digit(byte);
}
