#include "settings/data_file_name.hpp"

#include <cstdio>
#include <cstring>

#include "support/board_paths.hpp"

namespace {

// The name without a location, relative to the daemon's working directory.
constexpr const char DATA_FILE_DEFAULT_NAME[] = "kav_measurements.dat";

// The logger part of the name starts at the identifier's fourth character ("KAV7" gives 7).
constexpr size_t DATA_FILE_LOGGER_OFFSET = 3;

// "/etc/" + 19 characters of location + "_oxygen_" + 4 of logger + "_3.dat" and the NUL.
constexpr size_t DATA_FILE_UNROOTED_SIZE = 64;

}  // namespace

// A copy of field that ends at the field's end even when the field lost its NUL in memory.
template <size_t N>
static size_t data_file_name_copy(const char (&field)[N], char (&out)[N]) {
  size_t length = strnlen(field, N - 1);
  memcpy(out, field, length);
  out[length] = '\0';
  return length;
}

int data_file_name_sensors(const StationConfig& config) {
  return config.location[0] == '\0' ? 1 : SETTINGS_SENSOR_COUNT;
}

int data_file_name_build_sensor(const StationConfig& config, const char* root, int sensor,
                                char* out, size_t size) {
  if (out == nullptr || size == 0) {
    return -1;
  }
  out[0] = '\0';
  if (root == nullptr || sensor < 0 || sensor >= data_file_name_sensors(config)) {
    return -1;
  }
  char location[SETTINGS_LOCATION_SIZE];
  size_t location_length = data_file_name_copy(config.location, location);
  if (location_length == 0) {
    int length = snprintf(out, size, "%s", DATA_FILE_DEFAULT_NAME);
    if (length < 0 || static_cast<size_t>(length) >= size) {
      out[0] = '\0';
      return -1;
    }
    return 0;
  }
  char id[SETTINGS_STATION_ID_SIZE];
  size_t id_length = data_file_name_copy(config.station_id, id);
  // An identifier of three characters or fewer gives an empty logger part.
  const char* logger = id_length > DATA_FILE_LOGGER_OFFSET ? id + DATA_FILE_LOGGER_OFFSET : "";
  char name[DATA_FILE_UNROOTED_SIZE];
  snprintf(name, sizeof name, BOARD_PATH_DATA_FILE_FORMAT, location, logger, sensor);
  int length = snprintf(out, size, "%s%s", root, name);
  if (length < 0 || static_cast<size_t>(length) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int data_file_name_build(const StationConfig& config, const char* root, char* out, size_t size) {
  return data_file_name_build_sensor(config, root, 0, out, size);
}
