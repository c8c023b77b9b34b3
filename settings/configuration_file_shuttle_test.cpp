// shuttle's build of the configuration file (library settings_shuttle): no "valve_type"
// key, messages on standard error. What both builds share is tested with the daemon's.
#include <gtest/gtest.h>

#include <string>

#include "settings/configuration_file.hpp"
#include "settings/settings_test_support.hpp"
#include "tests/fixture/board_root_fixture.hpp"

namespace {

constexpr const char kPath[] = "etc/marlune.cfg";

const std::string kDefaultFile =
    "sampling_interval = 60\n"
    "sensors_active    = 4\n"
    "awake_timeout     = 0\n"
    "tx_slot           = 40\n"
    "log_interval      = 300\n"
    "station_id        = KAV0\n"
    "injection_period  = 100\n"
    "lcd_contrast      = 51\n"
    "salinity          = 0.00\n"
    "fixed_temperature = 10.0\n"
    "use_saturation    = 0\n"
    "retransmissions   = 3\n"
    "oxygen_low_1      = 7.00\n"
    "oxygen_low_2      = 7.00\n"
    "oxygen_low_3      = 7.00\n"
    "oxygen_low_4      = 7.00\n"
    "oxygen_high_1     = 8.00\n"
    "oxygen_high_2     = 8.00\n"
    "oxygen_high_3     = 8.00\n"
    "oxygen_high_4     = 8.00\n"
    "time_zone         = 0\n"
    "location          = \n"
    "smart_sensor_retries = 3\n";

StationConfig defaults_record() {
  StationConfig record = settings_test_start_record();
  record.time_zone = 0;
  record.radio_baud_rate = 0;
  record.location[0] = '\0';
  return record;
}

using ShuttleConfigurationFileTest = BoardRootFixture;

TEST_F(ShuttleConfigurationFileTest, StartValuesAreWrittenAsTwentyThreeLinesWithoutValveType) {
  StationConfig record = defaults_record();
  record.valve_type = 0;
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_EQ(read_file(kPath), kDefaultFile);
}

TEST_F(ShuttleConfigurationFileTest, ValveTypeLinesAreIgnored) {
  write_file(kPath, "valve_type = normally_close\ntx_slot = 25\n");
  StationConfig record = settings_test_start_record();
  StationConfig expected = record;
  expected.tx_slot = 25;
  expected.config_changes = 1;
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  expect_same_settings(expected, record);
}

TEST_F(ShuttleConfigurationFileTest, RewriteOfTheDaemonsFileDropsOnlyTheValveTypeLine) {
  const std::string daemon_file = kDefaultFile + "valve_type        = normally_close\n";
  write_file(kPath, daemon_file);
  StationConfig record = defaults_record();
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  record.sensor[0].oxygen_low = 6.5f;
  record.sensor[0].oxygen_high = 9.25f;
  ASSERT_EQ(config_file_write(kPath, &record), 1);

  std::string expected = kDefaultFile;
  const std::string low = "oxygen_low_1      = 7.00";
  const std::string high = "oxygen_high_1     = 8.00";
  expected.replace(expected.find(low), low.size(), "oxygen_low_1      = 6.50");
  expected.replace(expected.find(high), high.size(), "oxygen_high_1     = 9.25");
  EXPECT_EQ(read_file(kPath), expected);
}

TEST_F(ShuttleConfigurationFileTest, OpenFailuresAreReportedOnStandardError) {
  StationConfig record = defaults_record();
  const StationConfig before = record;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(config_file_read("etc/missing.cfg", &record), 0);
  EXPECT_EQ(config_file_write("nowhere/marlune.cfg", &record), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error opening etc/missing.cfg for reading\n"
            "Error opening nowhere/marlune.cfg for writing\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expect_same_settings(before, record);
}

}  // namespace
