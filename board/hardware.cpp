// The rest of the board layer. The calibration push-button is a sysfs GPIO value file;
// the sensor power and select lines, the settings store and the start-up hooks have
// nothing to drive on this board, and stand where the station calls them.
#include "board/hardware.hpp"

#include <cstdio>
#include <cstdlib>

#include "board/gpio.hpp"
#include "support/board_paths.hpp"

int calib_switch_pressed() {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_CALIB_SWITCH, path, sizeof path);
  int level = gpio_read_file_level(path);
  if (level == GPIO_OPEN_FAILED) {
    perror("Opening calib switch device");
    return 0;
  }
  if (level == GPIO_READ_FAILED) {
    perror("Reading from calib switch device");
    return 0;
  }
  return level;
}

void board_reboot() {
  exit(0);
}

void board_store_settings() {}

void sensor_power_on(uint8_t sensor) {
  (void)sensor;
}

void sensor_power_off(uint8_t sensor) {
  (void)sensor;
}

void sensor_select(uint8_t sensor) {
  (void)sensor;
}

void board_hook_early() {}

void board_hook_serial() {}

void board_hook_timers() {}

void board_hook_radio() {}
