// Fake of the display (display/lcd.hpp, display/userinterface.hpp) for the unit tests of
// the layers that draw on it: start-up, the main loop, the shell's contrast command.
// lcd_init, lcd_clear, lcd_set_contrast, ui_splash and ui_measurements go to the fake
// journal; the per-pass lines are counted, not journaled.
#pragma once

#include <cstdint>
#include <vector>

struct DisplayFake {
  std::vector<uint8_t> contrast_calls;  // every lcd_set_contrast value, refused ones too
  uint8_t contrast = 0;                 // the last value the panel took
  uint8_t last_status_flags = 0;        // the argument of the last ui_status_icons
  int top_lines = 0;
  int bottom_lines = 0;
};

extern DisplayFake display_fake;

// Back to the values above.
void display_fake_reset();
