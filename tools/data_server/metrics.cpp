/*
 * Builds one text from a snapshot its caller passes in, family after family, appending everything
 * to a single string. Labels are made once for each sensor and then found by index, so the
 * sensors' families share the same order and the same label text. For each family a small function
 * picks the value out of a sensor's overview, and nullopt from it means that no line is written,
 * which a reader can tell apart from a zero. Alarms are grouped by sensor before they are written,
 * and the server's own totals come last.
 */
#include "tools/data_server/metrics.hpp"

#include <map>
#include <optional>
#include <tuple>

#include "tools/data_server/injection_use.hpp"
#include "tools/data_server/json.hpp"
#include "tools/data_server/water_state.hpp"
#include "tools/data_server/web_inputs.hpp"

namespace data_server {

namespace {

// One metric family: its name, type and help line.
struct Family {
  const char* name;
  const char* type;
  // Copied unchanged into the HELP line, so a backslash or a line feed in it would have to be
  // written here already escaped.
  const char* help;
};

constexpr Family kOxygen = {"farm_oxygen_milligrams_per_litre", "gauge",
                            "Oxygen of the sensor's latest record, when it is a good reading."};
constexpr Family kTemperature = {"farm_water_temperature_celsius", "gauge",
                                 "Water temperature of the sensor's latest good reading."};
constexpr Family kSaturation = {
    "farm_oxygen_saturation_percent", "gauge",
    "Oxygen saturation of the sensor's latest good reading, by the station's formula."};
constexpr Family kReadingGood = {"farm_reading_good", "gauge",
                                 "1 when the sensor's latest record is a good reading, 0 failed."};
constexpr Family kSecondsSince = {
    "farm_seconds_since_record", "gauge",
    "Seconds from the sensor's latest record (the earlier of station time and arrival) to now."};
constexpr Family kInjecting = {
    "farm_injecting", "gauge",
    "1 while the sensor's latest injection state injects (by hand included), else 0."};
constexpr Family kAlarm = {"farm_alarm_active", "gauge",
                           "1 for each raised alarm of the sensor whose condition still holds."};
constexpr Family kRecords = {"farm_records_stored", "gauge", "Oxygen records in the database."};
constexpr Family kRefused = {"farm_refused_records", "gauge",
                             "Records refused by the station port and kept apart, each once."};
constexpr Family kRefusedArrivals = {"farm_refused_arrivals", "gauge",
                                     "How often the records kept apart came, summed."};
constexpr Family kRequests = {"farm_station_requests_total", "counter",
                              "Station port answers since the server started, by result."};

// The format wants the samples of a family together in one group under these two lines, which is
// why metrics_text goes family by family and not sensor by sensor.
void header(std::string& out, const Family& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += family.type;
  out += '\n';
}

// The labels of a sensor, without braces: location, logger, sensor and, for a location that
// is not UTF-8, its key.
std::string sensor_labels(const StationKey& key) {
  std::string labels = "location=\"" + metrics_label_value(key.location) + "\",logger=\"" +
                       std::to_string(key.logger) + "\",sensor=\"" + std::to_string(key.sensor) +
                       "\"";
  // Replacement loses bytes: pen\xE9 and pen\xFF both show as pen and one U+FFFD, and without a
  // further label their samples would be duplicates of one series. The key label keeps them apart.
  if (!utf8_valid(key.location)) {
    labels += ",key=\"" + metrics_label_value(web_sensor_key_text(key)) + "\"";
  }
  return labels;
}

// labels goes in as it is, so its values must have passed through metrics_label_value or be known
// to need no escaping.
void sample(std::string& out, const Family& family, const std::string& labels,
            const std::string& value) {
  out += family.name;
  out += '{';
  out += labels;
  out += "} ";
  out += value;
  out += '\n';
}

// The sensors' samples of one family, in the sensors' order; value gives nullopt for a
// sensor that has none.
template <typename Value>
void sensor_family(std::string& out, const Family& family,
                   const std::vector<SensorOverview>& sensors,
                   const std::vector<std::string>& labels, Value value) {
  // The header is written even when no sensor has a value. labels[i] belongs to sensors[i], so the
  // two vectors must have the same length and order.
  header(out, family);
  for (size_t i = 0; i < sensors.size(); ++i) {
    if (std::optional<std::string> text = value(sensors[i])) {
      sample(out, family, labels[i], *text);
    }
  }
}

std::optional<std::string> number_of(const std::optional<double>& value) {
  if (!value) {
    return std::nullopt;
  }
  return json_number(*value);
}

// True also means that latest is present, so the functions below may dereference it after this
// check.
bool good_reading(const SensorOverview& sensor) {
  return sensor.latest && sensor.latest->status == 1;
}

}  // namespace

std::string metrics_label_value(std::string_view text) {
  // Replacing comes first so that the loop sees valid UTF-8. There, bytes of a multibyte character
  // are 0x80 or above and cannot be mistaken for a backslash, a quote or a line feed, so going
  // byte by byte splits no character.
  std::string replaced = utf8_replaced(text);
  std::string out;
  out.reserve(replaced.size());
  for (char c : replaced) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string metrics_text(const std::vector<SensorOverview>& sensors,
                         const std::vector<AlarmState>& alarms, const StoredCounts& counts,
                         const ServerCounters* station, int64_t now) {
  std::vector<std::string> labels;
  labels.reserve(sensors.size());
  for (const SensorOverview& sensor : sensors) {
    labels.push_back(sensor_labels(sensor.key));
  }
  std::string out;
  // About 100 bytes a sample, seven samples a sensor.
  out.reserve(sensors.size() * 700 + 2048);

  sensor_family(out, kOxygen, sensors, labels, [](const SensorOverview& s) {
    return good_reading(s) ? number_of(s.latest->oxygen) : std::nullopt;
  });
  sensor_family(out, kTemperature, sensors, labels, [](const SensorOverview& s) {
    return good_reading(s) ? number_of(s.latest->temperature) : std::nullopt;
  });
  // Asks only for a record, not for a good reading: reading_saturation decides whether this one
  // yields a saturation, and an empty result leaves the sample out.
  sensor_family(out, kSaturation, sensors, labels, [](const SensorOverview& s) {
    return s.latest ? number_of(reading_saturation(*s.latest)) : std::nullopt;
  });
  // The return type is spelled out because the branches return nullopt and a string literal, from
  // which a lambda cannot deduce one type.
  sensor_family(out, kReadingGood, sensors, labels,
                [](const SensorOverview& s) -> std::optional<std::string> {
                  if (!s.latest) {
                    return std::nullopt;
                  }
                  return good_reading(s) ? "1" : "0";
                });
  sensor_family(out, kSecondsSince, sensors, labels,
                [now](const SensorOverview& s) -> std::optional<std::string> {
                  if (!s.latest) {
                    return std::nullopt;
                  }
                  // Counting from the order time keeps a fast station clock from giving a negative
                  // age: a record stamped 4650 that arrived at 1050 is 10 seconds old at 1060, not
                  // -3590.
                  return std::to_string(now - record_order_time(*s.latest));
                });
  sensor_family(out, kInjecting, sensors, labels,
                [](const SensorOverview& s) -> std::optional<std::string> {
                  // No state received gives no sample; 0 is kept for a state that was received and
                  // does not inject.
                  if (!s.state) {
                    return std::nullopt;
                  }
                  return injection_use_is_injecting(s.state->state) ? "1" : "0";
                });

  // The active alarms by sensor, each sensor's kinds in the order the monitor keeps them.
  std::map<std::tuple<std::string, int32_t, int32_t>, std::vector<const AlarmState*>> active;
  // The map points into alarms, which must stay unchanged until the samples are written. Since the
  // loop below starts from sensors, an active alarm whose key is not among them is not shown.
  for (const AlarmState& alarm : alarms) {
    if (alarm.active) {
      active[{alarm.key.location, alarm.key.logger, alarm.key.sensor}].push_back(&alarm);
    }
  }
  header(out, kAlarm);
  for (size_t i = 0; i < sensors.size(); ++i) {
    const StationKey& key = sensors[i].key;
    auto found = active.find({key.location, key.logger, key.sensor});
    if (found == active.end()) {
      continue;
    }
    for (const AlarmState* alarm : found->second) {
      // The kind can simply be appended because the sensor's labels are kept without their closing
      // brace. It also makes two alarms of one sensor two distinct series.
      sample(out, kAlarm, labels[i] + ",kind=\"" + metrics_label_value(alarm->kind) + "\"", "1");
    }
  }

  // These families have one sample and no labels, so the line is the name, a blank and the value,
  // without braces.
  auto server_sample = [&](const Family& family, int64_t value) {
    header(out, family);
    out += family.name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  server_sample(kRecords, counts.oxygen_records);
  server_sample(kRefused, counts.refused_records);
  server_sample(kRefusedArrivals, counts.refused_arrivals);
  if (station != nullptr) {
    header(out, kRequests);
    // Two counters are added into the one refused result: 3 refused and 2 kept apart are shown as
    // 5. With a null station the family's header is left out too, not just its samples.
    const std::pair<const char*, uint64_t> results[] = {
        {"stored", station->stored},
        {"duplicate", station->duplicates},
        {"refused", station->refused + station->kept_apart},
        {"storage_failure", station->storage_errors}};
    for (const auto& [result, count] : results) {
      sample(out, kRequests, std::string("result=\"") + result + "\"", std::to_string(count));
    }
  }
  return out;
}

}  // namespace data_server
