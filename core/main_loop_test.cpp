#include "core/main_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "board/transceiver.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/config_watch_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/fake_journal.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fakes/shell_fake.hpp"
#include "tests/fakes/step_fakes.hpp"
#include "tests/fakes/transceiver_fake.hpp"

namespace {

// A calendar second at which intervals of 15, 20, 30 and 60 seconds all begin.
constexpr int32_t kIntervalStart = 1704067200;

class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_journal_reset();
    serial_fake_reset();
    clock_fake_reset();
    board_io_fake_reset();
    transceiver_fake_reset();
    logfile_fake_reset();
    config_watch_fake_reset();
    display_fake_reset();
    shell_fake_reset();
    step_fakes_reset();
    station_config = StationConfig{};
    settings_set_defaults();
    station_config.sensors_active = 1;
    console_bind(UART_RADIO, UART_RADIO);
    main_loop_init();
  }

  // What the console sent on the radio channel so far.
  static std::string console() {
    return serial_fake_sent(UART_RADIO);
  }

  // One iteration whose pass (if a new second begins) sees interval position position.
  void pass_at(int position) {
    clock_fake.now = kIntervalStart + position;
    main_loop_iteration();
  }

  // The events of the passes at positions from to to (inclusive), without the look at the
  // push-button that every idle pass makes.
  std::vector<std::string> passes(int from, int to) {
    size_t mark = fake_journal().size();
    for (int position = from; position <= to; position++) {
      pass_at(position);
    }
    std::vector<std::string> events;
    for (size_t i = mark; i < fake_journal().size(); i++) {
      if (fake_journal()[i] != "calib_switch_pressed") {
        events.push_back(fake_journal()[i]);
      }
    }
    return events;
  }

  static int count(const std::vector<std::string>& events, const std::string& name) {
    return static_cast<int>(std::count(events.begin(), events.end(), name));
  }

  // events with the configuration watch left out, which every pass ends with.
  static std::vector<std::string> work(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& event : events) {
      if (event != "config_changed") {
        out.push_back(event);
      }
    }
    return out;
  }
};

using Events = std::vector<std::string>;

TEST_F(MainLoopTest, PassRunsOncePerNewSecondOfTheTickCounter) {
  clock_fake.seconds_per_wait = 0;
  pass_at(10);
  pass_at(10);
  EXPECT_EQ(fake_journal_count("config_changed"), 0) << "no second has passed yet";

  // The loop was held up for five seconds: one pass follows, not five.
  clock_fake.seconds_per_wait = 5;
  pass_at(15);
  EXPECT_EQ(fake_journal_count("config_changed"), 1);
  clock_fake.seconds_per_wait = 0;
  pass_at(15);
  EXPECT_EQ(fake_journal_count("config_changed"), 1);
}

TEST_F(MainLoopTest, MeasurementAtPositionZeroEndsWithScreenAndInjection) {
  EXPECT_EQ(work(passes(0, 0)), (Events{"measure(1)"}));
  EXPECT_EQ(work(passes(1, 1)),
            (Events{"measure(0)", "lcd_clear", "ui_measurements", "injection_update"}));
  EXPECT_EQ(work(passes(2, 3)), Events{}) << "idle again";
}

TEST_F(MainLoopTest, SlotIsMissedWhileAMeasurementIsUnderWay) {
  step_fakes.measurement_passes = 15;  // a sensor type with a long warm-up
  station_config.tx_slot = 5;
  Events events = passes(0, 59);
  EXPECT_EQ(count(events, "transceiver_on"), 0);
  EXPECT_EQ(count(events, "measure(0)"), 15);
  EXPECT_EQ(count(events, "injection_update"), 1);
}

// At the slot the transceiver goes on; the record is written on each of the following
// passes until retransmissions writes were made, and at least once.
struct Retransmission {
  uint8_t retransmissions;
  int writes;
};

class MainLoopRetransmissions : public MainLoopTest,
                                public ::testing::WithParamInterface<Retransmission> {};

TEST_P(MainLoopRetransmissions, WritesTheRecordOncePerPass) {
  station_config.retransmissions = GetParam().retransmissions;
  Events at_slot = work(passes(40, 40));
  EXPECT_EQ(at_slot, (Events{"sleep_hook_busy", "sleep_hook_busy", "transceiver_on"}));
  EXPECT_EQ(display_fake_status_flags() & 1, 1);

  Events after = passes(41, 59);
  EXPECT_EQ(count(after, "data_file_append"), GetParam().writes);
  // The writes are on consecutive passes right after the slot.
  Events first = work(std::vector<std::string>(after.begin(), after.end()));
  for (int i = 0; i < GetParam().writes; i++) {
    EXPECT_EQ(first[static_cast<size_t>(i)], "data_file_append");
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, MainLoopRetransmissions,
                         ::testing::Values(Retransmission{0, 1}, Retransmission{1, 1},
                                           Retransmission{3, 3}, Retransmission{10, 10}));

// Slots that the position never reaches as an idle slot: 0 measures instead, and positions
// stop at the interval minus one.
class MainLoopDeadSlot : public MainLoopTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(MainLoopDeadSlot, NeverSwitchesTheTransceiverOn) {
  station_config.tx_slot = GetParam();
  Events events = passes(0, 119);
  EXPECT_EQ(count(events, "transceiver_on"), 0);
  EXPECT_EQ(count(events, "data_file_append"), 0);
  EXPECT_EQ(count(events, "measure(1)"), 2);
}

INSTANTIATE_TEST_SUITE_P(Slots, MainLoopDeadSlot, ::testing::Values(0, 60, 61, 65535));

// The awake time-out over one whole interval of 60 s: where "KAV0 DOWN" is printed and
// where the transceiver is switched off (-1: never).
struct AwakeCase {
  uint16_t slot;
  uint16_t awake;
  int down_at;
  int off_at;
};

class MainLoopAwake : public MainLoopTest, public ::testing::WithParamInterface<AwakeCase> {};

TEST_P(MainLoopAwake, AnnouncesAndSwitchesOffAtTheirPositions) {
  const AwakeCase& c = GetParam();
  station_config.tx_slot = c.slot;
  station_config.awake_timeout = c.awake;
  int down_at = -1;
  int off_at = -1;
  int downs = 0;
  for (int position = 0; position < 60; position++) {
    size_t printed = console().size();
    Events events = passes(position, position);
    if (console().size() != printed) {
      EXPECT_EQ(console().substr(printed), "KAV0 DOWN\r\n");
      down_at = position;
      downs++;
    }
    if (count(events, "transceiver_off") > 0) {
      off_at = position;
      EXPECT_EQ(display_fake_status_flags() & 1, 0) << "the icon shows the transceiver off";
      EXPECT_EQ(events.back(), "config_changed");
      EXPECT_EQ(count(events, "sleep_hook_idle"), 1);
    }
  }
  EXPECT_EQ(down_at, c.down_at);
  EXPECT_EQ(off_at, c.off_at);
  EXPECT_LE(downs, 1);
}

INSTANTIATE_TEST_SUITE_P(Positions, MainLoopAwake,
                         ::testing::Values(AwakeCase{40, 10, 50, 51},      // the usual minute
                                           AwakeCase{40, 0, -1, -1},       // always on
                                           AwakeCase{50, 9, 59, -1},       // off would be at 60
                                           AwakeCase{50, 10, -1, -1},      // both beyond
                                           AwakeCase{65535, 3, -1, -1}));  // no 16-bit wrap

TEST_F(MainLoopTest, CalibrationSuspendsTheAwakeTimeoutAndIsFollowedByAMeasurement) {
  station_config.tx_slot = 8;
  station_config.awake_timeout = 3;  // "KAV0 DOWN" at 11, off at 12
  step_fakes.calibration_passes = 7;
  passes(5, 5);
  board_io_fake.button = 1;
  EXPECT_EQ(work(passes(6, 6)), (Events{"transceiver_on", "sleep_hook_busy", "calibrate(1)"}));
  board_io_fake.button = 0;
  EXPECT_EQ(display_fake_status_flags() & 1, 1);

  // Through the slot and the awake time-out: only the calibration's steps.
  Events calibrating = work(passes(7, 13));
  EXPECT_EQ(calibrating, Events(7, "calibrate(0)"));
  EXPECT_EQ(console(), "") << "no announcement during a calibration";

  // A fresh measurement at the next pass, whatever the position.
  EXPECT_EQ(work(passes(14, 14)), (Events{"measure(1)"}));
}

TEST_F(MainLoopTest, SleepRequestSwitchesOffAtTheEndOfTheNextPassEvenWhileCalibrating) {
  step_fakes.calibration_passes = 10;
  board_io_fake.button = 1;
  passes(10, 10);
  board_io_fake.button = 0;
  transceiver_off_request = true;
  Events events = work(passes(11, 11));
  EXPECT_EQ(events, (Events{"calibrate(0)", "transceiver_off", "sleep_hook_idle"}));
  EXPECT_FALSE(transceiver_off_request);
  EXPECT_EQ(display_fake_status_flags() & 1, 0);
}

// A pressed button starts a calibration only from the idle state.
struct BusyCase {
  const char* name;
  int start;  // position that makes the station busy
  int idle;   // first position at which it is idle again
};

class MainLoopBusyButton : public MainLoopTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(MainLoopBusyButton, WaitsUntilTheStationIsIdle) {
  const BusyCase& c = GetParam();
  step_fakes.measurement_passes = 3;
  passes(c.start, c.start);
  board_io_fake.button = 1;
  Events busy = passes(c.start + 1, c.idle - 1);
  EXPECT_EQ(count(busy, "calibrate(1)"), 0);
  EXPECT_EQ(count(passes(c.idle, c.idle), "calibrate(1)"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, MainLoopBusyButton,
    ::testing::Values(BusyCase{"Measuring", 0, 4},        // passes 1, 2, 3 measure
                      BusyCase{"Transmitting", 40, 44}),  // passes 41, 42, 43 write
    [](const ::testing::TestParamInfo<BusyCase>& info) { return info.param.name; });

TEST_F(MainLoopTest, RadioBytesReachTheShellAtOnceAndShowAtTheNextPass) {
  clock_fake.seconds_per_wait = 0;
  serial_fake_push_input(UART_RADIO, "KAV0 uptime\r\xFF");
  pass_at(10);
  EXPECT_EQ(shell_fake.received, "KAV0 uptime\r\xFF") << "all bytes, without a pass";

  clock_fake.seconds_per_wait = 1;
  pass_at(11);
  EXPECT_EQ(display_fake_status_flags(), 3) << "transceiver on, traffic";
  pass_at(12);
  EXPECT_EQ(display_fake_status_flags(), 1) << "traffic shown for one pass";
}

// A flooded radio channel must not hold the schedule up: each iteration takes at most what
// a second of the line brings (960 bytes at 9600 baud), then the pass runs.
TEST_F(MainLoopTest, FloodedRadioTakesASecondsWorthOfBytesPerIteration) {
  serial_fake_push_input(UART_RADIO, std::string(3000, 'x'));
  Events events = passes(10, 10);
  EXPECT_EQ(shell_fake.received.size(), 960u);
  EXPECT_EQ(count(events, "config_changed"), 1) << "the pass ran although input is left";
  passes(11, 13);
  EXPECT_EQ(shell_fake.received.size(), 3000u);

  station_config.radio_baud_rate = 1200;
  main_loop_init();
  shell_fake.received.clear();
  serial_fake_push_input(UART_RADIO, std::string(500, 'y'));
  passes(14, 14);
  EXPECT_EQ(shell_fake.received.size(), 120u);
}

TEST_F(MainLoopTest, ChangedFileIsReadAfterTheScreensAndLimited) {
  config_watch_fake.changed = 1;
  int top_lines_at_load = -1;
  config_watch_fake.file = [&] {
    top_lines_at_load = display_fake_count("ui_top_line");
    station_config.sampling_interval = 5;
    station_config.sensors_active = 0;
  };
  Events events = passes(10, 10);
  EXPECT_EQ(events, (Events{"config_changed", "config_load"}));
  EXPECT_EQ(top_lines_at_load, 1) << "the screens of the pass come before the reload";
  EXPECT_EQ(station_config.sampling_interval, 60) << "the limits hold after every reload";
  EXPECT_EQ(station_config.sensors_active, 4);
  EXPECT_EQ(passes(11, 11), (Events{"config_changed"}));
}

TEST_F(MainLoopTest, ZeroIntervalDoesNotStopTheStation) {
  station_config.sampling_interval = 0;
  station_config.tx_slot = 40;
  EXPECT_EQ(count(passes(40, 40), "transceiver_on"), 1) << "counted as a minute";
}

}  // namespace
