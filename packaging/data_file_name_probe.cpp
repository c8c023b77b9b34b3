// The data files' names that the station takes from a configuration file, for the check of
// the board helper's copy of that rule: the daemon's start-up values, then the file read
// with the daemon's reader and its limits, then the daemon's name rule with the board's own
// (empty) root, once for each active sensor.
//
// Usage: data_file_name_probe CONFIG   prints the names on standard output, sensor 0's
// first, one a line (the name without a location alone: it carries sensor 0 only); the
// reader's messages go to standard error. Exit status 0, or 1 when the file was not read.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "settings/configuration_file.hpp"
#include "settings/data_file_name.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: data_file_name_probe CONFIG\n", stderr);
    return 2;
  }
  // The daemon's reader reports on standard output; only the names may go there.
  int name_out = dup(STDOUT_FILENO);
  if (name_out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("data_file_name_probe");
    return 2;
  }
  settings_set_defaults();
  if (config_file_read(argv[1], &station_config) != 1) {
    return 1;
  }
  settings_apply_limits();
  char name[128];
  if (data_file_name_build(station_config, "", name, sizeof name) != 0) {
    std::fputs("data_file_name_probe: the name does not fit\n", stderr);
    return 1;
  }
  dprintf(name_out, "%s\n", name);
  // The active sensors that have a file (sensor 0 alone without a location), named by the
  // station's own rule.
  for (int sensor = 1; sensor < station_config.sensors_active; sensor++) {
    if (data_file_name_build_sensor(station_config, "", sensor, name, sizeof name) == 0) {
      dprintf(name_out, "%s\n", name);
    }
  }
  return 0;
}
