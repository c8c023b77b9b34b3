/*
 * Holds what can be done to one simulated sensor: give it its pen's starting values, change it by
 * a settings line, pick the fault for an answer and note a calibration. A settings line is matched
 * by key in groups, first the meter with its one or two values, then the numbers, the switches and
 * the keys with their own parsers. The steady fault and the script set that way are what later
 * requests draw on, and drawing can shorten the script. None of this locks, so the caller must
 * keep other threads off the sensor.
 */
#include "tools/sensor_sim/sim_sensor.hpp"

#include <algorithm>
#include <string_view>

#include "tools/sensor_sim/sim_text.hpp"

namespace {

// Defaults of the four pens. Pens 0 and 1 have valves: at 0.25 mg/l per minute taken and
// 0.75 added, a pen starting at 7.5 mg/l falls to the station's default low limit of 7.0 in
// two minutes and an open valve lifts it past the high limit of 8.0 in two more.
struct PenDefaults {
  double depth;
  double oxygen;
  double temperature;
  double consumption;
};
// Indexed by sensor number. At 0.02 mg/l per minute, consumption alone takes 1.2 mg/l an hour from
// pens 2 and 3.
constexpr PenDefaults kPens[SIM_SENSORS] = {
    {1.5, 7.5, 14.5, 0.25},
    {3.0, 7.6, 14.2, 0.25},
    {4.5, 8.2, 13.9, 0.02},
    {6.0, 8.4, 13.6, 0.02},
};

}  // namespace

SimSensor sim_default_sensor(int index) {
  SimSensor sensor;
  // An index outside the table takes the nearest pen, so 7 gives pen 3 and -1 gives pen 0.
  const PenDefaults& pen = kPens[std::clamp(index, 0, SIM_SENSORS - 1)];
  sensor.depth = pen.depth;
  sensor.oxygen = pen.oxygen;
  sensor.temperature = pen.temperature;
  sensor.rates.consumption = pen.consumption;
  return sensor;
}

bool sim_sensor_apply(SimSensor& s, const std::vector<std::string>& w, std::string* reply) {
  auto bad = [&](const std::string& why) {
    *reply = why;
    return false;
  };
  // w must hold at least three words, which apply_sensor_line checks first; with fewer, w[2] would
  // be out of range and the unsigned count below would wrap.
  const std::string& key = w[2];
  size_t values = w.size() - 3;
  if (key == "current") {
    if (values == 1 && w[3] == "off") {
      // Speed and direction keep their stored values while the meter is off.
      s.current_meter = false;
      return true;
    }
    double speed = 0.0;
    int direction = 0;
    // Both values are parsed into locals first, so a good speed with a bad direction changes
    // nothing. The count is tested before w[3] and w[4] are read.
    if (values != 2 || !sim_text_real(w[3], 0.0, 1e6, &speed) ||
        !sim_text_whole(w[4], -100000, 100000, &direction)) {
      return bad("usage: sensor N current off | current SPEED DIRECTION");
    }
    s.current_meter = true;
    s.current_speed = speed;
    s.current_direction = direction;
    return true;
  }
  if (values != 1) {
    return bad("one value expected for sensor " + key);
  }
  const std::string& value = w[3];
  // The numeric keys share one parse: each picks its field and, where needed, narrows the default
  // range of 0 to 1e6.
  double* real = nullptr;
  double low = 0.0;
  double high = 1e6;
  if (key == "oxygen") {
    real = &s.oxygen;
    high = PEN_OXYGEN_MOST;
  } else if (key == "temperature") {
    real = &s.temperature;
    low = -5.0;
    high = 60.0;
  } else if (key == "salinity") {
    real = &s.salinity;
  } else if (key == "depth") {
    real = &s.depth;
  } else if (key == "consumption") {
    real = &s.rates.consumption;
  } else if (key == "injection") {
    real = &s.rates.injection;
  }
  if (real != nullptr) {
    double parsed = 0.0;
    if (!sim_text_real(value, low, high, &parsed)) {
      return bad("bad " + key + " " + value + " (" + sim_text_fixed(low, 1) + " to " +
                 sim_text_fixed(high, 1) + ")");
    }
    *real = parsed;
    return true;
  }
  bool* flag = nullptr;
  if (key == "valve_effect") {
    flag = &s.rates.injection_works;
  } else if (key == "salinity_field") {
    flag = &s.salinity_field;
  }
  if (flag != nullptr) {
    // A refused word leaves the flag as it was, since sim_text_switch writes only on success.
    if (!sim_text_switch(value, flag)) {
      return bad(key + " takes on or off");
    }
    return true;
  }
  if (key == "code") {
    if (!sim_text_whole(value, -32768, 32767, &s.code)) {
      return bad("bad code " + value);
    }
    return true;
  }
  if (key == "crc_case") {
    if (value != "upper" && value != "lower") {
      return bad("crc_case takes upper or lower");
    }
    s.lower_case_crc = value == "lower";
    return true;
  }
  if (key == "fault") {
    std::string why;
    if (!fault_parse(value, &s.fault, &why)) {
      return bad(why);
    }
    return true;
  }
  if (key == "script") {
    std::vector<Fault> script;
    std::string why;
    // "clear" skips the parser, so the script stays empty and the assignment below empties the
    // queue. Any other value replaces the queue instead of adding to it.
    if (value != "clear" && !fault_parse_script(value, &script, &why)) {
      return bad(why);
    }
    s.script.assign(script.begin(), script.end());
    return true;
  }
  return bad("unknown sensor setting \"" + key + "\" (try help)");
}

Fault sim_sensor_take_fault(SimSensor& s, SensorRequest kind) {
  // Only the front entry is looked at. One that does not apply to this kind stays in place and
  // holds back those behind it, while the steady fault gets its turn.
  if (!s.script.empty() && s.script.front().applies_to(kind)) {
    Fault fault = s.script.front();
    s.script.pop_front();
    return fault;
  }
  if (s.fault.applies_to(kind)) {
    return s.fault;
  }
  return Fault{};
}

void sim_sensor_note_calibration(SimSensor& s, SensorRequest kind, const std::string& command,
                                 StationVerdict verdict, bool answered) {
  if (kind == SensorRequest::kCalibrate && verdict == StationVerdict::kCalibOk) {
    // Cuts off the first 7 characters, so "caloxy 7.5" leaves "7.5", kept as text. A command
    // shorter than 7 characters would make substr throw.
    s.calibration_value = command.substr(std::string_view("caloxy ").size());
  }
  if (kind == SensorRequest::kSaveCalib && answered) {
    s.calibrated = true;
  }
}
