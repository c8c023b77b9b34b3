// Integer to decimal text.
#include "support/inttostring.hpp"

uint8_t int_to_string(int32_t value, char* out) {
  if (out == nullptr) {
    return 0;
  }
  uint8_t length = 0;
  // The magnitude in unsigned arithmetic, so that -2147483648 needs no positive twin.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    out[length++] = '-';
    magnitude = 0u - magnitude;
  }
  char reversed[10];  // 4294967295 has 10 digits
  int count = 0;
  do {
    reversed[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) {
    out[length++] = reversed[--count];
  }
  out[length] = '\0';
  return length;
}
