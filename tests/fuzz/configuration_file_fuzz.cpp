// Fuzz target for the configuration file reader: the file comes from outside the daemon
// (an operator, shuttle, a damaged flash), so no content may crash the reader, leave a text
// field unterminated, or put a split's key or value outside the line.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"

namespace {

void check_terminated(const char* text, size_t size) {
  if (memchr(text, '\0', size) == nullptr) {
    abort();
  }
}

void check_within(const char* part, const char* line, size_t length) {
  if (part != nullptr && (part < line || part > line + length)) {
    abort();
  }
}

void fuzz_split(const uint8_t* data, size_t size) {
  char line[CONFIG_FILE_LINE_PIECE + 1];
  size_t length = size < CONFIG_FILE_LINE_PIECE ? size : CONFIG_FILE_LINE_PIECE;
  memcpy(line, data, length);
  line[length] = '\0';
  ConfigFileLine parts = config_file_split(line);
  check_within(parts.key, line, length);
  check_within(parts.value, line, length);
  if (parts.value != nullptr && parts.key == nullptr) {
    abort();
  }
}

void fuzz_read(const uint8_t* data, size_t size) {
  static char path[64];
  if (path[0] == '\0') {
    snprintf(path, sizeof path, "/tmp/configuration-fuzz-%d.cfg", static_cast<int>(getpid()));
  }
  FILE* file = fopen(path, "wb");
  if (file == nullptr) {
    abort();
  }
  fwrite(data, 1, size, file);
  fclose(file);

  settings_set_defaults();
  if (config_file_read(path, &station_config) != 1) {
    abort();
  }
  check_terminated(station_config.station_id, sizeof station_config.station_id);
  check_terminated(station_config.location, sizeof station_config.location);
  settings_apply_limits();
  if (station_config.sensors_active < 1 || station_config.sensors_active > 4 ||
      station_config.sampling_interval < 15 || station_config.sampling_interval == 65535) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_split(data, size);
  fuzz_read(data, size);
  return 0;
}
