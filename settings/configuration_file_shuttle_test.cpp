// shuttle's build of the configuration file (library configuration_file_shuttle): the
// "valve_type" line passed through, messages on standard error. What both builds share is
// tested with the daemon's.
#include <gtest/gtest.h>

#include <string>

#include "settings/configuration_file.hpp"
#include "settings/settings_test_support.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr const char kPath[] = "etc/marlune.cfg";

const std::string kDefaultFile = kStartValuesFileWithoutValveType;

using ShuttleConfigurationFileTest = BoardRootFixture;

// shuttle's record knows no valve type of its own: whatever its field holds, the line that
// the file read last held goes back, and no line when it had none.
TEST_F(ShuttleConfigurationFileTest, FileWithoutValveTypeIsWrittenBackAsTwentyThreeLines) {
  write_file(kPath, "tx_slot = 40\n");
  StationConfig record = settings_test_defaults_record();
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  record.valve_type = 0;
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_EQ(read_file(kPath), kDefaultFile);
}

std::string with_thresholds(std::string file, const char* low, const char* high) {
  const std::string old_low = "oxygen_low_1      = 7.00";
  const std::string old_high = "oxygen_high_1     = 8.00";
  file.replace(file.find(old_low), old_low.size(), std::string("oxygen_low_1      = ") + low);
  file.replace(file.find(old_high), old_high.size(), std::string("oxygen_high_1     = ") + high);
  return file;
}

struct KeptValveTypeCase {
  const char* name;
  std::string lines;   // valve_type lines of the file read, in file order
  std::string kept;    // the valve_type line of the rewrite ("" none)
  uint8_t valve_type;  // the record's field after the read
};

// The valve type drives the valve files' levels: lost, the daemon's next start takes
// normally open and drives normally closed valves the wrong way round.
TEST_F(ShuttleConfigurationFileTest, RewriteKeepsTheValveTypeLineAsItStood) {
  const KeptValveTypeCase cases[] = {
      {"aligned", "valve_type        = normally_close\n", "valve_type        = normally_close\n",
       0},
      {"unaligned", "valve_type=normally_open\n", "valve_type=normally_open\n", 1},
      {"carriage return", "  valve_type = normally_close\r\n", "  valve_type = normally_close\r\n",
       0},
      {"later known wins", "valve_type = normally_open\nvalve_type = normally_close\n",
       "valve_type = normally_close\n", 0},
      // The daemon ignores the unknown value and keeps normally_close from the first line.
      {"unknown after known", "valve_type = normally_close\nvalve_type = Normally_Open\n",
       "valve_type = normally_close\n", 0},
      {"unknown alone", "valve_type = Normally_Open\n", "valve_type = Normally_Open\n", 1},
  };
  for (const KeptValveTypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(kPath, kDefaultFile + c.lines);
    StationConfig record = settings_test_defaults_record();
    ASSERT_EQ(config_file_read(kPath, &record), 1);
    EXPECT_EQ(record.valve_type, c.valve_type);
    record.sensor[0].oxygen_low = 6.5f;
    record.sensor[0].oxygen_high = 9.25f;
    record.valve_type = 1 - c.valve_type;  // the field is not what is written
    ASSERT_EQ(config_file_write(kPath, &record), 1);
    EXPECT_EQ(read_file(kPath), with_thresholds(kDefaultFile, "6.50", "9.25") + c.kept);
  }
}

TEST_F(ShuttleConfigurationFileTest, KeptLineFollowsTheLastFileRead) {
  StationConfig record = settings_test_defaults_record();
  write_file(kPath, "valve_type = normally_close\n");
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  write_file("etc/other.cfg", "tx_slot = 40\n");
  ASSERT_EQ(config_file_read("etc/other.cfg", &record), 1);
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_EQ(read_file(kPath).find("valve_type"), std::string::npos);

  // A file that cannot be read changes nothing, the kept line included.
  write_file(kPath, "valve_type = normally_close\n");
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(config_file_read("etc/missing.cfg", &record), 0); });
  EXPECT_EQ(printed.err, "Error opening etc/missing.cfg for reading\n");
  EXPECT_EQ(printed.out, "");
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_NE(read_file(kPath).find("\nvalve_type = normally_close\n"), std::string::npos);
}

TEST_F(ShuttleConfigurationFileTest, OpenFailuresAreReportedOnStandardError) {
  StationConfig record = settings_test_defaults_record();
  const StationConfig before = record;
  CapturedOutput printed = capture_output([&] {
    EXPECT_EQ(config_file_read("etc/missing.cfg", &record), 0);
    EXPECT_EQ(config_file_write("nowhere/marlune.cfg", &record), 0);
  });
  EXPECT_EQ(printed.err,
            "Error opening etc/missing.cfg for reading\n"
            "Error opening nowhere/marlune.cfg for writing\n");
  EXPECT_EQ(printed.out, "");
  expect_same_settings(before, record);
}

}  // namespace
