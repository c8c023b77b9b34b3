/*
 * Turns the simulator's state and its record of exchanges into plain text for an operator,
 * changing neither. The status text is built from references in the view, so the caller's lock
 * must be held until the string is returned. Its sensor lines come from readings worked out by the
 * model for the view's model time, not from stored values. The log text walks the tail of the
 * deque, oldest first.
 */
#include "tools/sensor_sim/sim_report.hpp"

#include "tools/sensor_sim/sim_model.hpp"
#include "tools/sensor_sim/sim_text.hpp"

std::string sim_report_status(const SimStatusView& view) {
  const SimSettings& s = view.settings;
  const SimAttribution& a = view.attribution;
  std::string text = "sensors " + std::to_string(s.sensors) + " retries " +
                     std::to_string(s.retries) + " pause " + sim_text_fixed(s.pause_s, 1) +
                     " s speed " + sim_text_fixed(s.speed, 2) + " model time " +
                     sim_text_fixed(view.model_time, 1) + " s\n";
  text += "valve type " + std::string(valve_type_text(s.valve_type)) +
          (s.valve_type_from_config ? " (from the configuration file)" : "") + ", board root " +
          s.board_root + "\n";
  // The measure and detect positions are taken modulo s.sensors, so with 3 sensors a stored 3
  // shows as 0. This needs s.sensors to be at least 1, which sim_settings_apply keeps. Stored
  // attempts are shown one higher: 0 reads as attempt 1.
  text += "next: measure sensor " + std::to_string(a.measure.sensor % s.sensors) + " attempt " +
          std::to_string(a.measure.attempt + 1) + ", detect sensor " +
          std::to_string(a.detect.sensor % s.sensors) + " attempt " +
          std::to_string(a.detect.attempt + 1) + ", calibrate sensor " +
          std::to_string(a.calib_sensor) + ", pass sensor " + std::to_string(s.pass_sensor) +
          (view.link_lost ? "; the station's side has closed" : "") + "\n";
  // Runs over the whole array, so sensors beyond the station's active count still show, marked
  // "not asked".
  for (int i = 0; i < SIM_SENSORS; i++) {
    const SimSensor& sensor = view.sensors[i];
    SimReading r = sim_model_reading(s, sensor, i, view.model_time);
    text += "sensor " + std::to_string(i) + (i < s.sensors ? "" : " (not asked)") + ": oxygen " +
            sim_text_fixed(r.values.oxygen, 2) + " mg/l, temperature " +
            sim_text_fixed(r.values.temperature, 2) + " C, salinity " +
            sim_text_fixed(r.values.salinity, 2) + " PSU, depth " +
            sim_text_fixed(r.values.depth, 2) + " m";
    if (r.valve) {
      text +=
          ", valve " + std::string(r.valve_state.open ? "open" : "closed") + " (level " +
          (r.valve_state.level < 0 ? std::string("none") : std::to_string(r.valve_state.level)) +
          ")" + (sensor.rates.injection_works ? "" : " without effect");
    }
    // The script is copied out of the deque, so showing it uses up none of its one-shot faults.
    text += ", fault " + fault_text(sensor.fault) + ", script " +
            fault_script_text({sensor.script.begin(), sensor.script.end()}) +
            (sensor.calibrated ? ", calibrated at " + sensor.calibration_value : "") + "\n";
  }
  return text;
}

std::string sim_report_log(const std::deque<Exchange>& exchanges, size_t count) {
  std::string text;
  // Comparing before subtracting keeps the unsigned difference from wrapping: 25 exchanges with
  // count 20 start at index 5, while 5 exchanges start at 0.
  size_t first = exchanges.size() > count ? exchanges.size() - count : 0;
  for (size_t i = first; i < exchanges.size(); i++) {
    const Exchange& e = exchanges[i];
    // Command and reply go through sim_text_visible, so a CR or LF inside them cannot break the
    // one line per exchange.
    text += "#" + std::to_string(e.number) + " sensor " + std::to_string(e.sensor) + " " +
            sensor_request_name(e.kind) + " attempt " + std::to_string(e.attempt) + " \"" +
            sim_text_visible(e.command) + "\" fault " + fault_text(e.fault) + " -> \"" +
            sim_text_visible(e.reply) + "\" station: " + station_verdict_name(e.view.verdict) +
            (e.cut ? " (cut)" : "") + "\n";
  }
  return text;
}
