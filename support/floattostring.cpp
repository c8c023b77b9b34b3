// Single-precision number to fixed-point decimal text. All arithmetic is float, as on the
// board's formatting of readings, so the last decimal rounds as single precision does.
#include "support/floattostring.hpp"

#include <cmath>

namespace {

// 10 to the power of the precision; every entry is exact in a float (10^9 = 2^9 * 1953125).
constexpr float float_scales[] = {1.0f,      10.0f,      100.0f,      1000.0f,      10000.0f,
                                  100000.0f, 1000000.0f, 10000000.0f, 100000000.0f, 1000000000.0f};
constexpr uint8_t FLOAT_MAX_PRECISION = 9;

// 2^32: the integer part must fit an unsigned 32-bit integer.
constexpr float FLOAT_INTEGER_LIMIT = 4294967296.0f;

// Writes text and its NUL at out; returns its length.
uint8_t float_copy(char* out, const char* text) {
  uint8_t n = 0;
  while (text[n] != '\0') {
    out[n] = text[n];
    n++;
  }
  out[n] = '\0';
  return n;
}

// Writes exactly digits decimal digits of value, leading zeros included.
void float_put_digits(char* out, uint32_t value, uint8_t digits) {
  for (int i = digits - 1; i >= 0; i--) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Number of decimal digits of value, at least one.
uint8_t float_count_digits(uint32_t value) {
  uint8_t n = 1;
  while (value >= 10) {
    value /= 10;
    n++;
  }
  return n;
}

}  // namespace

uint8_t float_to_string(float value, char* out, uint8_t precision) {
  if (out == nullptr) {
    return 0;
  }
  if (std::isinf(value)) {
    return float_copy(out, "inf");
  }
  if (std::isnan(value)) {
    return float_copy(out, "nan");
  }
  // The work area holds 9 decimals; more would write past the caller's buffer.
  if (precision > FLOAT_MAX_PRECISION) {
    precision = FLOAT_MAX_PRECISION;
  }

  uint8_t length = 0;
  if (value < 0.0f) {
    out[length++] = '-';
    value = -value;
  }
  float scale = float_scales[precision];
  float y = value + 0.5f / scale;
  // From 2^32 up the integer part has no 32-bit form: a text that no reading can have
  // stands in for the number, with its sign. Checked on the rounded value, the one that is
  // truncated to an integer.
  if (!(y < FLOAT_INTEGER_LIMIT)) {
    return static_cast<uint8_t>(length + float_copy(out + length, "ovf"));
  }

  uint32_t integer_part = static_cast<uint32_t>(y);
  uint8_t integer_digits = float_count_digits(integer_part);
  float_put_digits(out + length, integer_part, integer_digits);
  length = static_cast<uint8_t>(length + integer_digits);
  if (precision != 0) {
    uint32_t fraction = static_cast<uint32_t>((y - static_cast<float>(integer_part)) * scale);
    out[length++] = '.';
    float_put_digits(out + length, fraction, precision);
    length = static_cast<uint8_t>(length + precision);
  }
  out[length] = '\0';
  return length;
}
