// The LCD's printf: the station's formatting engine (support/microprintf.hpp) writing
// through the text layer at the driver's current position.
#pragma once

// Room of the formatting buffer: one call draws at most this many characters.
constexpr int LCD_PRINTF_CAPACITY = 80;

// Formats with micro_vformat and draws the characters with lcd_putc, so a line feed ends
// the line. Returns the formatted length (at most 80).
int lcd_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
