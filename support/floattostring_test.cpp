/*
 * Runs float_to_string over tables of value, precision and expected text. Each table row passes
 * through convert, which calls the function on a marked buffer and returns the text, the length
 * and the state of the guard bytes; expect_cases then checks all three. Expected texts depend on
 * single-precision rounding, so they can differ from the exact decimal result.
 */
#include "support/floattostring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Room for the text plus a guard area that must stay untouched.
constexpr int GUARD = 8;

struct Converted {
  std::string text;
  int length;
  bool guard_intact;
};

// The buffer is filled with '#' first, so a NUL found in it was written by the call, and a changed
// byte behind FLOAT_TO_STRING_SIZE reveals an overrun.
Converted convert(float value, uint8_t precision) {
  char out[FLOAT_TO_STRING_SIZE + GUARD];
  std::memset(out, '#', sizeof out);
  int length = float_to_string(value, out, precision);
  bool guard = true;
  for (int i = FLOAT_TO_STRING_SIZE; i < FLOAT_TO_STRING_SIZE + GUARD; i++) {
    guard = guard && out[i] == '#';
  }
  // A text without its NUL inside the buffer would be read past the end.
  if (std::memchr(out, '\0', FLOAT_TO_STRING_SIZE) == nullptr) {
    return {"<no NUL>", length, guard};
  }
  return {out, length, guard};
}

struct Case {
  float value;
  uint8_t precision;
  const char* text;
};

void expect_cases(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; c++) {
    Converted r = convert(c->value, c->precision);
    // The precision is widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(r.text, c->text) << c->value << " with " << int{c->precision};
    EXPECT_EQ(r.length, static_cast<int>(std::strlen(c->text))) << c->text;
    EXPECT_TRUE(r.guard_intact) << c->text;
  }
}

// Half a unit of the last decimal is added, then the rest is cut off: 99.999 + 0.005 carries into
// the integer part and gives "100.00". The minus is written before rounding, so -0.01 keeps it in
// "-0.0".
TEST(FloatToString, RoundsHalfAwayFromZeroAtTheLastDecimal) {
  const Case cases[] = {
      {3.0f, 2, "3.00"},       {2.5f, 0, "3"},
      {99.999f, 2, "100.00"},  {0.004f, 2, "0.00"},
      {-0.01f, 1, "-0.0"},     {21.456f, 2, "21.46"},
      {21.45f, 1, "21.5"},     {0.5f, 0, "1"},
      {8.0f, 1, "8.0"},        {0.0f, 0, "0"},
      {0.0f, 3, "0.000"},      {-3.5f, 0, "-4"},
      {12.3456f, 3, "12.346"}, {100.0f, 9, "100.000000000"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FloatToString, RoundsWithSinglePrecisionArithmetic) {
  // 1.25 + 0.05 in single precision is the float just below 1.3, so the decimal is 2;
  // with 7.25 the sum lands on or above 7.3.
  const Case cases[] = {
      {1.25f, 1, "1.2"},
      {7.25f, 1, "7.3"},
      {-1.25f, 1, "-1.2"},
      {-2.75f, 1, "-2.7"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// The scaled fraction is a plain integer: 1.05 with two decimals leaves 5, which must be padded to
// "05" or the text would read as 1.5.
TEST(FloatToString, WritesTheFractionWithLeadingZeros) {
  const Case cases[] = {
      {1.05f, 2, "1.05"},
      {2.001f, 3, "2.001"},
      {7.0625f, 4, "7.0625"},
      {0.000001f, 6, "0.000001"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

// The sign test is value < 0, which is false for -0.0.
TEST(FloatToString, NegativeZeroHasNoSign) {
  const Case cases[] = {{-0.0f, 2, "0.00"}, {-0.0f, 0, "0"}};
  expect_cases(std::begin(cases), std::end(cases));
}

// These values return before the sign is looked at, so -inf loses its minus, unlike an overflow,
// which is detected after the sign is written.
TEST(FloatToString, InfinityAndNotANumberHaveFixedTextsWithoutSign) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {inf, 2, "inf"}, {-inf, 2, "inf"}, {nan, 2, "nan"}, {-nan, 0, "nan"}, {inf, 9, "inf"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FloatToString, MagnitudesFromTwoToTheThirtySecondPrintOverflowWithSign) {
  const float max = std::numeric_limits<float>::max();
  const Case cases[] = {
      {4294967296.0f, 0, "ovf"}, {4294967296.0f, 9, "ovf"}, {-4294967296.0f, 2, "-ovf"},
      {1e20f, 2, "ovf"},         {-max, 9, "-ovf"},         {max, 0, "ovf"},
  };
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FloatToString, LargestValuesBelowTwoToTheThirtySecondFitTheBuffer) {
  // 4294967040 is the largest float below 2^32. With its sign and nine decimals this is
  // the longest text: 1 + 10 + 1 + 9 characters and the NUL fill FLOAT_TO_STRING_SIZE.
  const Case cases[] = {
      {4294967040.0f, 0, "4294967040"},
      {4294967040.0f, 9, "4294967040.000000000"},
      {-4294967040.0f, 9, "-4294967040.000000000"},
      {-4294967040.0f, 0, "-4294967040"},
      {16777216.0f, 9, "16777216.000000000"},
  };
  expect_cases(std::begin(cases), std::end(cases));
  // Equality ties the constant to the longest text, 21 characters and the NUL, so a buffer size
  // that is too large fails as well.
  EXPECT_EQ(convert(-4294967040.0f, 9).length + 1, FLOAT_TO_STRING_SIZE);
}

// The precision indexes a table of ten scales, so a value above 9 has to be reduced before the
// lookup.
TEST(FloatToString, PrecisionAboveNineIsHeldToNine) {
  const Case cases[] = {{1.5f, 10, "1.500000000"}, {-4294967040.0f, 255, "-4294967040.000000000"}};
  expect_cases(std::begin(cases), std::end(cases));
}

TEST(FloatToString, NullOutputWritesNothing) {
  EXPECT_EQ(float_to_string(1.0f, nullptr, 2), 0);
}

}  // namespace
