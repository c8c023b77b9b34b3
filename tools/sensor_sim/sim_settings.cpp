/*
 * Reads one settings line, changes the settings or sensors it names, and hands back what the
 * simulator itself must still do. Lines are split into words and sorted by shape: sensor lines
 * first, then single words, then a key with one value. Work such as advancing the model, resetting
 * attribution or reading the configuration file is not done here but passed on in the
 * SimSettingsLine, so the caller must act on it after a true result. Parsers write their target
 * only on success, which lets many keys parse straight into the settings.
 */
#include "tools/sensor_sim/sim_settings.hpp"

#include <vector>

#include "tools/sensor_sim/sim_text.hpp"

namespace {

// The number of exchanges a bare "log" asks for.
constexpr size_t kLogDefault = 20;
constexpr int kRetriesMost = 65535;
constexpr int kPiecesMost = 100;

// Written by hand apart from the key comparisons below and in sim_sensor_apply, so a new key or
// changed range has to be entered here as well.
const char kHelp[] =
    "sensors N            the station's sensors_active (1 to 4)\n"
    "retries N            the station's smart_sensor_retries\n"
    "pause S              quiet seconds after which a request is for sensor 0 again\n"
    "speed F              model seconds per real second (0 freezes the model)\n"
    "advance S            move the model on by S model seconds now\n"
    "reset                attribution back at sensor 0\n"
    "valve_type T         normally_open, normally_close, or config (the station's file)\n"
    "board_root PATH      the station's board root (valve files under it)\n"
    "pass_sensor N        the sensor that answers pass-through text\n"
    "station_timeout MS   a pause this long ends the station's read\n"
    "byte_interval MS     pause per byte of the slow fault\n"
    "piece_pause MS       pause between pieces of the pieces fault\n"
    "pieces N             pieces of the pieces fault\n"
    "temperature_drift A  salinity_drift A  drift_period S\n"
    "verbose on|off       status  log [N]  help\n"
    "sensor N|all oxygen X | temperature X | salinity X | depth X | code N\n"
    "             consumption X | injection X (mg/l per minute) | valve_effect on|off\n"
    "             current off | current SPEED DIRECTION | salinity_field on|off\n"
    "             crc_case upper|lower | fault F | script F,F,... | script clear\n";

bool apply_sensor_line(std::array<SimSensor, SIM_SENSORS>& sensors,
                       const std::vector<std::string>& w, std::string* reply) {
  // sim_sensor_apply reads w[2] without a check of its own, so this test has to come before both
  // ways into it.
  if (w.size() < 3) {
    *reply = "usage: sensor N|all KEY VALUE...";
    return false;
  }
  if (w[1] == "all") {
    // The same words are parsed again for each sensor, and the first failure ends the loop with
    // that sensor's reason in the reply.
    for (SimSensor& sensor : sensors) {
      if (!sim_sensor_apply(sensor, w, reply)) {
        return false;
      }
    }
    return true;
  }
  int index = 0;
  if (!sim_text_whole(w[1], 0, SIM_SENSORS - 1, &index)) {
    *reply = "no sensor \"" + w[1] + "\" (0 to 3 or all)";
    return false;
  }
  return sim_sensor_apply(sensors[index], w, reply);
}

// The settings of one word: help, status, log and reset.
bool apply_word(std::string_view text, const std::string& key, SimSettingsLine* line,
                std::string* reply) {
  if (key == "help") {
    *reply = kHelp;
    return true;
  }
  if (key == "status") {
    line->ask = SimSettingsAsk::kStatus;
    return true;
  }
  if (key == "log") {
    // The form with a count is handled in sim_settings_apply, because only single words come here.
    line->ask = SimSettingsAsk::kLog;
    line->log_count = kLogDefault;
    return true;
  }
  if (key == "reset") {
    // Attribution is not among the arguments, so the reset can only be asked for.
    line->ask = SimSettingsAsk::kResetAttribution;
    return true;
  }
  *reply = "unknown or incomplete setting \"" + std::string(text) + "\" (try help)";
  return false;
}

}  // namespace

bool sim_settings_apply(SimSettings& s, std::array<SimSensor, SIM_SENSORS>& sensors,
                        std::string_view text, SimSettingsLine* line, std::string* reply) {
  // Both outputs start fresh, so a caller that reuses them does not act again on the previous
  // line's request.
  reply->clear();
  *line = SimSettingsLine{};
  std::vector<std::string> w = sim_text_words(text);
  // Words are never empty, so w[0][0] exists once w has an entry. A '#' marks a note even with no
  // blank after it, as in "#speed 2".
  if (w.empty() || w[0][0] == '#') {
    return true;
  }
  auto bad = [&](const std::string& why) {
    *reply = why;
    return false;
  };
  const std::string& key = w[0];
  size_t count = w.size();
  // Has to come before the count tests, since a sensor line holds three or more words.
  if (key == "sensor") {
    return apply_sensor_line(sensors, w, reply);
  }
  // A key that needs a value but stands alone, such as "speed", ends here as unknown or
  // incomplete.
  if (count == 1) {
    return apply_word(text, key, line, reply);
  }
  // Words are split at blanks and quotes have no meaning, so a board_root path with a blank in it
  // is refused here.
  if (count != 2) {
    return bad("one value expected: \"" + std::string(text) + "\"");
  }
  const std::string& value = w[1];
  int whole = 0;
  double real = 0.0;
  if (key == "log") {
    if (!sim_text_whole(value, 1, static_cast<long>(SIM_EXCHANGES_KEPT), &whole)) {
      return bad("bad count " + value);
    }
    line->ask = SimSettingsAsk::kLog;
    line->log_count = static_cast<size_t>(whole);
    return true;
  }
  if (key == "sensors") {
    // The lower bound of 1 matters beyond this function: sim_report_status divides by this count
    // when it takes its remainders.
    if (!sim_text_whole(value, 1, SIM_SENSORS, &s.sensors)) {
      return bad("sensors takes 1 to 4, not " + value);
    }
    return true;
  }
  if (key == "retries") {
    if (!sim_text_whole(value, 0, kRetriesMost, &s.retries)) {
      return bad("bad retries " + value);
    }
    return true;
  }
  if (key == "pass_sensor") {
    if (!sim_text_whole(value, 0, SIM_SENSORS - 1, &s.pass_sensor)) {
      return bad("pass_sensor takes 0 to 3, not " + value);
    }
    return true;
  }
  if (key == "pause" || key == "speed" || key == "advance" || key == "temperature_drift" ||
      key == "salinity_drift" || key == "drift_period") {
    // One range serves all six keys, but drift_period also refuses 0, as a swing needs a length.
    // Speed 0 is accepted and freezes the model.
    if (!sim_text_real(value, 0.0, 1e9, &real) || (key == "drift_period" && real == 0.0)) {
      return bad("bad " + key + " " + value);
    }
    if (key == "pause") {
      s.pause_s = real;
    } else if (key == "speed") {
      s.speed = real;
    } else if (key == "advance") {
      // Changes no stored setting; the step travels in the line and applies once.
      line->ask = SimSettingsAsk::kAdvance;
      line->advance_s = real;
    } else if (key == "temperature_drift") {
      s.temperature_drift = real;
    } else if (key == "salinity_drift") {
      s.salinity_drift = real;
    } else {
      s.drift_period_s = real;
    }
    return true;
  }
  if (key == "station_timeout" || key == "byte_interval" || key == "piece_pause" ||
      key == "pieces") {
    // station_timeout takes 1 to 3600000, pieces 1 to 100, and the two pauses 0 to 3600000, where
    // 0 means no pause. The top value is an hour in milliseconds.
    long low = key == "station_timeout" || key == "pieces" ? 1 : 0;
    long high = key == "pieces" ? kPiecesMost : 3600000;
    if (!sim_text_whole(value, low, high, &whole)) {
      return bad("bad " + key + " " + value);
    }
    if (key == "station_timeout") {
      s.station_timeout_ms = whole;
    } else if (key == "byte_interval") {
      s.timing.byte_interval_ms = whole;
    } else if (key == "piece_pause") {
      s.timing.piece_pause_ms = whole;
    } else {
      s.timing.piece_count = whole;
    }
    return true;
  }
  if (key == "valve_type") {
    if (value == "config") {
      // valve_type keeps its present value here; the caller replaces it when it carries out the
      // request to read the file.
      s.valve_type_from_config = true;
      line->ask = SimSettingsAsk::kReadValveType;
      return true;
    }
    if (!valve_type_parse(value, &s.valve_type)) {
      return bad("valve_type takes normally_open, normally_close or config, not " + value);
    }
    // Cleared only after the name has parsed, so a misspelt type leaves the simulator following
    // the file if it did before.
    s.valve_type_from_config = false;
    return true;
  }
  if (key == "board_root") {
    s.board_root = value;
    // Asked for even when the valve type does not follow the file; whether to read it is left to
    // the caller. The path itself is not checked.
    line->ask = SimSettingsAsk::kConfigurationMoved;
    return true;
  }
  if (key == "verbose") {
    bool on = false;
    if (!sim_text_switch(value, &on)) {
      return bad("verbose takes on or off");
    }
    // SimSettings has no verbose field, so the switch is handed over in the line.
    line->ask = SimSettingsAsk::kVerbose;
    line->verbose = on;
    return true;
  }
  return bad("unknown setting \"" + key + "\" (try help)");
}
