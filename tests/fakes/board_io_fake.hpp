// Fake of the board's I/O for unit tests: the LEDs, the DC-DC switch, the push-button and
// the other hooks (board/led.hpp, dcdc.hpp, hardware.hpp). Calls that matter for order go
// to the fake journal; levels are kept here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

struct BoardIoFake {
  // calib_switch_pressed answers from the front of button_script, then with button.
  std::deque<int> button_script;
  int button = 0;
  int button_reads = 0;

  int led_level[8] = {};  // last level written per LED number 0 to 7 (-1 never written)
  int led_writes = 0;
  int store_calls = 0;  // board_store_settings

  // board_reboot runs this (for example to print what the test needs to see), then ends
  // the process with status 0, as the board does.
  std::function<void()> on_reboot;
};

extern BoardIoFake board_io_fake;

// Back to the values above.
void board_io_fake_reset();
