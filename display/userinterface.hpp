// The front-panel screens.
#pragma once

#include <cstdint>

void ui_splash();                     // the boot splash, once after lcd_init
void ui_measurements();               // the measurement screen, after each measurement cycle
void ui_top_line();                   // the clock or the uptime on line 0, every pass
void ui_status_icons(uint8_t flags);  // transceiver and traffic icons, every pass
void ui_bottom_line();                // the station line, every pass
