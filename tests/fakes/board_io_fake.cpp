// The functions of board/led.hpp, dcdc.hpp and hardware.hpp over BoardIoFake.
#include "tests/fakes/board_io_fake.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "board/dcdc.hpp"
#include "board/hardware.hpp"
#include "board/led.hpp"
#include "tests/fakes/fake_journal.hpp"

BoardIoFake board_io_fake;

namespace {

void note_sensor(const char* what, uint8_t sensor) {
  // std::to_string takes the uint8_t as an int, so sensor 3 is noted as "sensor_power_on(3)" and
  // not as a character code.
  fake_journal_note(std::string(what) + "(" + std::to_string(sensor) + ")");
}

void set_led(uint8_t led, int level) {
  board_io_fake.led_writes++;
  // The write is already counted here: LED 8 or above raises led_writes but leaves the eight
  // levels alone.
  if (led < sizeof board_io_fake.led_level / sizeof board_io_fake.led_level[0]) {
    board_io_fake.led_level[led] = level;
  }
}

}  // namespace

void board_io_fake_reset() {
  board_io_fake = BoardIoFake{};
  // The struct starts its levels at 0, which would read as "switched off"; -1 marks an LED never
  // written. It holds only after a reset.
  for (int& level : board_io_fake.led_level) {
    level = -1;
  }
}

void led_on(uint8_t led) {
  set_led(led, 1);
}

void led_off(uint8_t led) {
  set_led(led, 0);
}

void led_write(const char* path, int on) {
  // Goes to the journal only; led_writes and led_level count just led_on and led_off.
  fake_journal_note(std::string("led_write(") + path + "," + (on ? "1" : "0") + ")");
}

void dcdc_on() {
  fake_journal_note("dcdc_on");
}

int calib_switch_pressed() {
  fake_journal_note("calib_switch_pressed");
  board_io_fake.button_reads++;
  // Each read uses up one scripted answer; with {1, 0} and button 1 the reads give 1, 0, 1, 1.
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
  // _exit skips the stdio flush, so without these two calls buffered output, on_reboot's included,
  // would be lost.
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
