#include "tools/simulate/station_files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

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

}  // namespace

std::string station_config_text(const StationPlan& plan) {
  char text[1024];
  // The writer's layout of the station's own configuration file: keys padded to align the
  // '=' signs. log_interval equals the sampling interval, so that "last" lists every cycle.
  std::snprintf(text, sizeof text,
                "sampling_interval = %d\n"
                "sensors_active    = %d\n"
                "awake_timeout     = 0\n"
                "tx_slot           = %d\n"
                "log_interval      = %d\n"
                "station_id        = %s\n"
                "injection_period  = 100\n"
                "lcd_contrast      = 51\n"
                "salinity          = 33.00\n"
                "fixed_temperature = 10.0\n"
                "use_saturation    = 0\n"
                "retransmissions   = %d\n"
                "oxygen_low_1      = 7.00\n"
                "oxygen_low_2      = 7.00\n"
                "oxygen_low_3      = 7.00\n"
                "oxygen_low_4      = 7.00\n"
                "oxygen_high_1     = 8.00\n"
                "oxygen_high_2     = 8.00\n"
                "oxygen_high_3     = 8.00\n"
                "oxygen_high_4     = 8.00\n"
                "time_zone         = 0\n"
                "location          = %s\n"
                "smart_sensor_retries = 3\n"
                "valve_type        = normally_open\n",
                plan.interval, plan.sensors, plan.tx_slot, plan.interval, plan.station_id.c_str(),
                plan.retransmissions, plan.location.c_str());
  return text;
}

std::string station_data_file(const StationPlan& plan) {
  std::string logger = plan.station_id.size() > 3 ? plan.station_id.substr(3) : "";
  return "etc/" + plan.location + "_oxygen_" + logger + "_0.dat";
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
         write_text(root + "/etc/marlune.cfg", station_config_text(plan), error) &&
         write_text(root + "/tmp/valve0", "", error) && write_text(root + "/tmp/valve1", "", error);
}
