// The feed's text on its own: label values escaped as the format says, and which samples a
// sensor gets from what it sent. The web port's test reads the whole feed back with a real
// parser of the format.
#include "tools/data_server/metrics.hpp"

#include <gtest/gtest.h>

#include "tools/data_server/pen_station.hpp"

namespace data_server {
namespace {

TEST(Metrics, LabelValuesAreEscapedAndMadeUtf8) {
  struct Case {
    std::string text;
    std::string label;
  };
  // Tab and carriage return must pass unchanged, as only three characters are escaped. The last
  // case puts those three side by side: three bytes in, six out, which would show a backslash
  // being escaped twice.
  const Case cases[] = {
      {"/etc/pen1", "/etc/pen1"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"a\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
      {"Ba\xC3\xB1os", "Ba\xC3\xB1os"},
      {std::string("pen\xF8", 4), "pen\xEF\xBF\xBD"},
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metrics_label_value(c.text), c.label) << c.text;
  }
}

// Sets just the fields these tests depend on; nullopt stands for a sensor that has sent no record
// or no state.
SensorOverview sensor_of(const StationKey& key, std::optional<OxygenRecord> latest,
                         std::optional<StateRecord> state) {
  SensorOverview sensor;
  sensor.key = key;
  sensor.latest = std::move(latest);
  sensor.state = std::move(state);
  return sensor;
}

// Four sensors cover the cases: a good reading with injection by hand, a failed reading, a sensor
// that sent nothing, and a station clock that runs ahead. All are seen at time 1060, so a record
// of 1000 is 60 seconds old.
TEST(Metrics, EachSensorGetsTheSamplesOfWhatItSent) {
  const StationKey good{"north", 1, 0};
  const StationKey failed{"north", 1, 1};
  const StationKey quiet{"south", 4, 2};
  const StationKey ahead{"east", 3, 0};
  std::vector<SensorOverview> sensors = {
      sensor_of(good, pen_record(good, 1000, 6.25, 1, 1002),
                StateRecord{good, "injection_manual_on", 1000, 1002}),
      sensor_of(failed, pen_record(failed, 1000, -1.0, 0, 1002),
                StateRecord{failed, "disabled", 1000, 1002}),
      sensor_of(quiet, std::nullopt, std::nullopt),
      // A station clock an hour ahead: the record's age counts from its arrival.
      sensor_of(ahead, pen_record(ahead, 4650, 7.0, 1, 1050), std::nullopt),
  };
  AlarmState cleared;
  cleared.key = good;
  cleared.kind = "low_oxygen";
  cleared.raised_at = 900;
  cleared.cleared_at = 950;
  // Copied from the cleared alarm, then moved to the other sensor and made active, so the two
  // differ in key, kind and state and each can be searched for on its own.
  AlarmState active = cleared;
  active.key = failed;
  active.kind = "reading_failure";
  active.active = true;
  active.cleared_at = 0;
  // The null station is deliberate: the counter's name must then be missing from the whole text,
  // header lines included.
  std::string text = metrics_text(sensors, {cleared, active}, {}, nullptr, 1060);

  const std::string good_labels = "{location=\"north\",logger=\"1\",sensor=\"0\"}";
  const std::string failed_labels = "{location=\"north\",logger=\"1\",sensor=\"1\"}";
  const std::string ahead_labels = "{location=\"east\",logger=\"3\",sensor=\"0\"}";
  // Each expected line ends in its line feed, so a longer value such as 6.255 would not pass for
  // 6.25.
  for (const std::string& line : std::vector<std::string>{
           "farm_oxygen_milligrams_per_litre" + good_labels + " 6.25\n",
           "farm_reading_good" + good_labels + " 1\n",
           "farm_reading_good" + failed_labels + " 0\n",
           "farm_injecting" + good_labels + " 1\n",
           "farm_injecting" + failed_labels + " 0\n",
           "farm_seconds_since_record" + good_labels + " 60\n",
           "farm_seconds_since_record" + ahead_labels + " 10\n",
           "farm_alarm_active{location=\"north\",logger=\"1\",sensor=\"1\",kind=\"reading_"
           "failure\"} "
           "1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  // These are given without a value, so a sample with any value fails the test. The failed
  // reading's -1.0 must not appear as oxygen, and south, having sent nothing, must not appear in
  // any family.
  for (const std::string& absent : std::vector<std::string>{
           "farm_oxygen_milligrams_per_litre" + failed_labels,
           "farm_oxygen_saturation_percent" + failed_labels,
           "kind=\"low_oxygen\"",
           "location=\"south\"",
           "key=",
           "farm_station_requests_total",
       }) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << text;
  }
}

}  // namespace
}  // namespace data_server
