#include "tools/simulate/station_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "settings/configuration_file.hpp"
#include "settings/data_file_name.hpp"
#include "settings/settings.hpp"
#include "support/board_paths.hpp"

namespace {

bool write_text(const std::string& path, const std::string& text, std::string* error) {
  std::ofstream file(path, std::ios::trunc | std::ios::binary);
  file << text;
  file.close();
  if (!file) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool make_folder(const std::string& path, std::string* error) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    return true;
  }
  *error = "cannot make " + path + ": " + std::strerror(errno);
  return false;
}

// The station's own writer makes the file, so that it holds every key the station reads in
// the layout the station writes.
bool write_config(const std::string& path, const StationPlan& plan, std::string* error) {
  StationConfig config = station_plan_config(plan);
  if (config_file_write(path.c_str(), &config) != 1) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace

StationConfig station_plan_config(const StationPlan& plan) {
  // The record's start-up values come from the settings module, which keeps them in its one
  // process-wide record; this program has no other use for that record.
  settings_set_defaults();
  StationConfig config = station_config;
  config.sampling_interval = static_cast<uint16_t>(plan.interval);
  config.sensors_active = static_cast<uint8_t>(plan.sensors);
  config.awake_timeout = 0;
  config.tx_slot = static_cast<uint16_t>(plan.tx_slot);
  // log_interval equals the sampling interval, so that "last" lists every cycle.
  config.log_interval = static_cast<uint16_t>(plan.interval);
  std::memset(config.station_id, 0, sizeof config.station_id);
  std::strncpy(config.station_id, plan.station_id.c_str(), sizeof config.station_id - 1);
  config.injection_period = 100;
  config.lcd_contrast = 51;
  config.salinity = 33.0f;
  config.fixed_temperature = 10.0f;
  config.use_saturation = 0;
  config.retransmissions = static_cast<uint8_t>(plan.retransmissions);
  for (SensorSettings& sensor : config.sensor) {
    sensor.oxygen_low = 7.0f;
    sensor.oxygen_high = 8.0f;
  }
  config.time_zone = 0;
  std::memset(config.location, 0, sizeof config.location);
  std::strncpy(config.location, plan.location.c_str(), sizeof config.location - 1);
  config.smart_sensor_retries = 3;
  config.valve_type = 1;  // normally open
  return config;
}

std::string station_data_file(const StationPlan& plan) {
  // Built with the board's own (empty) root, so that the located name starts at "/etc";
  // the name is wanted relative to the simulated board root.
  char name[BOARD_PATH_MAX];
  if (data_file_name_build(station_plan_config(plan), "", name, sizeof name) != 0) {
    return "";
  }
  return name[0] == '/' ? name + 1 : name;
}

std::vector<std::string> station_data_files(const StationPlan& plan) {
  const StationConfig config = station_plan_config(plan);
  std::vector<std::string> files;
  for (int sensor = 0; sensor < plan.sensors; sensor++) {
    char name[BOARD_PATH_MAX];
    if (data_file_name_build_sensor(config, "", sensor, name, sizeof name) != 0) {
      break;  // sensor 0 alone without a location
    }
    files.push_back(name[0] == '/' ? name + 1 : name);
  }
  return files;
}

bool station_key_from_file(const std::string& data_file, StationKey* key) {
  size_t underscores[3];
  size_t found = 0;
  for (size_t i = data_file.size(); i > 0 && found < 3; i--) {
    if (data_file[i - 1] == '_') {
      underscores[found++] = i - 1;
    }
  }
  if (found < 3) {
    return false;
  }
  key->location = data_file.substr(0, underscores[2]);
  key->logger = std::atoi(data_file.c_str() + underscores[1] + 1);
  key->sensor = std::atoi(data_file.c_str() + underscores[0] + 1);
  return true;
}

std::string station_fresh_root(const std::string& parent, std::string* error) {
  time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string pattern = parent + "/marlune-sim-" + stamp + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    *error = "cannot make a folder like " + pattern + ": " + std::strerror(errno);
    return "";
  }
  chmod(name.data(), 0755);
  return name.data();
}

bool station_make_root(const std::string& root, const StationPlan& plan, std::string* error) {
  for (const char* folder : {"", "/etc", "/etc/marlune", "/var", "/var/log", "/tmp", "/logs"}) {
    if (!make_folder(root + folder, error)) {
      return false;
    }
  }
  // The operator's comment lives in the EEPROM image at address 108, NUL-terminated; the
  // bytes below it read as erased memory (0xFF). The station shows it in its boot lines.
  std::string eeprom(108, '\xFF');
  eeprom += std::string("Simulated station (scripts/simulate)") + '\0';
  // Every channel a pseudo terminal: the daemon announces each one it opens.
  return write_text(root + "/etc/marlune/internal_eeprom.img", eeprom, error) &&
         write_text(root + "/etc/marlune/serial_ports.cfg", "pts\npts\npts\npts\n", error) &&
         write_config(root + "/etc/marlune.cfg", plan, error) &&
         write_text(root + "/tmp/valve0", "", error) && write_text(root + "/tmp/valve1", "", error);
}

bool station_file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string station_read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}
