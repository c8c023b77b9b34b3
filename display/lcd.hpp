// Text layer of the graphic LCD: characters, strings and big-digit strings at the driver's
// current position, line ends, clear and contrast. It keeps no line or column of its own:
// callers place text with dog_set_position_line (display/lcd_driver_dog.hpp) first.
#pragma once

#include <cstdint>

// Bus, controller and a cleared screen.
void lcd_init();

// Blank screen; the position goes to column 0 of line 0.
void lcd_clear();

// Sets the contrast. Returns 0, or -1 (nothing applied) when value is 64 or more.
int lcd_set_contrast(uint8_t value);

// A line feed ends the line (lcd_newline); any other byte is drawn as its glyph: the
// control codes, carriage return included, as the blank, 127 to 132 as the station's
// symbols. Text that runs past the right edge is not wrapped.
void lcd_putc(char c);

// lcd_putc for each byte up to the NUL.
void lcd_puts(const char* text);

// Blanks the rest of the current line and moves to column 0 of the next line. There is no
// wrap: a line feed on line 7 moves below the panel, to line 8, where nothing shows.
void lcd_newline();

// Each byte up to the NUL as a big glyph of size 2 or 4, side by side on the current line
// as their common bottom line.
void lcd_puts_big(const char* text, uint8_t size);
