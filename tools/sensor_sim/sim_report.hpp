// The record of requests and answers, and the text of "status" and "log" that shows the
// simulator's state and that record to an operator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/sensor_sim/sim_attribution.hpp"
#include "tools/sensor_sim/sim_sensor.hpp"
#include "tools/sensor_sim/sim_settings.hpp"

// One request and the answer to it.
struct Exchange {
  uint64_t number = 0;  // 1, 2, 3, ... in arrival order
  SensorRequest kind = SensorRequest::kPass;
  std::string command;      // the text between ESC and CR
  int sensor = 0;           // the sensor it was attributed to
  int attempt = 1;          // the station's attempt for that sensor (1-based)
  Fault fault;              // the fault used for this answer
  std::string reply;        // every byte of the answer, as planned
  ReplyPlan plan;           // the answer with its pacing
  StationView view;         // what the station makes of it
  double model_time = 0.0;  // model seconds at the request
  bool finished = false;    // every byte has been written
  bool cut = false;         // a later request came first; the rest was not sent
};

// What the status text shows, read from the simulator's state under its lock by the caller.
struct SimStatusView {
  const SimSettings& settings;
  const std::array<SimSensor, SIM_SENSORS>& sensors;
  const SimAttribution& attribution;
  double model_time;
  bool link_lost;  // the station's side of the channel has closed
};

// The settings, where each pointer stands, and a line per sensor with the values it
// reports now (valve files read now), its valve, its faults and its calibration.
std::string sim_report_status(const SimStatusView& view);

// A line per exchange for the last count of exchanges (all of them when there are fewer).
std::string sim_report_log(const std::deque<Exchange>& exchanges, size_t count);
