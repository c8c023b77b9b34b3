// The board's watch on its configuration file: the file is read with the daemon's
// configuration reader, and a change is noticed through its modification time.
#include "board/config_watch.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "board/board_paths.hpp"
#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"

// 1 once config_changed has seen the configuration file; 0 at start, so the first
// successful check always reports a change.
static int config_watch_seen = 0;
// The file's modification time at the last successful check, to the nanosecond: a file
// rewritten twice within one second is seen both times.
static struct timespec config_watch_mtime = {};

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

void config_watch_init() {
  config_watch_seen = 0;
  config_watch_mtime = {};
}
