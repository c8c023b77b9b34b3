/*
 * Draws formatted text in two steps: micro_vformat fills a stack buffer, then the loop hands its
 * characters to lcd_putc up to the NUL.
 */
#include "display/lcdprintf.hpp"

#include <cstdarg>

#include "display/lcd.hpp"
#include "support/microprintf.hpp"

int lcd_printf(const char* format, ...) {
  char text[LCD_PRINTF_CAPACITY + 1];  // the capacity and the NUL
  va_list args;
  va_start(args, format);
  int length = micro_vformat(text, LCD_PRINTF_CAPACITY, format, args);
  va_end(args);
  for (int i = 0; i < LCD_PRINTF_CAPACITY && text[i] != '\0'; i++) {
    lcd_putc(text[i]);
  }
  return length;
}
