// Console output over the serial layer, and the integer-to-decimal conversion behind it.
#include "support/microio.hpp"

#include "board/serial.hpp"
#include "support/hexadecimal.hpp"

// Console binding, set once at start-up (UART 3 for both). The input channel is kept for
// the record; the shell reads its channel itself.
static uint8_t console_input_channel = 0;
static uint8_t console_output_channel = 0;

// "-2147483648" and NUL.
constexpr int INT_TEXT_SIZE = 12;

void console_bind(uint8_t input_channel, uint8_t output_channel) {
  console_input_channel = input_channel;
  console_output_channel = output_channel;
}

void console_putc(char c) {
  // A refused byte (sending disabled) is reported by the serial layer itself.
  serial_putc(console_output_channel, static_cast<uint8_t>(c));
}

void console_puts(const char* text) {
  if (text == nullptr) {
    return;
  }
  for (; *text != '\0'; text++) {
    console_putc(*text);
  }
}

void console_newline() {
  console_putc('\r');
  console_putc('\n');
}

void console_put_hex8(uint8_t value) {
  char digits[2];
  hex_byte(value, digits);
  console_putc(digits[0]);
  console_putc(digits[1]);
}

uint8_t console_put_int(int32_t value) {
  char text[INT_TEXT_SIZE];
  uint8_t length = int_to_string(value, text);
  console_puts(text);
  return length;
}

void console_put_int16(int32_t value) {
  console_put_int(static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)));
}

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
