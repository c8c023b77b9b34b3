/*
 * Works out a pen's oxygen and its slow sine swings with pure functions, and reads from the
 * station's board tree the valve state those steps depend on. pen_read_valve turns the first byte
 * of a valve file into a level and an open flag, for a type that pen_read_valve_type can supply,
 * and the flag has the meaning pen_oxygen_after expects of valve_open. Nothing is kept between
 * calls, so the caller carries the oxygen from step to step.
 */
#include "tools/sensor_sim/pen_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"
#include "support/board_paths.hpp"

namespace {

constexpr double kSecondsPerMinute = 60.0;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

const char* valve_type_text(ValveType type) {
  return type == ValveType::kNormallyOpen ? "normally_open" : "normally_close";
}

bool valve_type_parse(const std::string& text, ValveType* type) {
  if (text == "normally_open" || text == "no") {
    *type = ValveType::kNormallyOpen;
    return true;
  }
  if (text == "normally_close" || text == "nc") {
    *type = ValveType::kNormallyClosed;
    return true;
  }
  return false;
}

bool pen_valve_open(int level, ValveType type) {
  if (level < 0) {
    return false;
  }
  return type == ValveType::kNormallyOpen ? level == 0 : level == 1;
}

std::string pen_valve_path(const std::string& root, int valve) {
  return root + (valve == 0 ? BOARD_PATH_VALVE0 : BOARD_PATH_VALVE1);
}

ValveReading pen_read_valve(const std::string& root, int valve, ValveType type) {
  ValveReading reading;
  // Must stop other indexes here, because pen_valve_path maps every non-zero index to valve 1's
  // file.
  if (valve < 0 || valve >= PEN_VALVES) {
    return reading;
  }
  FILE* file = std::fopen(pen_valve_path(root, valve).c_str(), "rb");
  if (file == nullptr) {
    return reading;
  }
  int first = std::fgetc(file);
  std::fclose(file);
  // An empty file gives EOF, which fails both comparisons, so level stays -1 and open comes out
  // false.
  if (first == '0' || first == '1') {
    reading.level = first - '0';
  }
  reading.open = pen_valve_open(reading.level, type);
  return reading;
}

std::string pen_config_path(const std::string& root) {
  return root + BOARD_PATH_CONFIG;
}

bool pen_read_valve_type(const std::string& path, ValveType* type) {
  // The station's reader over a record that holds only the type known so far: a file
  // without a line the station takes leaves the field, and so the type, as it was.
  StationConfig config{};
  config.valve_type = *type == ValveType::kNormallyOpen ? 1 : 0;
  if (config_file_read(path.c_str(), &config) != 1) {
    return false;
  }
  *type = config.valve_type == 1 ? ValveType::kNormallyOpen : ValveType::kNormallyClosed;
  return true;
}

double pen_oxygen_after(double oxygen, double seconds, const PenRates& rates, bool valve_open) {
  double per_minute = -rates.consumption;
  if (valve_open && rates.injection_works) {
    per_minute += rates.injection;
  }
  // With the default rates and an open valve the net is -0.25 + 0.75 = 0.5 per minute, so 30
  // seconds take 7.0 to 7.25.
  double after = oxygen + per_minute * seconds / kSecondsPerMinute;
  return std::clamp(after, 0.0, PEN_OXYGEN_MOST);
}

double pen_drift(double base, double amplitude, double period_s, double time_s, double phase) {
  if (amplitude == 0.0 || period_s <= 0.0) {
    return base;
  }
  return base + amplitude * std::sin(kTwoPi * time_s / period_s + phase);
}
