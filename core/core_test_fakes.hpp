// Recording fakes of everything start-up and the main loop call, for the core's unit tests.
// The fakes note each call in one event list, in order; the clocks, the push-button, the
// radio input, the step functions and the configuration watch are scripted by the test.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct CoreFakes {
  std::vector<std::string> events;  // "transceiver_on", "measure(1)", "data_file_append", ...
  std::string console;              // what micro_printf printed (line feeds untranslated)

  int32_t seconds = 0;           // clock_seconds
  int32_t now = 0;               // clock_now; the test sets it
  int32_t seconds_per_wait = 1;  // how far clock_wait_second moves the seconds counter

  // calib_switch_pressed answers from the front of this list, then with button.
  std::deque<int> button_script;
  int button = 0;

  std::deque<int> radio_input;  // bytes serial_getc returns for UART 3
  std::string shell_received;   // what shell_input got

  int measurement_passes = 1;  // measurement_cycle(0) calls until it reports finished
  int measurement_left = 0;
  int calibration_passes = 2;  // calibration_step(0) calls until it reports finished
  int calibration_left = 0;

  int config_changed_result = 0;  // config_changed answers this once, then 0
  std::function<void()> file;     // what config_load reads over the settings, if set
  uint8_t last_status_flags = 0;  // the argument of the last ui_status_icons
  int radio_speed_code = -1;      // the speed serial_open got for UART 3
};

extern CoreFakes core_fakes;

// Back to the state above and the station's start-up settings.
void core_fakes_reset();

// Number of events equal to name.
int core_fakes_count(const std::string& name);
