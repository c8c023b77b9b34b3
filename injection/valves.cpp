// The valve files. Each request opens, writes and closes the file at once, so whatever
// watches it always reads a whole one-character level.
#include "injection/valves.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "settings/settings.hpp"
#include "support/board_paths.hpp"

namespace {

constexpr const char* VALVE_PATHS[VALVE_COUNT] = {BOARD_PATH_VALVE0, BOARD_PATH_VALVE1};

// The level that opens (injects) or closes a valve of the configured type.
int valve_level(bool open) {
  bool normally_closed = station_config.valve_type != VALVE_TYPE_NORMALLY_OPEN;
  return open == normally_closed ? 1 : 0;
}

// Writes the level for a request; false for a valve that does not exist.
bool valve_request(uint8_t valve, bool open) {
  if (valve >= VALVE_COUNT) {
    fputs("Trying to access invalid valve\n", stderr);
    return false;
  }
  char path[BOARD_PATH_MAX];
  board_path(VALVE_PATHS[valve], path, sizeof path);
  valve_write(path, valve_level(open));
  return true;
}

}  // namespace

int valve_write(const char* path, int level) {
  const int value = level != 0 ? 1 : 0;
  int fd = open(path, O_WRONLY);
  if (fd < 0) {
    fprintf(stderr, "Error opening device %s\n", path);
    return -1;
  }
  const char byte = value ? '1' : '0';
  ssize_t written = write(fd, &byte, 1);
  int result = 0;
  if (written != 1) {
    fprintf(stderr, "Error writing %i to device %s\n", value, path);
    result = static_cast<int>(written);
  }
  if (close(fd) != 0) {
    fprintf(stderr, "Error closing device %s\n", path);
    if (result == 0) {
      result = -1;
    }
  }
  return result;
}

void valve_open(uint8_t valve) {
  valve_request(valve, true);
}

void valve_close(uint8_t valve) {
  if (valve_request(valve, false)) {
    printf("Close valve %i\n", valve);
  }
}
