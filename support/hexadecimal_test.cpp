/*
 * Checks hex_digit over all 16 nibble values and with higher bits set, then hex_byte, which builds
 * its two characters from hex_digit.
 */
#include "support/hexadecimal.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HexDigit, MapsTheLowNibbleToUpperCaseDigits) {
  const char expected[] = "0123456789ABCDEF";
  for (uint32_t v = 0; v < 16; v++) {
    EXPECT_EQ(hex_digit(v), expected[v]) << v;
  }
}

// Masking keeps the table index within 0 to 15: 0x1A7 & 0x0F is 7.
TEST(HexDigit, IgnoresBitsAboveTheNibble) {
  const struct {
    uint32_t value;
    char digit;
  } cases[] = {{0x2B, 'B'}, {0x10, '0'}, {0xFFFFFFF0u, '0'}, {0xFFFFFFFFu, 'F'}, {0x1A7, '7'}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex_digit(c.value), c.digit) << c.value;
  }
}

TEST(HexByte, WritesHighNibbleFirstAndNoNul) {
  const struct {
    uint8_t byte;
    char high;
    char low;
  } cases[] = {{0x0F, '0', 'F'}, {0xF0, 'F', '0'}, {0x00, '0', '0'}, {0x9C, '9', 'C'}};
  for (const auto& c : cases) {
    // The third byte is a marker that a written NUL would overwrite.
    char out[3] = {'#', '#', '#'};
    hex_byte(c.byte, out);
    EXPECT_EQ(out[0], c.high) << int{c.byte};
    EXPECT_EQ(out[1], c.low) << int{c.byte};
    EXPECT_EQ(out[2], '#');
  }
}

}  // namespace
