/*
 * Replaces the board, display, shell and measuring modules with fakes, so that the station's logic
 * runs without devices or real time. Many fakes append their name, some with an argument, to the
 * one event list in core_fakes, where a test can count calls or check their order. Time, radio
 * bytes, button readings and step lengths come from the same object. A test must call
 * core_fakes_reset before its own setup, because the reset replaces that object and station_config
 * whole.
 */
#include "core/core_test_fakes.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/clock.hpp"
#include "board/dcdc.hpp"
#include "board/hardware.hpp"
#include "board/led.hpp"
#include "board/serial.hpp"
#include "board/sleep_modes.hpp"
#include "board/transceiver.hpp"
#include "display/lcd.hpp"
#include "display/userinterface.hpp"
#include "injection/oxygen_injection.hpp"
#include "sensing/calibration.hpp"
#include "sensing/measurement_cycle.hpp"
#include "settings/concentrator_file.hpp"
#include "settings/settings.hpp"
#include "shell/admin_commands.hpp"
#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

CoreFakes core_fakes;
StationConfig station_config;
uint16_t awake_time = 0;
const CommandEntry command_table[COMMAND_COUNT + 1] = {};

namespace {

void note(const std::string& event) {
  core_fakes.events.push_back(event);
}

}  // namespace

// The defaults go in after both objects are replaced, so the event list starts with one
// "settings_set_defaults" entry, not empty.
void core_fakes_reset() {
  core_fakes = CoreFakes{};
  station_config = StationConfig{};
  settings_set_defaults();
  awake_time = 0;
}

// Compares whole texts, argument included: "measure(1)" and "measure(0)" are counted apart, and
// plain "measure" gives 0.
int core_fakes_count(const std::string& name) {
  int count = 0;
  for (const std::string& event : core_fakes.events) {
    count += event == name ? 1 : 0;
  }
  return count;
}

// Settings: the start-up values that the loop reads.
void settings_set_defaults() {
  note("settings_set_defaults");
  station_config.sampling_interval = 60;
  std::strcpy(station_config.station_id, "KAV0");
  station_config.sensors_active = 4;
  station_config.awake_timeout = 0;
  station_config.tx_slot = 40;
  station_config.retransmissions = 3;
  station_config.lcd_contrast = 51;
}
// Leaves two events, its own and then the one of settings_set_defaults.
void settings_set_factory() {
  note("settings_set_factory");
  settings_set_defaults();
  station_config.config_changes = 0;
}
void settings_apply_limits() {
  note("settings_apply_limits");
}

// Clock.
void clock_start() {
  note("clock_start");
}
int32_t clock_seconds() {
  return core_fakes.seconds;
}
int32_t clock_now() {
  return core_fakes.now;
}
// Returns at once and moves only seconds; the value behind clock_now stays as the test set it.
void clock_wait_second() {
  core_fakes.seconds += core_fakes.seconds_per_wait;
}

// Serial channels.
void serial_open(uint8_t channel, int speed_code) {
  note("serial_open(" + std::to_string(channel) + ")");
  if (channel == UART_RADIO) {
    core_fakes.radio_speed_code = speed_code;
  }
}
int serial_getc(uint8_t channel) {
  if (channel != UART_RADIO || core_fakes.radio_input.empty()) {
    return -1;
  }
  int c = core_fakes.radio_input.front();
  core_fakes.radio_input.pop_front();
  return c;
}
void serial_tx_disable(uint8_t channel) {
  note("serial_tx_disable(" + std::to_string(channel) + ")");
}
void serial_rx_disable(uint8_t channel) {
  note("serial_rx_disable(" + std::to_string(channel) + ")");
}
void console_bind(uint8_t, uint8_t) {
  note("console_bind");
}

// Board.
void board_hook_early() {}
void board_hook_serial() {}
void board_hook_timers() {}
void board_hook_radio() {}
void dcdc_on() {
  note("dcdc_on");
}
void led_on(uint8_t) {}
void led_off(uint8_t) {}
void sensor_power_off(uint8_t sensor) {
  note("sensor_power_off(" + std::to_string(sensor) + ")");
}
// Scripted readings are used up first, one per call, then the steady value answers: script 1, 1
// with button 0 reads 1, 1, 0, 0.
int calib_switch_pressed() {
  if (!core_fakes.button_script.empty()) {
    int pressed = core_fakes.button_script.front();
    core_fakes.button_script.pop_front();
    return pressed;
  }
  return core_fakes.button;
}
void config_load() {
  note("config_load");
  if (core_fakes.file) {
    core_fakes.file();
    // Set after the callback, so it overrides any count the callback wrote.
    station_config.config_changes = 1;
  }
}
// A result set by the test is reported once; later calls give 0 until it is set again.
int config_changed() {
  note("config_changed");
  int result = core_fakes.config_changed_result;
  core_fakes.config_changed_result = 0;
  return result;
}
void transceiver_on() {
  note("transceiver_on");
}
void transceiver_off() {
  note("transceiver_off");
}
void sleep_hook_busy() {
  note("sleep_hook_busy");
}
void sleep_hook_idle() {
  note("sleep_hook_idle");
}

// Step functions and what follows a measurement.
int measurement_cycle(int start) {
  note("measure(" + std::to_string(start) + ")");
  // Returns 1 while running. The start is not counted as a pass: with measurement_passes 3 it
  // returns 1, and the following calls return 1, 1, 0.
  if (start) {
    core_fakes.measurement_left = core_fakes.measurement_passes;
    return 1;
  }
  if (core_fakes.measurement_left > 0) {
    core_fakes.measurement_left--;
  }
  return core_fakes.measurement_left > 0 ? 1 : 0;
}
int calibration_step(int start) {
  note("calibrate(" + std::to_string(start) + ")");
  // The result is the reverse of measurement_cycle's, 1 meaning finished: with calibration_passes
  // 2 the start returns 0, then the calls return 0, 1, and 1 from there on.
  if (start) {
    core_fakes.calibration_left = core_fakes.calibration_passes;
    return 0;
  }
  if (core_fakes.calibration_left > 0) {
    core_fakes.calibration_left--;
  }
  return core_fakes.calibration_left > 0 ? 0 : 1;
}
void data_file_append() {
  note("data_file_append");
}
void injection_update() {
  note("injection_update");
}

// Display.
void lcd_init() {
  note("lcd_init");
}
void lcd_clear() {
  note("lcd_clear");
}
int lcd_set_contrast(uint8_t) {
  note("lcd_set_contrast");
  return 0;
}
void ui_splash() {
  note("ui_splash");
}
void ui_measurements() {
  note("ui_measurements");
}
void ui_top_line() {}
void ui_status_icons(uint8_t flags) {
  core_fakes.last_status_flags = flags;
}
void ui_bottom_line() {}

// Shell and console printing.
void shell_init(const CommandEntry*, const char*) {
  note("shell_init");
}
int shell_input(char c) {
  core_fakes.shell_received += c;
  return 0;
}
int micro_printf(const char* format, ...) {
  char text[MICRO_PRINTF_CAPACITY + 1];
  va_list args;
  va_start(args, format);
  // Text beyond MICRO_PRINTF_CAPACITY characters is cut, while the returned length is that of the
  // uncut text.
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  core_fakes.console += text;
  return length;
}
