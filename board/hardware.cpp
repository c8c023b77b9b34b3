// The rest of the board layer. The calibration push-button is a sysfs GPIO value file;
// the sensor power and select lines, the settings store and the start-up hooks have
// nothing to drive on this board, and stand where the station calls them.
#include "board/hardware.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board_paths.hpp"

int calib_switch_pressed() {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_CALIB_SWITCH, path, sizeof path);
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror("Opening calib switch device");
    return 0;
  }
  char level = 0;
  ssize_t n = read(fd, &level, 1);
  if (n < 0) {
    perror("Reading from calib switch device");
    close(fd);
    return 0;
  }
  close(fd);
  return n == 1 && level == '1';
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
