// The simulator's settings and the language of its settings lines, as the control socket,
// the --set option and apply() take them (the list is in sensor_sim.hpp and in "help").
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "tools/sensor_sim/pen_model.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/sensor_sim/sim_sensor.hpp"

struct SimSettings {
  int sensors = SIM_SENSORS;     // the station's sensors_active, 1 to 4
  int retries = 3;               // the station's smart_sensor_retries
  double pause_s = 10.0;         // quiet time after which a request is for sensor 0 again
  int pass_sensor = 0;           // sensor that answers pass-through text
  std::string board_root = ".";  // the station's board root; valve files under it
  ValveType valve_type = ValveType::kNormallyOpen;
  bool valve_type_from_config = false;  // follow "valve_type" in <root>/etc/marlune.cfg
  double speed = 1.0;                   // model seconds per real second; 0 freezes the model
  int station_timeout_ms = STATION_SILENCE_MS;  // a pause this long ends the station's read
  ReplyTiming timing;
  double temperature_drift = 0.3;  // degrees C, amplitude of the swing
  double salinity_drift = 0.1;     // PSU
  double drift_period_s = 3600.0;  // model seconds per swing
};

// The record keeps the latest this many exchanges; "log N" shows up to as many.
constexpr size_t SIM_EXCHANGES_KEPT = 10000;

// What a line asks of the simulator besides a change of its settings and sensors.
enum class SimSettingsAsk {
  kNothing,
  kStatus,              // "status": the status text is the answer
  kLog,                 // "log [N]": the last log_count exchanges are the answer
  kResetAttribution,    // "reset"
  kAdvance,             // "advance S": move the model on by advance_s model seconds now
  kReadValveType,       // "valve_type config": read the configuration file now
  kConfigurationMoved,  // "board_root": read the configuration file at the next step
  kVerbose,             // "verbose on|off": notes on standard output, or none
};

struct SimSettingsLine {
  SimSettingsAsk ask = SimSettingsAsk::kNothing;
  size_t log_count = 0;
  double advance_s = 0.0;
  bool verbose = false;
};

// Applies one settings line to settings and sensors; *line says what else it asks for.
// true when the line is good (blank lines and '#' notes are); false with the reason in
// *reply. *reply is cleared first, and holds the help text for "help". A "sensor all" line
// that fails at one sensor leaves the sensors before it changed. The caller holds the
// simulator's lock, as settings and sensors are its state.
bool sim_settings_apply(SimSettings& settings, std::array<SimSensor, SIM_SENSORS>& sensors,
                        std::string_view text, SimSettingsLine* line, std::string* reply);
