// shuttle's build of the configuration file (library settings_shuttle): no "valve_type"
// key, messages on standard error. What both builds share is tested with the daemon's.
#include <gtest/gtest.h>

#include <string>

#include "settings/configuration_file.hpp"
#include "settings/settings_test_support.hpp"
#include "tests/fixture/board_root_fixture.hpp"

namespace {

constexpr const char kPath[] = "etc/marlune.cfg";

const std::string kDefaultFile = kStartValuesFileWithoutValveType;

using ShuttleConfigurationFileTest = BoardRootFixture;

TEST_F(ShuttleConfigurationFileTest, StartValuesAreWrittenAsTwentyThreeLinesWithoutValveType) {
  StationConfig record = settings_test_defaults_record();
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
  StationConfig record = settings_test_defaults_record();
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
  StationConfig record = settings_test_defaults_record();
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
