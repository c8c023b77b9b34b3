// The rest of the board layer. The calibration push-button is a sysfs GPIO value file;
// the configuration file is watched through its modification time; the sensor power and
// select lines, the settings store and the start-up hooks have nothing to drive on this
// board, and stand where the station calls them.
#include "board/hardware.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "board/board_paths.hpp"
#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"

// 1 once config_changed has seen the configuration file; 0 at start, so the first
// successful check always reports a change.
static int config_watch_seen = 0;
// The file's modification time at the last successful check, to the nanosecond: a file
// rewritten twice within one second is seen both times.
static struct timespec config_watch_mtime = {};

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

void config_load() {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_CONFIG, path, sizeof path);
  config_file_read(path, &station_config);
}

int config_changed() {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_CONFIG, path, sizeof path);
  struct stat status;
  if (stat(path, &status) != 0) {
    perror("Checking status of configuration file");
    return 0;
  }
  const struct timespec& mtime = status.st_mtim;
  if (config_watch_seen && mtime.tv_sec == config_watch_mtime.tv_sec &&
      mtime.tv_nsec == config_watch_mtime.tv_nsec) {
    return 0;
  }
  config_watch_seen = 1;
  config_watch_mtime = mtime;
  return 1;
}

void config_watch_reset() {
  config_watch_seen = 0;
  config_watch_mtime = {};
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
