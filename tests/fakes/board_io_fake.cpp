// The functions of board/led.hpp, dcdc.hpp, hardware.hpp, config_watch.hpp,
// transceiver.hpp, sleep_modes.hpp and logfile.hpp over BoardIoFake.
#include "tests/fakes/board_io_fake.hpp"

#include <unistd.h>

#include <cstdio>

#include "board/config_watch.hpp"
#include "board/dcdc.hpp"
#include "board/hardware.hpp"
#include "board/led.hpp"
#include "board/logfile.hpp"
#include "board/sleep_modes.hpp"
#include "board/transceiver.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/fake_journal.hpp"

BoardIoFake board_io_fake;

bool transceiver_off_request = false;
uint16_t awake_time = 0;

namespace {

void note_sensor(const char* what, uint8_t sensor) {
  fake_journal_note(std::string(what) + "(" + std::to_string(sensor) + ")");
}

void set_led(uint8_t led, int level) {
  board_io_fake.led_writes++;
  if (led < sizeof board_io_fake.led_level / sizeof board_io_fake.led_level[0]) {
    board_io_fake.led_level[led] = level;
  }
}

}  // namespace

void board_io_fake_reset() {
  board_io_fake = BoardIoFake{};
  for (int& level : board_io_fake.led_level) {
    level = -1;
  }
  transceiver_off_request = false;
  awake_time = 0;
}

void led_on(uint8_t led) {
  set_led(led, 1);
}

void led_off(uint8_t led) {
  set_led(led, 0);
}

void led_write(const char* path, int on) {
  fake_journal_note(std::string("led_write(") + path + "," + (on ? "1" : "0") + ")");
}

void dcdc_on() {
  fake_journal_note("dcdc_on");
}

int calib_switch_pressed() {
  fake_journal_note("calib_switch_pressed");
  board_io_fake.button_reads++;
  if (!board_io_fake.button_script.empty()) {
    int pressed = board_io_fake.button_script.front();
    board_io_fake.button_script.pop_front();
    return pressed;
  }
  return board_io_fake.button;
}

void board_reboot() {
  fake_journal_note("board_reboot");
  if (board_io_fake.on_reboot) {
    board_io_fake.on_reboot();
  }
  fflush(stdout);
  fflush(stderr);
  _exit(0);
}

void board_store_settings() {
  board_io_fake.store_calls++;
  fake_journal_note("board_store_settings");
}

void sensor_power_on(uint8_t sensor) {
  note_sensor("sensor_power_on", sensor);
}

void sensor_power_off(uint8_t sensor) {
  note_sensor("sensor_power_off", sensor);
}

void sensor_select(uint8_t sensor) {
  note_sensor("sensor_select", sensor);
}

void board_hook_early() {
  fake_journal_note("board_hook_early");
}

void board_hook_serial() {
  fake_journal_note("board_hook_serial");
}

void board_hook_timers() {
  fake_journal_note("board_hook_timers");
}

void board_hook_radio() {
  fake_journal_note("board_hook_radio");
}

void config_load() {
  fake_journal_note("config_load");
  if (board_io_fake.config_file) {
    board_io_fake.config_file();
    station_config.config_changes = 1;
  }
}

int config_changed() {
  fake_journal_note("config_changed");
  int result = board_io_fake.config_changed_result;
  board_io_fake.config_changed_result = 0;
  return result;
}

void config_watch_init() {
  fake_journal_note("config_watch_init");
}

void transceiver_on() {
  fake_journal_note("transceiver_on");
}

void transceiver_off() {
  fake_journal_note("transceiver_off");
}

void sleep_hook_busy() {
  fake_journal_note("sleep_hook_busy");
}

void sleep_hook_idle() {
  fake_journal_note("sleep_hook_idle");
}

void logfile_write(const char* message, int value) {
  board_io_fake.log_lines.push_back(std::string(message) + " " + std::to_string(value));
}
