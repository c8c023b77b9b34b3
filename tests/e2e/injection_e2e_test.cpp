// The injection controller of the real daemon after its measurement cycles: the decisions
// it records, the levels it writes into the valve files for both kinds of valve, and what it
// prints when it closes a valve or is asked for one that does not exist.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/e2e/sensing_station.hpp"

namespace {

using e2e::SensingStation;

constexpr const char kInvalidValve[] = "Trying to access invalid valve\n";

// The reply text behind its time: " 3 2" of "ISTATE 1704067201 3 2".
std::string after_time(const std::string& text) {
  size_t first = text.find(' ');
  if (first == std::string::npos) {
    return text;
  }
  size_t second = text.find(' ', first + 1);
  return second == std::string::npos ? "" : text.substr(second);
}

// Four pens with limits 7 and 8, normally open valves (the default: "0" injects, "1"
// closes), over two cycles that show each step of 6.5, 7.5, 8.5, 7.5, 6.5: a pen that was
// opened stays open at 7.5 (pen 2) and one that was closed stays closed (pen 1), one goes
// from open to closed (pen 0) and one from closed to open (pen 3). Pens 2 and 3 have no
// valve: every opening or closing decided for them is refused with a message, and their
// decision is still recorded; a pen that stays as it was gets no request at all.
TEST(InjectionE2e, TwoPointControlWithHysteresis) {
  struct Step {
    std::array<double, 4> oxygen;
    const char* states;  // istate behind its time
    const char* valve0;
    const char* valve1;
    size_t close0;   // "Close valve 0" so far
    size_t close1;   // "Close valve 1" so far
    size_t invalid;  // "Trying to access invalid valve" so far
  };
  const Step steps[] = {
      {{6.5, 8.5, 6.5, 8.5}, " 3 2 3 2", "0", "1", 0, 1, 2},
      {{8.5, 7.5, 7.5, 6.5}, " 2 2 3 3", "1", "1", 1, 1, 3},
  };
  SensingStation s(4);
  s.station().write_config("sampling_interval = 15\nsensors_active = 4\n");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  int cycle = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("cycle " + std::to_string(++cycle));
    for (int i = 0; i < 4; i++) {
      s.sim().set_oxygen(i, step.oxygen[i]);
    }
    ASSERT_TRUE(s.wait_cycles(1)) << s.report();
    EXPECT_EQ(after_time(s.framed("istate")), step.states) << s.report();
    EXPECT_EQ(s.valve(0), step.valve0) << s.report();
    EXPECT_EQ(s.valve(1), step.valve1) << s.report();
    EXPECT_TRUE(s.station().wait_stdout("Close valve 0\n", e2e::kDeadline, 0, step.close0));
    EXPECT_TRUE(s.station().wait_stdout("Close valve 1\n", e2e::kDeadline, 0, step.close1));
    EXPECT_TRUE(s.station().wait_stderr(kInvalidValve, e2e::kDeadline, step.invalid));
    EXPECT_EQ(s.station().count_stdout("Close valve 0\n"), step.close0) << s.report();
    EXPECT_EQ(s.station().count_stdout("Close valve 1\n"), step.close1) << s.report();
    EXPECT_EQ(s.station().count_stderr(kInvalidValve), step.invalid) << s.report();
  }
  EXPECT_EQ(s.station().count_stdout("Close valve 2"), 0u) << s.report();
  EXPECT_EQ(s.station().count_stdout("Close valve 3"), 0u) << s.report();
}

// The level each kind of valve gets, from the configuration file or the valve command. The
// files start with the other level and a line feed: only the first byte is written.
struct ValveCase {
  const char* name;
  const char* config;   // extra configuration lines
  const char* command;  // a command sent before the cycle, or nullptr
  char open_level;      // the level of an opening (pen 0, below its low limit)
  char close_level;     // the level of a closing (pen 1, above its high limit)
};

void PrintTo(const ValveCase& c, std::ostream* out) {
  *out << c.name;
}

class ValveLevels : public testing::TestWithParam<ValveCase> {};

TEST_P(ValveLevels, OpeningAndClosingWriteTheFirstByteOfTheValveFile) {
  const ValveCase& c = GetParam();
  auto other = [](char level) { return std::string(1, level == '0' ? '1' : '0') + "\n"; };
  SensingStation s(2);
  s.station().write_config(std::string("sampling_interval = 15\nsensors_active = 2\n") + c.config);
  s.station().write_file("tmp/valve0", other(c.open_level));
  s.station().write_file("tmp/valve1", other(c.close_level));
  s.sim().set_oxygen(0, 6.0);
  s.sim().set_oxygen(1, 9.0);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  if (c.command != nullptr) {
    EXPECT_EQ(s.ask(c.command), "") << s.report();
  }
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  EXPECT_EQ(s.valve(0), std::string(1, c.open_level) + "\n") << s.report();
  EXPECT_EQ(s.valve(1), std::string(1, c.close_level) + "\n") << s.report();
  EXPECT_EQ(after_time(s.framed("istate")), " 3 2") << s.report();
  EXPECT_TRUE(s.station().wait_stdout("Close valve 1\n")) << s.report();
  EXPECT_EQ(s.station().count_stdout("Close valve 0"), 0u) << s.report();
  EXPECT_EQ(s.station().stderr_text(), "") << s.report();
}

INSTANTIATE_TEST_SUITE_P(
    Types, ValveLevels,
    testing::Values(ValveCase{"normally_open_by_default", "", nullptr, '0', '1'},
                    ValveCase{"normally_close_in_the_file", "valve_type = normally_close\n",
                              nullptr, '1', '0'},
                    ValveCase{"nc_command", "", "valve nc", '1', '0'},
                    ValveCase{"no_command_over_the_file", "valve_type = normally_close\n",
                              "valve no", '0', '1'}),
    [](const testing::TestParamInfo<ValveCase>& info) { return std::string(info.param.name); });

// Valve files are never created: one that is missing is reported at every request, and a
// close is still announced.
TEST(InjectionE2e, MissingValveFilesAreReportedNotCreated) {
  SensingStation s(2);
  s.station().write_config("sampling_interval = 15\nsensors_active = 2\n");
  s.station().remove_file("tmp/valve0");
  s.station().remove_file("tmp/valve1");
  s.sim().set_oxygen(0, 9.0);
  s.sim().set_oxygen(1, 6.0);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  EXPECT_EQ(after_time(s.framed("istate")), " 2 3") << s.report();
  EXPECT_TRUE(s.station().wait_stdout("Close valve 0\n")) << s.report();
  EXPECT_EQ(s.station().count_stdout("Close valve 1"), 0u) << s.report();
  EXPECT_TRUE(s.station().wait_stderr("./tmp/valve1\n")) << s.report();
  EXPECT_EQ(s.station().stderr_text(),
            "Error opening device ./tmp/valve0\nError opening device ./tmp/valve1\n")
      << s.report();
  EXPECT_FALSE(s.station().file_exists("tmp/valve0")) << s.report();
  EXPECT_FALSE(s.station().file_exists("tmp/valve1")) << s.report();
}

// In saturation mode the limits (75 and 90 after "usesat 1") are percentages, compared with
// the saturation that the station computes with its configured salinity (0 here, where
// 10.18 mg/l is 100 % at 14.5 degrees). In mg/l every one of these pens would be far below
// 75 and open; with the salinity of the sensors' own replies (33) pen 1 would hold and
// pen 2 would close.
TEST(InjectionE2e, SaturationModeComparesThePercentage) {
  SensingStation s(3);
  s.station().write_config("sampling_interval = 15\nsensors_active = 3\n");
  s.sim().set_oxygen(0, 9.5);  // 93 %: closes
  s.sim().set_oxygen(1, 7.0);  // 69 %: opens
  s.sim().set_oxygen(2, 8.3);  // 82 %: nothing changes
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  EXPECT_EQ(s.ask("usesat 1"), "Use saturation (%)\r\n") << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  EXPECT_EQ(after_time(s.framed("istate")), " 2 3 0") << s.report();
  EXPECT_EQ(s.valve(0), "1") << s.report();
  EXPECT_EQ(s.valve(1), "0") << s.report();
  EXPECT_EQ(s.station().count_stderr(kInvalidValve), 0u) << s.report();
}

// A pen whose injection is switched off gets its valve closed whatever its oxygen; the
// others go on as usual.
TEST(InjectionE2e, InjectionSwitchedOffClosesTheValve) {
  SensingStation s(2);
  s.station().write_config("sampling_interval = 15\nsensors_active = 2\n");
  s.sim().set_oxygen(0, 5.0);
  s.sim().set_oxygen(1, 5.0);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  EXPECT_EQ(s.ask("deactivate 0"), "") << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  EXPECT_EQ(after_time(s.framed("istate")), " 1 3") << s.report();
  EXPECT_EQ(s.valve(0), "1") << s.report();
  EXPECT_EQ(s.valve(1), "0") << s.report();
  EXPECT_TRUE(s.station().wait_stdout("Close valve 0\n")) << s.report();
}

// The station injects when it cannot measure: a failed reading (-1.0 mg/l) opens the valve.
TEST(InjectionE2e, FailedReadingOpensTheValve) {
  SensingStation s(2);
  s.station().write_config("sampling_interval = 15\nsensors_active = 2\n");
  s.sim().apply("sensor 0 fault silence");
  s.sim().set_oxygen(1, 7.5);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  EXPECT_EQ(after_time(s.framed("istate")), " 3 0") << s.report();
  EXPECT_EQ(s.valve(0), "0") << s.report();
  EXPECT_EQ(s.valve(1), "") << "between the limits: untouched" << s.report();
}

}  // namespace
