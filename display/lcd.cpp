#include "display/lcd.hpp"

// Not built yet: there is no LCD driver; the calls stand where the station makes them.
void lcd_init() {}

void lcd_clear() {}

int lcd_set_contrast(uint8_t value) {
  return value >= 64 ? -1 : 0;
}
