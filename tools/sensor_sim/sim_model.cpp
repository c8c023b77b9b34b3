/*
 * Turns settings and model time into sensor readings, and moves the pens' oxygen forward step by
 * step. A step refreshes the valve type first, since reading the valve files depends on it, then
 * applies the valve states it found to the whole step. Readings don't use those stored states but
 * read the valve file again.
 */
#include "tools/sensor_sim/sim_model.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "tools/sensor_sim/sim_text.hpp"

namespace {

constexpr double kHalfPi = 1.5707963267948966;

// A file that can't be examined gives -1, which is also the model's initial stamp, so a
// configuration file missing from the start isn't read.
long mtime_ns(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return -1;
  }
  return static_cast<long>(info.st_mtim.tv_sec) * 1000000000L + info.st_mtim.tv_nsec;
}

}  // namespace

SimReading sim_model_reading(const SimSettings& settings, const SimSensor& s, int index,
                             double time) {
  SimReading reading;
  double phase = kHalfPi * index;
  reading.values.depth = s.depth;
  reading.values.temperature =
      pen_drift(s.temperature, settings.temperature_drift, settings.drift_period_s, time, phase);
  reading.values.oxygen = s.oxygen;
  reading.values.code = s.code;
  reading.values.current_speed = s.current_meter ? s.current_speed : 0.0;
  reading.values.current_direction = s.current_meter ? s.current_direction : 500;
  reading.values.salinity_field = s.salinity_field;
  // Drift larger than the sensor's salinity would take the value below zero, so it is held at 0.
  reading.values.salinity = std::max(
      0.0, pen_drift(s.salinity, settings.salinity_drift, settings.drift_period_s, time, phase));
  reading.values.lower_case_crc = s.lower_case_crc;
  reading.valve = index < PEN_VALVES;
  if (reading.valve) {
    reading.valve_state = pen_read_valve(settings.board_root, index, settings.valve_type);
  }
  return reading;
}

void sim_model_refresh_valve_type(SimModel& model, SimSettings& settings, FILE* verbose) {
  if (!settings.valve_type_from_config) {
    return;
  }
  std::string path = pen_config_path(settings.board_root);
  // Taken before the file is read, so a later write that changes the time is picked up at the next
  // look.
  long stamp = mtime_ns(path);
  if (stamp == model.config_mtime_ns) {
    return;
  }
  // Stored whatever the read gives, so the file isn't tried again until its time changes.
  model.config_mtime_ns = stamp;
  ValveType before = settings.valve_type;
  pen_read_valve_type(path, &settings.valve_type);
  if (settings.valve_type != before) {
    sim_text_note(verbose, "valve type from %s: %s\n", path.c_str(),
                  valve_type_text(settings.valve_type));
  }
}

void sim_model_step(SimModel& model, SimSettings& settings,
                    std::array<SimSensor, SIM_SENSORS>& sensors, double seconds, FILE* verbose) {
  sim_model_refresh_valve_type(model, settings, verbose);
  for (int v = 0; v < PEN_VALVES; v++) {
    ValveReading now = pen_read_valve(settings.board_root, v, settings.valve_type);
    if (now.level != model.valves[v].level || now.open != model.valves[v].open) {
      sim_text_note(verbose, "valve %d: level %d, %s\n", v, now.level,
                    now.open ? "open" : "closed");
    }
    model.valves[v] = now;
  }
  if (seconds <= 0.0) {
    return;
  }
  for (int i = 0; i < SIM_SENSORS; i++) {
    // The index test comes first: there are only PEN_VALVES stored valves, and sensors beyond them
    // count as closed.
    bool open = i < PEN_VALVES && model.valves[i].open;
    sensors[i].oxygen = pen_oxygen_after(sensors[i].oxygen, seconds, sensors[i].rates, open);
  }
  model.time += seconds;
}
