// Decimal readers for outside text.
#include "support/decimal.hpp"

#include <cstdlib>

namespace {

// White space as the C library's readers skip it; bytes from 0x80 up are never white space.
bool decimal_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool decimal_is_digit(char c) {
  return c >= '0' && c <= '9';
}

const char* decimal_skip_space(const char* p) {
  while (decimal_is_space(*p)) {
    ++p;
  }
  return p;
}

const char* decimal_skip_digits(const char* p) {
  while (decimal_is_digit(*p)) {
    ++p;
  }
  return p;
}

char decimal_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool decimal_starts_with_word(const char* text, const char* word) {
  for (; *word != '\0'; ++word, ++text) {
    if (decimal_lower(*text) != *word) {
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t decimal_read_int(const char* text) {
  const char* p = decimal_skip_space(text);
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // The magnitude may reach 2147483648 for the most negative value.
  const int64_t limit = negative ? INT64_C(2147483648) : INT64_C(2147483647);
  int64_t magnitude = 0;
  for (; decimal_is_digit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) {
      magnitude = limit;
    }
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

uint32_t decimal_read_low_bits(const char* text) {
  const char* p = decimal_skip_space(text);
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  for (; decimal_is_digit(*p); ++p) {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
  }
  return negative ? 0u - value : value;
}

double decimal_read_real(const char* text, const char** end) {
  const char* start = decimal_skip_space(text);
  const char* p = start;
  if (*p == '+' || *p == '-') {
    ++p;
  }
  const char* digits = p;
  p = decimal_skip_digits(p);
  bool has_digits = p != digits;
  if (*p == '.') {
    const char* fraction = p + 1;
    p = decimal_skip_digits(fraction);
    has_digits = has_digits || p != fraction;
  }
  if (!has_digits) {
    if (end != nullptr) {
      *end = text;
    }
    return 0.0;
  }
  if (*p == 'e' || *p == 'E') {
    const char* exponent = p + 1;
    if (*exponent == '+' || *exponent == '-') {
      ++exponent;
    }
    const char* after = decimal_skip_digits(exponent);
    // An 'e' without digits behind it is not part of the number.
    if (after != exponent) {
      p = after;
    }
  }
  if (end != nullptr) {
    *end = p;
  }
  // strtod reads exactly the decimal text above, except where it would take "0x" as the
  // start of a hexadecimal number: here that is the number zero followed by other text.
  if (p == digits + 1 && *digits == '0' && (*p == 'x' || *p == 'X')) {
    return (*start == '-') ? -0.0 : 0.0;
  }
  return strtod(start, nullptr);
}

int decimal_names_non_finite(const char* text) {
  const char* p = decimal_skip_space(text);
  if (*p == '+' || *p == '-') {
    ++p;
  }
  return (decimal_starts_with_word(p, "nan") || decimal_starts_with_word(p, "inf")) ? 1 : 0;
}
