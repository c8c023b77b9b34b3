/*
 * Feeds the same kinds of outside text to the decimal readers and compares values, end positions
 * and the check for non-finite spellings. Whole numbers go through both integer readers, which
 * agree inside the 32-bit signed range and part beyond it.
 */
#include "support/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(DecimalTest, WholeNumbersAsTheBoardReadsThem) {
  struct Case {
    const char* text;
    int32_t saturating;
    uint32_t low_bits;
  };
  // "-2147483649" shows the difference: one reader stops at INT32_MIN, the other wraps to
  // 4294967296 - 2147483649 = 2147483647. In "- 5" the space after the sign ends the number before
  // any digit.
  const Case cases[] = {
      {"60", 60, 60u},
      {"  \t-12abc", -12, 0u - 12u},
      {"+7", 7, 7u},
      {"", 0, 0u},
      {"x5", 0, 0u},
      {"- 5", 0, 0u},
      {"2147483647", 2147483647, 2147483647u},
      {"2147483648", 2147483647, 2147483648u},
      {"-2147483648", INT32_MIN, 2147483648u},
      {"-2147483649", INT32_MIN, 2147483647u},
      {"65556", 65556, 65556u},  // low 16 bits: 20
      {"99999999999999999999", 2147483647, 1661992959u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decimal_read_int(c.text), c.saturating) << c.text;
    EXPECT_EQ(decimal_read_low_bits(c.text), c.low_bits) << c.text;
  }
}

TEST(DecimalTest, RealNumbersOnlyInDecimalForm) {
  struct Case {
    const char* text;
    double value;
    // Leading white space counts too: " -2.5e1x" uses 7, while "1e+" uses 1 because its exponent
    // has no digits.
    int used;  // characters taken as the number
  };
  const Case cases[] = {
      {"7.91", 7.91, 4}, {" -2.5e1x", -25.0, 7}, {".5", 0.5, 2},   {"5.", 5.0, 2},
      {"1e", 1.0, 1},    {"1e+", 1.0, 1},        {"nan", 0.0, 0},  {"inf", 0.0, 0},
      {"0x1A", 0.0, 1},  {"-0x1A", -0.0, 2},     {"0.5x", 0.5, 3}, {"", 0.0, 0},
      {"-.", 0.0, 0},    {"10x", 10.0, 2},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_DOUBLE_EQ(decimal_read_real(c.text, &end), c.value) << c.text;
    EXPECT_EQ(end - c.text, c.used) << c.text;
  }
  EXPECT_TRUE(std::isinf(decimal_read_real("1e999", nullptr)));
}

TEST(DecimalTest, SpellingsOfValuesThatAreNotFinite) {
  for (const char* text : {"nan", "NaN", "-nan", "+NAN(1)", " inf", "-Infinity", "INF"}) {
    EXPECT_EQ(decimal_names_non_finite(text), 1) << text;
  }
  // The check looks at spelling, not size, so "1e40" gives 0 although a float could not hold it.
  for (const char* text : {"7.9", "n", "in", "", "x-nan", "1e40"}) {
    EXPECT_EQ(decimal_names_non_finite(text), 0) << text;
  }
}

}  // namespace
