/*
 * Checks how a record's location and identifier, a root folder and a sensor number combine into
 * the path of a data file. Each test fills a record through config_for, hands it to the builder
 * with a buffer of its own, then compares the return code and the text left in the buffer. A built
 * name returns 0; a sensor number out of range or a buffer too small returns -1 and leaves an
 * empty string.
 */
#include "settings/data_file_name.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

StationConfig config_for(const char* location, const char* id) {
  StationConfig config{};
  // The record starts zeroed and each copy stops one byte short of its field, so an overlong
  // argument is cut and still ends in a NUL.
  std::strncpy(config.location, location, sizeof config.location - 1);
  std::strncpy(config.station_id, id, sizeof config.station_id - 1);
  return config;
}

TEST(DataFileName, RootGoesOnlyInFrontOfTheLocatedName) {
  struct Case {
    const char* location;
    const char* id;
    const char* root;
    int sensor;
    const char* name;
  };
  // The identifier contributes what follows KAV: KAV7 gives 7, KAV1234 gives 1234, and plain KAV
  // leaves two underscores side by side.
  const Case cases[] = {
      {"pen1", "KAV7", "", 0, "/etc/pen1_oxygen_7_0.dat"},
      {"pen1", "KAV7", ".", 0, "./etc/pen1_oxygen_7_0.dat"},
      {"pen1", "KAV7", "/tmp/sim", 0, "/tmp/sim/etc/pen1_oxygen_7_0.dat"},
      {"", "KAV7", "/tmp/sim", 0, "kav_measurements.dat"},
      // Every sensor's file differs from sensor 0's in its sensor number alone.
      {"pen1", "KAV7", ".", 1, "./etc/pen1_oxygen_7_1.dat"},
      {"pen_a", "KAV", "", 3, "/etc/pen_a_oxygen__3.dat"},
      // The longest texts the record holds: 19 characters of location, 7 of identifier.
      {"abcdefghijklmnopqrs", "KAV1234", "", 3, "/etc/abcdefghijklmnopqrs_oxygen_1234_3.dat"},
  };
  for (const Case& c : cases) {
    char out[128];
    ASSERT_EQ(data_file_name_build_sensor(config_for(c.location, c.id), c.root, c.sensor, out,
                                          sizeof out),
              0)
        << c.location << " " << c.root << " " << c.sensor;
    EXPECT_STREQ(out, c.name);
  }
}

// Without a location the one file is sensor 0's; with one, every sensor of the station has
// its own, and no number past them names a file.
TEST(DataFileName, SensorsWithAFile) {
  struct Case {
    const char* location;
    int sensors;
  };
  for (const Case& c : {Case{"pen1", SETTINGS_SENSOR_COUNT}, Case{"", 1}}) {
    StationConfig config = config_for(c.location, "KAV7");
    EXPECT_EQ(data_file_name_sensors(config), c.sensors) << c.location;
    char out[64] = "x";
    // Both numbers sit just outside the valid range: -1 below it, and the count itself above it, 4
    // with a location and 1 without.
    for (int sensor : {-1, c.sensors}) {
      EXPECT_EQ(data_file_name_build_sensor(config, ".", sensor, out, sizeof out), -1)
          << c.location << " " << sensor;
      EXPECT_STREQ(out, "");
    }
  }
}

TEST(DataFileName, NameThatDoesNotFitLeavesTheEmptyText) {
  StationConfig config = config_for("pen1", "KAV7");
  // 25 characters and the NUL make 26 bytes, the smallest buffer that succeeds; 25 bytes must
  // fail.
  const size_t fits = std::strlen("./etc/pen1_oxygen_7_0.dat") + 1;
  char out[64];
  EXPECT_EQ(data_file_name_build(config, ".", out, fits), 0);
  EXPECT_STREQ(out, "./etc/pen1_oxygen_7_0.dat");
  EXPECT_EQ(data_file_name_build(config, ".", out, fits - 1), -1);
  EXPECT_STREQ(out, "");

  StationConfig unlocated = config_for("", "KAV7");
  // 20 bytes hold every character of the fixed name but not its NUL.
  EXPECT_EQ(data_file_name_build(unlocated, "", out, std::strlen("kav_measurements.dat")), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(data_file_name_build(config, nullptr, out, sizeof out), -1);
  EXPECT_EQ(data_file_name_build(config, ".", nullptr, sizeof out), -1);
}

}  // namespace
