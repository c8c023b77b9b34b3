// One simulated sensor: its record (set-up, the water of its pen, its faults), the defaults
// of the four pens, the "sensor N KEY VALUE" lines that change it, the fault each answer
// uses, and what calibration leaves behind.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "tools/sensor_sim/pen_model.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"

constexpr int SIM_SENSORS = 4;  // the station reads at most four

// One simulated sensor: its set-up, its pen's water and its faults.
struct SimSensor {
  double depth = 1.5;           // m, fixed
  double oxygen = 7.5;          // mg/l now; the model moves it
  double temperature = 14.5;    // degrees C, base of the slow drift
  double salinity = 33.0;       // PSU, base of the slow drift
  int code = 0;                 // fourth field of the measurement
  PenRates rates;               // consumption, injection, injection_works
  bool current_meter = false;   // false: speed 0.0 and direction 500
  double current_speed = 0.0;   // cm/s
  int current_direction = 500;  // degrees; a meter may report any value
  bool salinity_field = true;   // send the seventh field
  bool lower_case_crc = false;
  Fault fault;               // steady fault
  std::deque<Fault> script;  // one-shot faults, used up in order

  // What "caloxy" and "savecalib" left behind.
  bool calibrated = false;        // a "savecalib" came after an answered "caloxy"
  std::string calibration_value;  // the text behind "caloxy " of the last one
};

// Defaults of sensor i: depths 1.5 m apart, pens 2 and 3 (which have no valve) consume
// little, so that a demonstration shows valves 0 and 1 opening and closing within minutes
// while pens 2 and 3 hold.
SimSensor sim_default_sensor(int index);

// Applies one "sensor N KEY VALUE..." line (w holds its words, KEY at w[2]) to s. false with
// the reason in *reply when the key is unknown or a value is out of its range.
bool sim_sensor_apply(SimSensor& s, const std::vector<std::string>& w, std::string* reply);

// The fault for the answer to a request of kind: the script's first entry when it applies
// to kind (used up by this), else the steady fault when it applies, else none.
Fault sim_sensor_take_fault(SimSensor& s, SensorRequest kind);

// After an answer: a "caloxy" the station reads as good leaves its value behind (command is
// the whole request), and a "savecalib" that was answered at all marks the sensor
// calibrated.
void sim_sensor_note_calibration(SimSensor& s, SensorRequest kind, const std::string& command,
                                 StationVerdict verdict, bool answered);
