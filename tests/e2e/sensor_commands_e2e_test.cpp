// The sensor and injection commands of the real daemon, asked through the concentrator
// link, which checks the CRC of every framed reply: the settings they show and change, the
// history listing, and the commands that talk to the sensors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"

namespace {

using e2e::SensingStation;

// Boots 12 seconds before a cycle of its 15 s interval: time for a row's commands.
const std::string kBeforeAnyCycle = e2e::fake_time_before(0, 12);

std::string config_for(int sensors, const std::string& extra = "") {
  return "sampling_interval = 15\nsensors_active = " + std::to_string(sensors) + "\n" + extra;
}

struct CommandCase {
  const char* name;
  int sensors;                     // sensors_active
  const char* config;              // extra configuration lines
  std::vector<std::string> setup;  // commands sent first (their answers are not looked at)
  const char* command;
  bool framed;           // the answer is one framed reply (compared by its text)
  const char* expected;  // the framed text, or the whole plain answer
};

void PrintTo(const CommandCase& c, std::ostream* out) {
  *out << c.name;
}

class SensorCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(SensorCommand, Answers) {
  const CommandCase& c = GetParam();
  SensingStation s(c.sensors);
  s.station().write_config(config_for(c.sensors, c.config));
  ASSERT_TRUE(s.boot(kBeforeAnyCycle)) << s.report();
  for (const std::string& command : c.setup) {
    s.ask(command);
  }
  if (c.framed) {
    EXPECT_EQ(s.framed(c.command), c.expected) << s.report();
  } else {
    EXPECT_EQ(s.ask(c.command), c.expected) << s.report();
  }
}

constexpr const char kError[] = "Error with command\r\n";

INSTANTIATE_TEST_SUITE_P(
    Framed, SensorCommand,
    testing::Values(
        CommandCase{"istate_before_any_cycle", 1, "", {}, "istate", true, "ISTATE 0 0"},
        CommandCase{
            "current_before_any_cycle", 2, "", {}, "current", true, "DATA 0 0.0 0.0 0.0 0.0"},
        CommandCase{"minmax_defaults", 2, "", {}, "minmax", true, "MINMAX 7.0 8.0 7.0 8.0"},
        CommandCase{"minmax_after_setting_limits",
                    2,
                    "",
                    {"maximum 95 1", "minimum 65 0"},
                    "minmax",
                    true,
                    "MINMAX 6.5 8.0 7.0 9.5"},
        // In mg/l the number is in tenths.
        CommandCase{"maximum_of_every_active_sensor",
                    2,
                    "",
                    {"maximum 85"},
                    "maximum",
                    true,
                    "maximum 8.5 8.5"},
        CommandCase{
            "maximum_of_one_sensor", 2, "", {"maximum 95 1"}, "maximum", true, "maximum 8.0 9.5"},
        CommandCase{"maximum_of_a_sensor_out_of_range_changes_nothing",
                    2,
                    "",
                    {"maximum 85 2"},
                    "maximum",
                    true,
                    "maximum 8.0 8.0"},
        CommandCase{
            "maximum_not_a_number_reads_0", 1, "", {"maximum x"}, "maximum", true, "maximum 0.0"},
        // In saturation mode the number is the percentage itself.
        CommandCase{"minimum_in_saturation_mode",
                    2,
                    "",
                    {"usesat 1", "minimum 80"},
                    "minimum",
                    true,
                    "minimum 80.0 80.0"},
        CommandCase{"usesat_1_sets_all_eight_limits",
                    4,
                    "",
                    {"usesat 1"},
                    "minmax",
                    true,
                    "MINMAX 75.0 90.0 75.0 90.0 75.0 90.0 75.0 90.0"},
        CommandCase{"usesat_0_puts_the_mg_per_l_limits_back",
                    4,
                    "",
                    {"usesat 1", "usesat 0"},
                    "minmax",
                    true,
                    "MINMAX 7.0 8.0 7.0 8.0 7.0 8.0 7.0 8.0"},
        CommandCase{"salinity_set", 1, "", {"salinity 35"}, "salinity", true, "salinity 35.0"},
        CommandCase{"salinity_not_a_number_reads_0",
                    1,
                    "salinity = 12\n",
                    {"salinity abc"},
                    "salinity",
                    true,
                    "salinity 0.0"},
        CommandCase{"fixedtemp_default", 1, "", {}, "fixedtemp", true, "fixedtemp 10.0"},
        CommandCase{
            "fixedtemp_in_tenths", 1, "", {"fixedtemp 155"}, "fixedtemp", true, "fixedtemp 15.5"}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Plain, SensorCommand,
    testing::Values(
        CommandCase{"usesat_1", 1, "", {}, "usesat 1", false, "Use saturation (%)\r\n"},
        CommandCase{
            "usesat_shows_the_mode", 1, "", {}, "usesat", false, "Use concentration (mg/l)\r\n"},
        CommandCase{"usesat_shows_saturation",
                    1,
                    "",
                    {"usesat 1"},
                    "usesat",
                    false,
                    "Use saturation (%)\r\n"},
        CommandCase{"valve_default", 1, "", {}, "valve", false, "normalmente abierta\r\n"},
        CommandCase{"valve_nc_prints_nothing", 1, "", {}, "valve nc", false, ""},
        CommandCase{
            "valve_nc_then_shown", 1, "", {"valve nc"}, "valve", false, "normalmente cerrada\r\n"},
        CommandCase{"valve_no_then_shown",
                    1,
                    "",
                    {"valve nc", "valve no"},
                    "valve",
                    false,
                    "normalmente abierta\r\n"},
        CommandCase{"valve_from_the_file",
                    1,
                    "valve_type = normally_close\n",
                    {},
                    "valve",
                    false,
                    "normalmente cerrada\r\n"},
        CommandCase{"power_on", 1, "", {}, "power ON", false, "Powering sensors ON\r\n"},
        CommandCase{"power_off", 1, "", {}, "power OFF", false, "Powering sensors OFF\r\n"},
        CommandCase{
            "power_words_are_upper_case", 1, "", {}, "power on", false, "Specify ON or OFF\r\n"},
        CommandCase{"power_alone", 1, "", {}, "power", false, "Specify ON or OFF\r\n"},
        // All four sensors, whatever sensors_active says.
        CommandCase{"duty",
                    1,
                    "",
                    {},
                    "duty",
                    false,
                    "\r\nCiclo de trabajo actuadores\r\n0 0%\r\n1 0%\r\n2 0%\r\n3 0%\r\n"},
        CommandCase{"duty_with_injection_period_0",
                    1,
                    "injection_period = 0\n",
                    {},
                    "duty",
                    false,
                    "\r\nCiclo de trabajo actuadores\r\n0 0%\r\n1 0%\r\n2 0%\r\n3 0%\r\n"},
        CommandCase{"deactivate_listing", 2, "", {"deactivate 0"}, "deactivate", false, "0 1 \r\n"},
        CommandCase{"activate_listing", 2, "", {"deactivate 1"}, "activate", false, "1 0 \r\n"},
        CommandCase{"activate_out_of_range", 1, "", {}, "activate 1", false, kError},
        CommandCase{"deactivate_out_of_range", 2, "", {}, "deactivate 2", false, kError},
        CommandCase{"maximum_out_of_range", 2, "", {}, "maximum 85 2", false, kError},
        CommandCase{"minimum_out_of_range", 1, "", {}, "minimum 65 1", false, kError},
        CommandCase{"pass_alone", 1, "", {}, "pass", false, "Specify sensor and command\r\n"},
        CommandCase{"pass_without_command", 1, "", {}, "pass 0", false, "Specify command\r\n"},
        CommandCase{"last_without_history", 1, "", {}, "last 5", false, ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// Detection asks each sensor at most twice and takes an answer of 3 characters or more.
TEST(SensorCommandsE2e, DetectTakesAnAnswerOfThreeCharacters) {
  SensingStation s(2);
  s.sim().apply("sensor 0 script short:2,short:3");
  s.sim().apply("sensor 1 script short:2,short:2");
  s.station().write_config(config_for(2));
  ASSERT_TRUE(s.boot(kBeforeAnyCycle)) << s.report();
  EXPECT_EQ(s.ask("detect"),
            "Power on all sensors\r\nDetecting sensors\r\nSensor 0 OK\r\n"
            "Sensor 1 not detected\r\nPower off all sensors\r\n")
      << s.report();
  std::vector<Exchange> asked = s.sim().exchanges();
  ASSERT_EQ(asked.size(), 4u) << s.report();
  for (const Exchange& e : asked) {
    EXPECT_EQ(e.command, "oxy") << s.report();
  }
}

struct PassCase {
  const char* name;
  const char* command;
  const char* sending;  // the line the station prints first
  bool measurement;     // the sensor answers with its framed measurement line
};

void PrintTo(const PassCase& c, std::ostream* out) {
  *out << c.name;
}

class SensorPass : public testing::TestWithParam<PassCase> {};

// The sensor's lines come back as they were sent, each with the carriage return the sensor
// put before its line feed, until the sensor has been silent for its time-out.
TEST_P(SensorPass, ShowsTheSensorsLines) {
  const PassCase& c = GetParam();
  SensingStation s;
  s.station().write_config(config_for(1));
  ASSERT_TRUE(s.boot(kBeforeAnyCycle)) << s.report();
  SensorValues values = s.sim().reading(0).values;
  std::string lines;
  if (c.measurement) {
    lines = sensor_frame(sensor_payload(values));
  } else {
    lines = sensor_reply(SensorRequest::kPass, "hello", values, Fault{}, ReplyTiming{}).bytes();
  }
  std::string shown;
  for (char byte : lines) {
    shown += byte == '\n' ? std::string("\r\n") : std::string(1, byte);
  }
  EXPECT_EQ(s.ask(c.command), std::string(c.sending) + shown) << s.report();
  ASSERT_EQ(s.sim().exchanges().size(), 1u) << s.report();
}

INSTANTIATE_TEST_SUITE_P(Commands, SensorPass,
                         testing::Values(PassCase{"measurement", "pass 0 meas sal",
                                                  "Sending command meas sal to sensor 0\r\n", true},
                                         // The sensor number is the low 8 bits of the number given.
                                         PassCase{"operator_text", "pass 257 hello",
                                                  "Sending command hello to sensor 1\r\n", false}),
                         [](const testing::TestParamInfo<PassCase>& info) {
                           return std::string(info.param.name);
                         });

// One sensor's cycles and what "last" lists after them: the history entries newest first,
// in tenths (an oxygen of 7.91 is kept as 79), one per cycle unless log_interval asks for
// fewer. A failed reading's markers wrap in the tenths' 8 bits: -1.0 is kept as 246 and
// -100.0 as 24, the same on the board as on a PC.
struct HistoryCase {
  const char* name;
  int log_interval;
  std::vector<double> oxygen;  // one cycle each; a negative value is a silent sensor
  std::vector<int> entries;    // the cycles "last" lists, newest first
  std::vector<const char*> values;
};

void PrintTo(const HistoryCase& c, std::ostream* out) {
  *out << c.name;
}

class SensorLast : public testing::TestWithParam<HistoryCase> {};

TEST_P(SensorLast, ListsTheHistoryNewestFirst) {
  const HistoryCase& c = GetParam();
  SensingStation s;
  s.station().write_config(
      config_for(1, "log_interval = " + std::to_string(c.log_interval) + "\n"));
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  std::vector<std::string> times;
  for (double oxygen : c.oxygen) {
    s.sim().apply(oxygen < 0 ? "sensor 0 fault silence" : "sensor 0 fault none");
    s.sim().set_oxygen(0, oxygen < 0 ? 7.5 : oxygen);
    ASSERT_TRUE(s.wait_cycles(1)) << s.report();
    std::string current = s.framed("current");
    times.push_back(current.substr(5, current.find(' ', 5) - 5));
  }
  std::string listed;
  for (size_t i = 0; i < c.entries.size(); i++) {
    listed += "KAV0 DATA " + times[c.entries[i]] + " : " + c.values[i] + "\r\n";
  }
  EXPECT_EQ(s.ask("last 3"), listed) << s.report();
  EXPECT_EQ(s.ask("last 500"), listed) << "only what is stored" << s.report();
  EXPECT_EQ(s.ask("last"), listed.substr(0, listed.find('\n') + 1)) << s.report();
  EXPECT_EQ(s.ask("last 0"), "") << s.report();
  EXPECT_EQ(s.ask("last -1"), "") << s.report();
}

INSTANTIATE_TEST_SUITE_P(
    Entries, SensorLast,
    testing::Values(
        HistoryCase{"every_cycle", 15, {7.91, 6.55}, {1, 0}, {"6.50 14.50", "7.90 14.50"}},
        HistoryCase{"log_interval_longer_than_the_cycles", 600, {7.91, 6.55}, {0}, {"7.90 14.50"}},
        HistoryCase{"failed_reading", 15, {-1}, {0}, {"24.60 2.40"}}),
    [](const testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.name); });

}  // namespace
