// Recording fake of the calls that the shell's handlers make below them: the tick and
// calendar clock, the board hooks, the LCD contrast, the main loop's sleep request and the
// event-log listing. Unit tests link it in place of the real board, display, core and
// injection modules, set what the clock reads, and read back what was called.
#pragma once

#include <cstdint>
#include <vector>

struct ShellBoardFake {
  int32_t now = 0;                      // what clock_now returns
  int32_t seconds = 0;                  // what clock_seconds returns
  std::vector<int> delays;              // tenths of every clock_delay_tenths, in order
  std::vector<int32_t> clock_set;       // every clock_set_time value, in order
  int store_calls = 0;                  // board_store_settings calls
  std::vector<uint8_t> contrast_calls;  // every lcd_set_contrast value, refused ones too
  int eventlog_list_calls = 0;
};

extern ShellBoardFake shell_board_fake;

// Back to the values above.
void shell_board_fake_reset();

// board_reboot prints one line on standard error and ends the process with status 0:
//   "reboot: delays <tenths,...> stores <n> config_changes <n> console <bytes sent on UART 3>"
// A death test matches it to see what happened before the end.
