// The board's watch on its configuration file: the file is read with the daemon's
// configuration reader, and a change is noticed through the file's identity, size and
// modification time.
#include "settings/config_watch.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"
#include "support/board_paths.hpp"

// 1 once config_changed has seen the configuration file; 0 at start, so the first
// successful check always reports a change.
static int config_watch_seen = 0;
// The file as the last successful check found it. Time stamps follow the kernel's clock
// tick on many file systems, so two rewrites within one tick can carry the same time; a
// rewrite beside the file and renamed over it brings an inode other than the one it
// replaces, and one in place mostly a new size.
static dev_t config_watch_device = 0;
static ino_t config_watch_inode = 0;
static off_t config_watch_size = 0;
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
  if (config_watch_seen && status.st_dev == config_watch_device &&
      status.st_ino == config_watch_inode && status.st_size == config_watch_size &&
      mtime.tv_sec == config_watch_mtime.tv_sec && mtime.tv_nsec == config_watch_mtime.tv_nsec) {
    return 0;
  }
  config_watch_seen = 1;
  config_watch_device = status.st_dev;
  config_watch_inode = status.st_ino;
  config_watch_size = status.st_size;
  config_watch_mtime = mtime;
  return 1;
}

void config_watch_init() {
  config_watch_seen = 0;
  config_watch_device = 0;
  config_watch_inode = 0;
  config_watch_size = 0;
  config_watch_mtime = {};
}
