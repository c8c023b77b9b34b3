/*
 * Drives the injection controller one decision at a time and checks its effects: the state stored
 * in the reading, the byte in the valve file, the indicator LED and the printed messages. Readings
 * are put straight into the measurement table, so no sensor is involved. Valve file contents and
 * states carry over between cycles within a test, which is what makes the hysteresis visible.
 */
#include "injection/oxygen_injection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

// The controller with the real valve files in a temporary board root and the indicator
// LEDs on the board I/O fake. Valves are normally open: "0" injects, "1" is closed.
class InjectionTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    board_io_fake_reset();
    measurement_init();
    injection_init();
    // Clears the whole configuration before the defaults go in, so that no setting changed by an
    // earlier test remains. The tests rely on the default limits of 7 and 8.
    station_config = StationConfig{};
    settings_set_defaults();
    station_config.sensors_active = 1;
    // The valve files must exist, because the valve code does not create them. "-" is neither
    // level, so a later "0" or "1" proves that a write took place.
    write_file("tmp/valve0", "-");
    write_file("tmp/valve1", "-");
  }

  // One completed cycle with sensor 0 reading oxygen; returns the injection state.
  uint8_t cycle(float oxygen, float saturation = 0.0f) {
    // The previous injection_state is left in place, since between the limits the controller keeps
    // it. The saturation matters only when use_saturation is set.
    SensorReading& r = measurement_table.sensors[0];
    r.oxygen = oxygen;
    r.saturation = saturation;
    last_ = capture_output([] { injection_update(); });
    return r.injection_state;
  }

  CapturedOutput last_;
};

TEST_F(InjectionTest, HysteresisBetweenTheLimits) {
  struct Step {
    float oxygen;
    uint8_t state;
    const char* valve;  // the first byte of the valve file afterwards
    int led;
  };
  // The sequence 6.5, 7.5, 8.5, 7.5, 6.5 with limits 7 and 8, and the edges of both limits.
  const Step steps[] = {
      {6.5f, 3, "0", 1}, {7.5f, 3, "0", 1},  {8.5f, 2, "1", 0},
      {7.5f, 2, "1", 0}, {6.5f, 3, "0", 1},  {7.0f, 3, "0", 1},
      {8.0f, 3, "0", 1}, {8.01f, 2, "1", 0}, {7.0f, 3, "0", 1},
  };
  // The steps build on each other: 7.5 gives state 3 after 6.5 but state 2 after 8.5. At the
  // edges, 7.0 opens because the low limit is included, and 8.0 leaves the valve open because
  // closing needs a value above the high limit.
  for (const Step& s : steps) {
    EXPECT_EQ(cycle(s.oxygen), s.state) << s.oxygen;
    EXPECT_EQ(read_file("tmp/valve0"), s.valve) << s.oxygen;
    EXPECT_EQ(board_io_fake.led_level[1], s.led) << s.oxygen;
  }
}

TEST_F(InjectionTest, EveryDecisionIsWrittenAgainAndEveryClosingSaysSo) {
  cycle(9.0f);
  EXPECT_EQ(last_.out, "Close valve 0\n");
  // Plants a foreign byte, so that only a second write can bring the "1" back.
  write_file("tmp/valve0", "x");
  cycle(9.5f);
  EXPECT_EQ(read_file("tmp/valve0"), "1") << "rewritten although it was closed already";
  EXPECT_EQ(last_.out, "Close valve 0\n");
  cycle(7.5f);
  EXPECT_EQ(last_.out, "") << "nothing changes between the limits";
}

TEST_F(InjectionTest, SaturationModeComparesTheSaturation) {
  station_config.use_saturation = 1;
  station_config.sensor[0].oxygen_low = 75.0f;
  station_config.sensor[0].oxygen_high = 90.0f;
  // An oxygen of 5.0 would open the valve against either pair of limits, so state 2 can only come
  // from 92 being above 90.
  EXPECT_EQ(cycle(5.0f, 92.0f), 2) << "whatever the oxygen in mg/l";
  EXPECT_EQ(cycle(12.0f, 74.0f), 3);
  EXPECT_EQ(cycle(1.0f, 80.0f), 3) << "80 % changes nothing";
}

TEST_F(InjectionTest, InjectionSwitchedOffClosesTheValveOnEveryCycle) {
  station_config.sensor[0].injection_enabled = 0;
  // 3.0 is below the low limit and would open the valve if injection were enabled.
  EXPECT_EQ(cycle(3.0f), 1);
  EXPECT_EQ(read_file("tmp/valve0"), "1");
  EXPECT_EQ(board_io_fake.led_level[1], 0);
  EXPECT_EQ(last_.out, "Close valve 0\n");
  EXPECT_EQ(cycle(3.0f), 1);
}

TEST_F(InjectionTest, FailedReadingOpensTheValve) {
  measurement_clear(&measurement_table.sensors[0]);
  capture_output([] { injection_update(); });
  EXPECT_EQ(measurement_table.sensors[0].injection_state, 3);
  EXPECT_EQ(read_file("tmp/valve0"), "0");
}

TEST_F(InjectionTest, ValueThatIsNotANumberChangesNothing) {
  // Opens the valve first, so that there is a state and a level to be kept.
  EXPECT_EQ(cycle(6.0f), 3);
  EXPECT_EQ(cycle(NAN), 3);
  EXPECT_EQ(read_file("tmp/valve0"), "0");
}

TEST_F(InjectionTest, SensorsTwoAndThreeHaveNoValveButGetTheirDecision) {
  station_config.sensors_active = 4;
  const float oxygen[4] = {9.0f, 6.0f, 6.0f, 9.0f};
  for (int i = 0; i < 4; i++) {
    measurement_table.sensors[i].oxygen = oxygen[i];
  }
  CapturedOutput printed = capture_output([] { injection_update(); });
  // One message comes from opening valve 2 and one from closing valve 3. The refused closing
  // prints no "Close valve 3", yet the state is still stored, because the controller does not look
  // at the valve's outcome.
  EXPECT_EQ(printed.err, "Trying to access invalid valve\nTrying to access invalid valve\n");
  EXPECT_EQ(printed.out, "Close valve 0\n");
  EXPECT_EQ(read_file("tmp/valve1"), "0");
  const uint8_t states[4] = {2, 3, 3, 2};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(measurement_table.sensors[i].injection_state, states[i]) << i;
  }
  // The indicators are LEDs 1 to 4; only LED 1 exists on the board, the others do nothing.
  EXPECT_EQ(board_io_fake.led_level[1], 0);
  EXPECT_EQ(board_io_fake.led_level[2], 1);
  EXPECT_EQ(board_io_fake.led_level[3], 1);
  EXPECT_EQ(board_io_fake.led_level[4], 0);
}

TEST_F(InjectionTest, DutyIsZeroAlsoWithoutAPeriod) {
  for (uint16_t period : {100, 1, 0}) {
    station_config.injection_period = period;
    // Sensors 0 to 3 give 0 because their on-time is 0, while 4 and 255 are turned away by the
    // range check. A period of 0 returns before the division.
    for (uint8_t sensor : {0, 1, 2, 3, 4, 255}) {
      EXPECT_EQ(injection_duty_percent(sensor), 0) << period << " " << int(sensor);
    }
  }
}

}  // namespace
