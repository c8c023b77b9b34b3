#include "settings/data_file_name.hpp"

#include <cstdio>
#include <cstring>

#include "support/board_paths.hpp"

namespace {

// The name without a location, relative to the daemon's working directory.
constexpr const char DATA_FILE_DEFAULT_NAME[] = "kav_measurements.dat";

// The logger part of the name starts at the identifier's fourth character ("KAV7" gives 7).
constexpr size_t DATA_FILE_LOGGER_OFFSET = 3;

// "/etc/" + 19 characters of location + "_oxygen_" + 4 of logger + "_0.dat" and the NUL.
constexpr size_t DATA_FILE_UNROOTED_SIZE = 64;

}  // namespace

int data_file_name_build(const StationConfig& config, const char* root, char* out, size_t size) {
  if (out == nullptr || size == 0) {
    return -1;
  }
  out[0] = '\0';
  if (root == nullptr) {
    return -1;
  }
  // Bounded copies: a text that lost its NUL in memory still ends at the field's end.
  char location[SETTINGS_LOCATION_SIZE];
  size_t location_length = strnlen(config.location, sizeof config.location - 1);
  memcpy(location, config.location, location_length);
  location[location_length] = '\0';
  if (location_length == 0) {
    int length = snprintf(out, size, "%s", DATA_FILE_DEFAULT_NAME);
    if (length < 0 || static_cast<size_t>(length) >= size) {
      out[0] = '\0';
      return -1;
    }
    return 0;
  }
  char id[SETTINGS_STATION_ID_SIZE];
  size_t id_length = strnlen(config.station_id, sizeof config.station_id - 1);
  memcpy(id, config.station_id, id_length);
  id[id_length] = '\0';
  // An identifier of three characters or fewer gives an empty logger part.
  const char* logger = id_length > DATA_FILE_LOGGER_OFFSET ? id + DATA_FILE_LOGGER_OFFSET : "";
  char name[DATA_FILE_UNROOTED_SIZE];
  snprintf(name, sizeof name, BOARD_PATH_DATA_FILE_FORMAT, location, logger);
  int length = snprintf(out, size, "%s%s", root, name);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}
