// Console output: every operator text of the daemon goes to the console's output channel,
// one byte at a time through the serial layer. Start-up binds the console to UART 3.
#pragma once

#include <cstdint>

// Records the console's channels; output uses the output channel only. Both 0 until called.
void console_bind(uint8_t input_channel, uint8_t output_channel);

// Sends one byte to the output channel, untranslated.
void console_putc(char c);

// Sends the string's bytes unchanged (a line feed stays a bare line feed).
void console_puts(const char* text);

// Sends "\r\n".
void console_newline();

// Sends a byte as two upper-case hexadecimal digits, high nibble first. No listing of the
// station uses it today; it is the console's writer for raw bytes.
void console_put_hex8(uint8_t value);

// Sends the value in decimal; returns the number of characters sent.
uint8_t console_put_int(int32_t value);

// Sends the low 16 bits of value, read as a signed 16-bit number, in decimal.
void console_put_int16(int32_t value);

// Formats with the station's engine into an 80-character buffer and sends it to the
// console, each line feed as "\r\n". Returns the formatted length (at most 80).
int micro_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
