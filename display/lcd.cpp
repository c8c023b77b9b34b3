// Text layer of the graphic LCD, over the controller driver.
#include "display/lcd.hpp"

#include "display/lcd_driver_dog.hpp"

// Pixel rows of one text line: one page.
constexpr uint8_t LCD_LINE_ROWS = 8;

void lcd_init() {
  dog_init();
}

void lcd_clear() {
  dog_clear();
}

int lcd_set_contrast(uint8_t value) {
  return dog_contrast(value);
}

void lcd_newline() {
  dog_clear_to_end_of_line();
  dog_set_position(0, static_cast<uint8_t>(dog_row() + LCD_LINE_ROWS));
}

void lcd_putc(char c) {
  if (c == '\n') {
    lcd_newline();
    return;
  }
  dog_glyph(static_cast<uint8_t>(c));
}

void lcd_puts(const char* text) {
  for (; *text != '\0'; text++) {
    lcd_putc(*text);
  }
}

void lcd_puts_big(const char* text, uint8_t size) {
  for (; *text != '\0'; text++) {
    dog_big_glyph(static_cast<uint8_t>(*text), size);
  }
}
