// The rest of the board layer: calibration push-button, reboot, settings store, sensor
// power and select lines, start-up hooks.
// Several of these do nothing on this board; the calls stand where the station needs them.
#pragma once

#include <cstdint>

// 1 when the calibration push-button (GPIO line 11) reads '1', else 0. A switch that
// cannot be read counts as not pressed, with a message on standard error.
int calib_switch_pressed();

// Ends the process with exit status 0.
[[noreturn]] void board_reboot();

// Keeps the settings where a board has a store for them (commit and factory call it); this
// board has none, so it does nothing.
void board_store_settings();

// Sensor power and select lines and the start-up hooks: nothing to do on this board.
void sensor_power_on(uint8_t sensor);
void sensor_power_off(uint8_t sensor);
void sensor_select(uint8_t sensor);
void board_hook_early();
void board_hook_serial();
void board_hook_timers();
void board_hook_radio();
