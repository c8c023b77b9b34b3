// The board's LEDs: 0 the status LED (LED class brightness file), 1 GPIO line 1.
// Other numbers have no LED.
#pragma once

#include <cstdint>

constexpr uint8_t LED_STATUS = 0;
constexpr uint8_t LED_INJECTION = 1;  // the injection indicator of sensor 0

void led_on(uint8_t led);
void led_off(uint8_t led);

// Opens path write-only, writes '1' (on) or '0', closes it. A file that cannot be opened
// ends the process with status 1 ("Opening LED device").
void led_write(const char* path, int on);
