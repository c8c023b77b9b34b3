/*
 * Compares int_to_string's text and returned length at sign changes, digit-count changes and both
 * ends of the 32-bit range, where the negative limit has no positive int32_t counterpart.
 */
#include "support/inttostring.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

TEST(IntToString, WritesDecimalTextWithNulAndReturnsLength) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {9, "9"},
               {10, "10"},
               {-1, "-1"},
               {-10, "-10"},
               {123456789, "123456789"},
               {INT32_MAX, "2147483647"},
               {INT32_MIN, "-2147483648"},
               {INT32_MIN + 1, "-2147483647"}};
  for (const auto& c : cases) {
    // Larger than INT_TO_STRING_SIZE, so the marker at index 12 lies inside the array.
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(int_to_string(c.value, out), std::strlen(c.text)) << c.text;
    EXPECT_STREQ(out, c.text);
    // Nothing behind the NUL is touched: the longest text fits 12 bytes.
    EXPECT_EQ(out[12], '#');
  }
}

TEST(IntToString, NullOutputWritesNothing) {
  EXPECT_EQ(int_to_string(42, nullptr), 0);
}

}  // namespace
