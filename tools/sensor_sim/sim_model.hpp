// The pens' water as the simulator moves it: model time, the valve files as last read, the
// valve type followed from the station's configuration file, and the values each sensor
// reports now. The pen formulas themselves are pen_model's. Every function works on state
// the simulator keeps under its lock: the caller holds it.
#pragma once

#include <array>
#include <cstdio>

#include "tools/sensor_sim/pen_model.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/sensor_sim/sim_sensor.hpp"
#include "tools/sensor_sim/sim_settings.hpp"

// config_mtime_ns for a configuration file to be read at the next look, whatever its time.
constexpr long SIM_CONFIG_UNREAD = -2;

struct SimModel {
  double time = 0.0;                              // model seconds since the start
  std::array<ValveReading, PEN_VALVES> valves{};  // as last read
  long config_mtime_ns = -1;  // of the configuration file when valve_type was read
};

// The values a sensor reports now, as they go into its answers.
struct SimReading {
  SensorValues values;
  bool valve = false;  // the sensor has a valve (0 and 1)
  ValveReading valve_state;
};

// The values sensor index reports at model time: temperature and salinity with their drift
// (each pen a quarter swing after the one before), the valve file read now.
SimReading sim_model_reading(const SimSettings& settings, const SimSensor& sensor, int index,
                             double time);

// When settings follow the configuration file: reads its valve type into settings if the
// file's time differs from the one last read. A change is noted on verbose (null: quiet).
void sim_model_refresh_valve_type(SimModel& model, SimSettings& settings, FILE* verbose);

// Moves the pens on by seconds of model time: the valve type and the valve files are read
// once, at the start (changes noted on verbose), then each pen's oxygen follows its valve.
// Seconds of 0 or less only read.
void sim_model_step(SimModel& model, SimSettings& settings,
                    std::array<SimSensor, SIM_SENSORS>& sensors, double seconds, FILE* verbose);
