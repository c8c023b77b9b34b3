/*
 * Runs micro_vformat and micro_sprintf against tables of formats, values and expected texts. The
 * tests of the formatter pass their arguments through format(), which calls it on a '#'-filled
 * buffer with spare bytes behind it and turns the outcome into a Formatted. expect_formatted()
 * then checks four things at once: the text, the returned length, the NUL at that length, and the
 * untouched spare bytes. The last test calls micro_sprintf directly on a plain array, to build one
 * reply out of several pieces.
 */
#include "support/microprintf.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Spare bytes behind the capacity + 1 that the formatter may use; a write past the NUL's last
// possible place shows up as a changed '#'.
constexpr int GUARD = 8;

// What one call left behind, so that a test can tell a wrong text from a wrong length, a misplaced
// NUL or a write too far.
struct Formatted {
  std::string text;
  int length;
  bool nul_at_length;
  bool guard_intact;
};

// Formats into a buffer of capacity + 1 bytes followed by a guard area. Unchecked varargs
// on purpose: the tests feed the engine sequences it does not support.
Formatted format(uint16_t capacity, const char* fmt, ...) {
  // With capacity 5 this makes 14 bytes: 0 to 4 for characters, 5 for the last possible NUL, 6 to
  // 13 for the guard.
  std::string buffer(capacity + 1 + GUARD, '#');
  va_list args;
  va_start(args, fmt);
  int length = micro_vformat(buffer.data(), capacity, fmt, args);
  va_end(args);
  Formatted r;
  r.length = length;
  // The range is checked before the index, so a wrong length cannot read outside the buffer.
  r.nul_at_length = length >= 0 && length <= capacity && buffer[length] == '\0';
  r.guard_intact = buffer.compare(capacity + 1, GUARD, std::string(GUARD, '#')) == 0;
  // Without a NUL where the length says, the text is left empty; nul_at_length tells that case
  // from a text that is rightly empty.
  r.text = buffer.substr(0, r.nul_at_length ? length : 0);
  return r;
}

// what names the case in a failure message, since many cases share these four checks.
void expect_formatted(const Formatted& r, const std::string& expected, const std::string& what) {
  EXPECT_EQ(r.text, expected) << what;
  EXPECT_EQ(r.length, static_cast<int>(expected.size())) << what;
  EXPECT_TRUE(r.nul_at_length) << what;
  EXPECT_TRUE(r.guard_intact) << what;
}

// Larger than the expected texts it is used with, so a cut there would be an error and not the
// limit at work.
constexpr uint16_t WIDE = 60;

// Plain x prints the low 16 bits as four digits, so 0x1A2B3C gives 2B3C. A precision sets the
// number of hex digits, and 0 prints none. Beyond eight digits the sign fills in: INT_MIN with
// nine digits gives F80000000, while a positive value gets a 0 in front.
TEST(MicroFormat, IntegerAndHexConversions) {
  const struct {
    const char* format;
    int value;
    const char* text;
  } cases[] = {
      {"%i", 0, "0"},
      {"%i", -7, "-7"},
      {"%i", INT_MIN, "-2147483648"},
      {"%i", INT_MAX, "2147483647"},
      {"v=%i;", 42, "v=42;"},
      {"%c", 'A', "A"},
      {"%c", 0x141, "A"},  // the low 8 bits
      {"%x", 0x1A2B3C, "2B3C"},
      {"%x", -1, "FFFF"},
      {"%x", 0x0A, "000A"},
      {"%.2x", 0x1A2B, "2B"},
      {"%.0x", 0x1A2B, ""},
      {"%.1x", 0x1A2B, "B"},
      {"%.4x", 0x1A2B, "1A2B"},
      {"%.8x", 0x12345678, "12345678"},
      {"%.8x", -2, "FFFFFFFE"},
      {"%.9x", 0x12345678, "012345678"},
      {"%.9x", -1, "FFFFFFFFF"},
      {"%.9x", INT_MIN, "F80000000"},
      {"%.9x", 0, "000000000"},
      {"%.1i", 5, "5"},  // a precision has no effect on i
      {"%i%%", 80, "80%"},
  };
  for (const auto& c : cases) {
    expect_formatted(format(WIDE, c.format, c.value), c.text, c.format);
  }
}

// A dropped sequence that took an argument would use up the 7, and the closing %i would read one
// that was not passed.
TEST(MicroFormat, UnsupportedSequencesAreDroppedWithoutTakingAnArgument) {
  // Each format ends in "%i" with the only argument: it must still be there for it.
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"%5i %i", "i 7"},  // the width digit is dropped, the i is plain text
      {"%.12f%i", "f7"},  // precision 1, the 2 dropped, the f plain text
      {"%lu%i", "7"},    {"%d%i", "7"},    {"%u%i", "7"},     {"%e%i", "7"},
      {"%lx%i", "7"},    {"%.q%i", "7"},   {"% i%i", "i7"},   {"%-i%i", "i7"},
      {"%ll%i", "7"},    {"%.1%%i", "%7"}, {"%.3.x%i", "x7"},
  };
  for (const auto& c : cases) {
    expect_formatted(format(WIDE, c.format, 7), c.text, c.format);
  }
}

// The 9 behind the long comes out right only if %li took a whole long, which on many 64-bit
// platforms is wider than an int.
TEST(MicroFormat, LongTakesOneLongAndPrintsLikeInt) {
  expect_formatted(format(WIDE, "%li %i", -5L, 9), "-5 9", "%li %i");
  expect_formatted(format(WIDE, "%li", static_cast<long>(INT32_MIN)), "-2147483648", "min");
  expect_formatted(format(WIDE, "%.3li", 2147483647L), "2147483647", "precision");
}

TEST(MicroFormat, FloatConversionsUseSinglePrecision) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* format;
    double value;
    const char* text;
  } cases[] = {
      {"%f", 21.456, "21.46"},      {"%.1f", 21.45, "21.5"}, {"%.1f", 1.25, "1.2"},
      {"%.1f", 7.25, "7.3"},        {"%.1f", -1.25, "-1.2"}, {"%.1f", -2.75, "-2.7"},
      {"%.0f", 0.5, "1"},           {"%.1f", 8.0, "8.0"},    {"%f", 3.0, "3.00"},
      {"%.9f", 0.0, "0.000000000"}, {"%f", inf, "inf"},      {"%f", -inf, "inf"},
      {"%f", nan, "nan"},           {"%f", 1e10, "ovf"},     {"%.2f", -5e9, "-ovf"},
  };
  for (const auto& c : cases) {
    expect_formatted(format(WIDE, c.format, c.value), c.text, c.format);
  }
}

// The second conversion must fall back to its default, two decimals for f and four digits for x,
// even when the first one ignored its precision, as i does.
TEST(MicroFormat, PrecisionHoldsForOneConversionOnly) {
  expect_formatted(format(WIDE, "%.1f %f", 8.0, 8.0), "8.0 8.00", "f after .1f");
  expect_formatted(format(WIDE, "%.1i %f", 3, 8.0), "3 8.00", "f after .1i");
  expect_formatted(format(WIDE, "%.2x %x", 0x1234, 0x1234), "34 1234", "x after .2x");
}

TEST(MicroFormat, MixedArgumentsStayInStep) {
  // Doubles are aligned differently from ints in the board's argument area.
  expect_formatted(format(WIDE, "%i %f %i %s %c", 1, 2.5, 3, "four", '5'), "1 2.50 3 four 5",
                   "mixed");
  // No separators here: the expected text is 1.00, -2.00 and 0.250 run together.
  expect_formatted(format(WIDE, "%f%f%.3f", 1.0, -2.0, 0.25), "1.00-2.000.250", "three doubles");
}

// A null string prints a placeholder instead of being followed.
TEST(MicroFormat, StringConversion) {
  expect_formatted(format(WIDE, "[%s]", "abc"), "[abc]", "plain");
  expect_formatted(format(WIDE, "[%s]", ""), "[]", "empty");
  expect_formatted(format(WIDE, "[%s]", static_cast<const char*>(nullptr)), "[(null)]", "null");
}

// A format may end in the middle of a sequence: the unfinished part prints nothing and reading
// stops at the format's NUL. The 0 passed along is not used by these formats.
TEST(MicroFormat, PercentSequences) {
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"%%", "%"},     {"100%%", "100%"}, {"50%", "50"},    {"%", ""}, {"ab%.", "ab"},
      {"ab%.5", "ab"}, {"ab%l", "ab"},    {"ab%.5l", "ab"}, {"", ""},
  };
  for (const auto& c : cases) {
    expect_formatted(format(WIDE, c.format, 0), c.text, c.format);
  }
}

// A conversion is cut like plain text and keeps its leading characters: 12345 after "ab" with room
// for four gives ab12. The returned length is that of the cut text, not of the full one as with
// the C library's snprintf. With capacity 0 only the NUL is written.
TEST(MicroFormat, OutputIsCutAtTheCapacityAndTerminated) {
  const struct {
    uint16_t capacity;
    const char* format;
    int value;
    const char* text;
  } cases[] = {
      {5, "abcdefgh", 0, "abcde"}, {3, "abc", 0, "abc"},        // exactly at capacity
      {0, "abc", 0, ""},           {4, "ab%i", 12345, "ab12"},  // cut inside a conversion
      {2, "%x", 0x2B3C, "2B"},     {3, "%.9x", -1, "FFF"},     {6, "%i%%", 123456, "123456"},
      {1, "%%%%", 0, "%"},         {2, "ab%", 0, "ab"},
  };
  for (const auto& c : cases) {
    expect_formatted(format(c.capacity, c.format, c.value), c.text,
                     std::string(c.format) + " cap " + std::to_string(c.capacity));
  }
  expect_formatted(format(3, "%s", "xyzzy"), "xyz", "cut string");
  expect_formatted(format(3, "%f", 21.456), "21.", "cut float");
}

// A null buffer gives 0 characters; a null format still ends the buffer with a NUL at index 0.
TEST(MicroFormat, NullBufferAndNullFormat) {
  EXPECT_EQ(micro_sprintf(nullptr, 10, "abc"), 0);
  expect_formatted(format(10, nullptr), "", "null format");
}

TEST(MicroSprintf, BuildsRepliesInPiecesWithoutTranslatingLineFeeds) {
  // Three pieces of at most 30 characters each, plus one NUL.
  char reply[91];
  int n = micro_sprintf(reply, 30, "DATA %li", 1425637426L);
  // Each piece starts on the NUL of the one before: the first returns 15, so this one begins at
  // reply + 15.
  n += micro_sprintf(reply + n, 30, " %.2f %.1f", 8.25, 14.5);
  n += micro_sprintf(reply + n, 30, "\n");
  EXPECT_STREQ(reply, "DATA 1425637426 8.25 14.5\n");
  // 15 + 10 + 1 characters; a line feed turned into "\r\n" would make it 27.
  EXPECT_EQ(n, 26);
}

}  // namespace
