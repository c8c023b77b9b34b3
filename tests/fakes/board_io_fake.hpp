// Fake of the rest of the board layer for unit tests: LEDs, the DC-DC switch, the
// push-button and the other hooks (board/hardware.hpp), the configuration watch, the
// transceiver switches with their requests, the sleep hooks and the log file. Calls that
// matter for order go to the fake journal; levels and lines are kept here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct BoardIoFake {
  // calib_switch_pressed answers from the front of button_script, then with button.
  std::deque<int> button_script;
  int button = 0;
  int button_reads = 0;

  // config_changed answers config_changed_result once, then 0; config_load runs
  // config_file over the settings (when set) and counts the read as a good one.
  int config_changed_result = 0;
  std::function<void()> config_file;

  int led_level[8] = {};  // last level written per LED number 0 to 7 (-1 never written)
  int led_writes = 0;
  int store_calls = 0;                 // board_store_settings
  std::vector<std::string> log_lines;  // logfile_write as "<message> <value>"

  // board_reboot runs this (for example to print what the test needs to see), then ends
  // the process with status 0, as the board does.
  std::function<void()> on_reboot;
};

extern BoardIoFake board_io_fake;

// Back to the values above; the transceiver's requests cleared.
void board_io_fake_reset();
