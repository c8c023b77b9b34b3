/*
 * Runs the whole start-up sequence against recording fakes and checks its call order, its console
 * output and the settings it leaves behind; the choice of radio speed is also tested on its own.
 * The fixture resets the fakes and scripts a configuration file, and a test may then change the
 * settings or the push-button before it calls startup_run. Calls to the fakes land in one shared
 * journal, which the order checks read afterwards. Module state is not reset by the fixture,
 * because startup_run does that itself as its first step.
 */
#include "core/startup.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "board/transceiver.hpp"
#include "injection/eventlog.hpp"
#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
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

struct SpeedCase {
  int32_t baud_rate;
  int speed_code;
  // What the function must leave in the caller's variable: it corrects an unsupported rate in
  // place, so the setting and the opened speed agree.
  int32_t baud_rate_after;
};

class StartupRadioSpeed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(StartupRadioSpeed, OnlyTheTwoOtherSpeedsAreKept) {
  int32_t baud_rate = GetParam().baud_rate;
  EXPECT_EQ(startup_radio_speed(&baud_rate), GetParam().speed_code);
  EXPECT_EQ(baud_rate, GetParam().baud_rate_after);
}

// 9600 is not in the table of speeds and reaches its code through the fallback. 4800 and 38400 are
// ordinary terminal speeds, yet they fall back too: 4800 comes back as 9600 with B9600.
INSTANTIATE_TEST_SUITE_P(Rates, StartupRadioSpeed,
                         ::testing::Values(SpeedCase{1200, B1200, 1200},
                                           SpeedCase{19200, B19200, 19200},
                                           SpeedCase{9600, B9600, 9600}, SpeedCase{0, B9600, 9600},
                                           SpeedCase{4800, B9600, 9600},
                                           SpeedCase{38400, B9600, 9600},
                                           SpeedCase{-1200, B9600, 9600}));

class StartupTest : public ::testing::Test {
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
    // Runs inside config_load, after the start-up values are set, so these three fields win over
    // them. The interval of 5 lies below the limit on purpose, to show that the limits are applied
    // after the file is read.
    config_watch_fake.file = [] {
      std::strcpy(station_config.station_id, "XYZ");
      station_config.awake_timeout = 10;
      station_config.sampling_interval = 5;
    };
  }

  static size_t position_of(const std::string& event) {
    return fake_journal_position(event);
  }
};

TEST_F(StartupTest, StepsRunInTheirFixedOrder) {
  startup_run();
  const std::vector<std::string> expected = {
      // Every module at its start state before the first step touches the board.
      "serial_init",
      "config_watch_init",
      "lcdio_state_init",
      "dog_state_init",
      "measurement_cycle_init",
      "injection_init",
      "data_file_init",
      "calibration_init",
      "shell_state_init",
      "board_hook_early",
      "dcdc_on",
      "config_load",
      "serial_open(3)",
      "serial_open(0)",
      "serial_tx_disable(0)",
      "serial_rx_disable(0)",
      "board_hook_serial",
      "clock_start",
      "sleep_hook_busy",
      "board_hook_timers",
      "transceiver_on",
      "board_hook_radio",
      "lcd_init",
      "ui_splash",
      "calib_switch_pressed",
      "lcd_set_contrast",
      "shell_init",
      "sensor_power_off(0)",
      "sensor_power_off(1)",
      "sensor_power_off(2)",
      "sensor_power_off(3)",
  };
  // The whole journal is compared, so an extra, missing or moved call fails. measurement_init and
  // eventlog_init run as well but leave no entry; their effect is checked in the next test.
  EXPECT_EQ(fake_journal(), expected);
  // Switching the LED off adds no journal entry, so its level is checked instead.
  EXPECT_EQ(board_io_fake.led_level[0], 0) << "the status LED is off when the loop starts";
  EXPECT_EQ(shell_fake.identifier, station_config.station_id)
      << "the shell follows the identifier, it keeps no copy";
}

TEST_F(StartupTest, MeasurementsAndEventsStartEmpty) {
  // Leaves a current measurement, a history entry and an event behind, which the init calls in
  // startup_run must clear.
  measurement_table.time = 1000;
  measurement_store_history(&measurement_table);
  eventlog_add("left from before", 7);
  startup_run();
  EXPECT_EQ(measurement_table.time, 0);
  MeasurementTable entry{};
  EXPECT_EQ(measurement_get_history(&entry, 1), -1) << "no history entry";
  // Drops the boot message, so that only the event list's answer is compared.
  serial_fake_clear_sent(UART_RADIO);
  eventlog_list();
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "No hay eventos registrados\r\n");
}

TEST_F(StartupTest, RadioOpensAtTheSpeedTheSettingsHoldBeforeIt) {
  // The scripted file does not touch the speed, so 19200 has to survive settings_set_defaults to
  // reach serial_open.
  station_config.radio_baud_rate = 19200;
  startup_run();
  EXPECT_EQ(serial_fake_open_speed(UART_RADIO), B19200);
}

TEST_F(StartupTest, FileValuesBootWithoutTheButton) {
  startup_run();
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "\r\n\r\nBooting XYZ\r\n");
  EXPECT_STREQ(station_config.station_id, "XYZ") << "no factory values";
  EXPECT_EQ(station_config.config_changes, 1);
  EXPECT_EQ(station_config.sampling_interval, 60) << "the limits hold after the file";
  // The first pass of the loop is the first look at the file's modification time.
  EXPECT_EQ(fake_journal_count("config_changed"), 0);
  EXPECT_EQ(awake_time, 10);
  EXPECT_EQ(station_config.radio_baud_rate, 9600);
}

TEST_F(StartupTest, ButtonHeldWaitsForTheReleaseThenTakesTheFactorySettings) {
  // The first 1 makes the request, the next three are each followed by a pause, and the 0 ends the
  // wait: five looks, three pauses.
  board_io_fake.button_script = {1, 1, 1, 1, 0};
  board_io_fake.button = 1;  // must not be read again after the release
  startup_run();
  EXPECT_TRUE(board_io_fake.button_script.empty());
  // The wait rests between two looks at the button, so a stuck one does not take the
  // processor: one pause behind each look that still found it held.
  EXPECT_EQ(clock_fake.millisecond_delays, (std::vector<int>{30, 30, 30}));
  // The factory settings replace the file's XYZ before the boot message is printed.
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "\r\n\r\nBooting KAV0\r\n");
  EXPECT_EQ(station_config.config_changes, 0);
  // awake_time is copied from the settings at the end of start-up, so it holds the factory value
  // and not the file's 10.
  EXPECT_EQ(awake_time, 0);
  // The splash is up while the button is held; the watch takes the file as seen, so the
  // first pass does not read it back over the factory settings.
  EXPECT_LT(position_of("ui_splash"), position_of("calib_switch_pressed"));
  EXPECT_LT(position_of("calib_switch_pressed"), position_of("config_changed"));
  EXPECT_LT(position_of("config_changed"), position_of("shell_init"));
}

}  // namespace
