// Writes the station's configuration file as the board's package ships it: every key of the
// daemon's configuration file with its start-up value, written by the daemon's own writer,
// so that the file has the keys and the form the station reads.
//
// Usage: config_sample FILE   exit status 0 when FILE was written, 1 when it was not.
#include <cstdio>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: config_sample FILE\n", stderr);
    return 2;
  }
  settings_set_defaults();
  return config_file_write(argv[1], &station_config) == 1 ? 0 : 1;
}
