// Text layer of the graphic LCD.
#pragma once

#include <cstdint>

// Bus, controller and a cleared screen.
void lcd_init();

// Blank screen; the position goes to column 0 of line 0.
void lcd_clear();

// Sets the contrast. Returns 0, or -1 (nothing applied) when value is 64 or more.
int lcd_set_contrast(uint8_t value);
