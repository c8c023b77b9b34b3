// Console output over the serial layer: single bytes, unformatted numbers, and the
// console's printf.
#include "support/microio.hpp"

#include <cstdarg>

#include "board/serial.hpp"
#include "support/hexadecimal.hpp"
#include "support/inttostring.hpp"
#include "support/microprintf.hpp"

// Console binding, set once at start-up (UART 3 for both). The input channel is recorded
// with the output one and read by nothing here: the shell reads its channel itself.
static uint8_t console_input_channel = 0;
static uint8_t console_output_channel = 0;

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
  char text[INT_TO_STRING_SIZE];
  uint8_t length = int_to_string(value, text);
  console_puts(text);
  return length;
}

void console_put_int16(int32_t value) {
  console_put_int(static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)));
}

int micro_printf(const char* format, ...) {
  char buffer[MICRO_PRINTF_CAPACITY + 1];
  va_list args;
  va_start(args, format);
  int length = micro_vformat(buffer, MICRO_PRINTF_CAPACITY, format, args);
  va_end(args);
  for (int i = 0; i < MICRO_PRINTF_CAPACITY && buffer[i] != '\0'; i++) {
    if (buffer[i] == '\n') {
      console_newline();
      continue;
    }
    console_putc(buffer[i]);
  }
  return length;
}
