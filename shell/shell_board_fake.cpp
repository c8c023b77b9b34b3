/*
 * Keeps everything in one global record: the clock reads return its fields, and the other calls
 * append to it or count in it. Only board_reboot leaves the process. The record outlives a test,
 * so it needs a reset between tests.
 */
#include "shell/shell_board_fake.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "board/clock.hpp"
#include "board/hardware.hpp"
#include "board/serial.hpp"
#include "core/main_loop.hpp"
#include "display/lcd.hpp"
#include "injection/eventlog.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/serial_fake.hpp"

ShellBoardFake shell_board_fake;

bool transceiver_off_request = false;

void shell_board_fake_reset() {
  shell_board_fake = ShellBoardFake{};
  transceiver_off_request = false;
}

int32_t clock_now() {
  return shell_board_fake.now;
}

int32_t clock_seconds() {
  return shell_board_fake.seconds;
}

// Records the wait without moving now or seconds; a test advances those itself.
void clock_delay_tenths(int tenths) {
  shell_board_fake.delays.push_back(tenths);
}

void clock_set_time(const int32_t* seconds) {
  shell_board_fake.clock_set.push_back(*seconds);
}

void board_store_settings() {
  shell_board_fake.store_calls++;
}

void board_reboot() {
  std::string delays;
  for (int tenths : shell_board_fake.delays) {
    // The comma goes before every delay but the first: 3 and 5 give "3,5".
    delays += (delays.empty() ? "" : ",") + std::to_string(tenths);
  }
  std::fprintf(stderr, "reboot: delays <%s> stores %d config_changes %d console %s\n",
               delays.c_str(), shell_board_fake.store_calls, station_config.config_changes,
               serial_fake_sent(UART_RADIO).c_str());
  std::fflush(stderr);
  // Skips exit handlers and static destructors.
  _exit(0);
}

int lcd_set_contrast(uint8_t value) {
  shell_board_fake.contrast_calls.push_back(value);
  // Contrast values run from 0 to 63; 64 and above are refused.
  return value >= 64 ? -1 : 0;
}

void eventlog_list() {
  shell_board_fake.eventlog_list_calls++;
}
