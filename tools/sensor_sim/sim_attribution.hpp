// Which sensor a request is for. The sensors share one channel and have no address, so the
// simulator follows the station's own order: one pointer for measurements, one for
// detection, each moved on as the station moves on (the rules are in sensor_sim.hpp).
// Every function works on state the simulator keeps under its lock: the caller holds it.
#pragma once

#include <chrono>

#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/sensor_sim/sim_settings.hpp"

// Where one kind of request stands.
struct SimPointer {
  int sensor = 0;                                // the sensor asked next
  int attempt = 0;                               // attempts already made for sensor
  bool used = false;                             // a request has been attributed since a reset
  std::chrono::steady_clock::time_point last{};  // end of the last answer
};

struct SimAttribution {
  SimPointer measure;    // "meas sal"
  SimPointer detect;     // "oxy"
  int calib_sensor = 0;  // the sensor detection last found; "caloxy" and "savecalib" go there
};

// The sensor a request goes to, and the station's attempt for it (1-based).
struct SimTurn {
  int sensor = 0;
  int attempt = 1;
};

// Both pointers back at sensor 0, and calibration with sensor 0.
void sim_attribution_reset(SimAttribution& attribution);

// Attributes a request of kind that arrives at now. A measurement clears the detection
// pointer and the other way round; a pointer starts again at sensor 0 after more than
// settings.pause_s of quiet or when it lies beyond settings.sensors. Pass-through text goes
// to settings.pass_sensor.
SimTurn sim_attribution_take(SimAttribution& attribution, SensorRequest kind,
                             const SimSettings& settings,
                             std::chrono::steady_clock::time_point now);

// After the answer to a request of kind, which the station reads as view and which ends at
// end: moves its pointer on as the station would, and remembers a detected sensor for
// calibration. Nothing changes for calibration and pass-through requests.
void sim_attribution_answered(SimAttribution& attribution, SensorRequest kind,
                              const StationView& view, const SimSettings& settings,
                              std::chrono::steady_clock::time_point end);
