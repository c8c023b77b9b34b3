#include "display/userinterface.hpp"

// Not built yet: nothing is drawn.
void ui_splash() {}

void ui_measurements() {}

void ui_top_line() {}

void ui_status_icons(uint8_t flags) {
  (void)flags;
}

void ui_bottom_line() {}
