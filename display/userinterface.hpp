// The front-panel screens: the boot splash, the measurement screen after every measurement
// cycle, and the status line (line 0) and station line (line 7) that the main loop redraws
// on every pass. Nothing is kept here: every value is read from the settings, the
// measurement table and the clock when it is drawn; the driver sends what changed.
#pragma once

#include <cstdint>

#include "sensing/measurement.hpp"

// The first calendar second taken as a set clock (6 March 2015, 10:23:46 UTC): before it
// the status line shows the uptime instead of the date.
constexpr int32_t UI_CLOCK_SET_SINCE = 1425637426;

// Status icon flags of ui_status_icons.
constexpr uint8_t UI_FLAG_TRANSCEIVER_ON = 1;  // the antenna
constexpr uint8_t UI_FLAG_RADIO_TRAFFIC = 2;   // the arrow down and to the right
// The arrow up and to the right: the third icon has its flag, but the loop never sets it,
// so that position stays blank.
constexpr uint8_t UI_FLAG_UP = 4;

// The boot splash on lines 1 to 5: company, revision, radio speed, interval and slot,
// active sensors. Clears the screen first.
void ui_splash();

// The measurement screen of the active sensors, on a screen the caller has cleared: one
// sensor in big digits, or a header and one row per sensor, or the current-meter row.
void ui_measurements();

// Row index + 2 of the multi-sensor table: depth, oxygen, saturation, temperature and
// salinity, or " Error en sensor N" when the reading is not valid.
void ui_sensor_row(uint8_t index, const SensorReading* reading);

// Line 0: the date and time when the clock is set, else the time since start.
void ui_top_line();

// Line 0: resets the controller and re-applies the contrast setting, then writes the date
// and time with the time zone added ("06/03/2015 10:23:46 ").
void ui_clock_line();

// Line 0: "Uptime ", the days ("1 dia ", "N dias ") and the time of day since start.
void ui_uptime_line();

// Three icons from column 100 of line 0: radio traffic, transceiver on, the unused arrow;
// a five-column blank for each flag that is clear.
void ui_status_icons(uint8_t flags);

// Line 7: the station identifier, and from column 45 the surface salinity in per mille.
// Then the page of the periodic refresh that is due, if any (dog_refresh).
void ui_bottom_line();
