#include "settings/concentrator_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "sensing/measurement.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

class DataFileTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    clock_fake_reset();
    clock_fake.now = 1001;
    measurement_init();
    data_file_init();
    station_config = StationConfig{};
    settings_set_defaults();
    std::strcpy(station_config.location, "pen1");
    std::strcpy(station_config.station_id, "KAV7");
    SensorReading& r = measurement_table.sensors[0];
    r.oxygen = 7.94f;
    r.temperature = 14.46f;
    r.depth = 2.4f;
    r.salinity = 33.0f;
    r.valid[0] = 1;
    r.injection_state = 2;
  }

  CapturedOutput append() {
    return capture_output([] { data_file_append(); });
  }
};

TEST_F(DataFileTest, RecordLineOfSensorZero) {
  CapturedOutput printed = append();
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), "1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(printed.err, "");
  struct stat info;
  ASSERT_EQ(stat("etc/pen1_oxygen_7_0.dat", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(DataFileTest, FailedReadingCarriesItsMarkers) {
  measurement_clear(&measurement_table.sensors[0]);
  append();
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), "1001 -1.0 -100.0 0 33.0 0 2\n");
}

TEST_F(DataFileTest, EachAttemptAppendsALineWithItsOwnTime) {
  write_file("etc/pen1_oxygen_7_0.dat", "999 earlier\n");
  for (int32_t now : {1001, 1002, 1003}) {
    clock_fake.now = now;
    append();
  }
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"),
            "999 earlier\n"
            "1001 7.9 14.5 2 33.0 1 2\n"
            "1002 7.9 14.5 2 33.0 1 2\n"
            "1003 7.9 14.5 2 33.0 1 2\n");
}

TEST_F(DataFileTest, NameFromLocationAndIdentifier) {
  struct Case {
    const char* location;
    const char* id;
    const char* file;
  };
  const Case cases[] = {
      {"pen1", "KAV7", "etc/pen1_oxygen_7_0.dat"}, {"pen_a", "KAV12", "etc/pen_a_oxygen_12_0.dat"},
      {"", "KAV7", "kav_measurements.dat"},        {"cove", "KAV", "etc/cove_oxygen__0.dat"},
      {"bay", "AB", "etc/bay_oxygen__0.dat"},
  };
  for (const Case& c : cases) {
    data_file_init();
    std::strcpy(station_config.location, c.location);
    std::memset(station_config.station_id, 0, sizeof station_config.station_id);
    std::strcpy(station_config.station_id, c.id);
    append();
    EXPECT_TRUE(file_exists(c.file)) << c.location << " " << c.id;
  }
}

TEST_F(DataFileTest, NameIsFixedAtTheFirstAppend) {
  append();
  std::strcpy(station_config.location, "pen2");
  std::strcpy(station_config.station_id, "KAV9");
  append();
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"),
            "1001 7.9 14.5 2 33.0 1 2\n1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_FALSE(file_exists("etc/pen2_oxygen_9_0.dat"));
}

TEST_F(DataFileTest, UnusablePlaceIsReportedAndTheNextAttemptTriesAgain) {
  ASSERT_EQ(mkdir("etc/pen1_oxygen_7_0.dat", 0755), 0);
  EXPECT_EQ(append().err, "Error opening data file\n");
  EXPECT_EQ(append().err, "Error opening data file\n");
  ASSERT_EQ(rmdir("etc/pen1_oxygen_7_0.dat"), 0);
  EXPECT_EQ(append().err, "");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), "1001 7.9 14.5 2 33.0 1 2\n");
}

// A medium that fills up in the middle of a line: the file size limit stops the write
// short as a full disk does. The piece that was written is taken back, so the file keeps
// whole lines and the next append, once there is room, starts a line of its own instead of
// finishing the cut one.
TEST_F(DataFileTest, LineCutShortByAFullMediumIsTakenBack) {
  const std::string before = std::string(99, '9') + "\n";
  write_file("etc/pen1_oxygen_7_0.dat", before);
  // Past the limit the system refuses the write with EFBIG and would raise SIGXFSZ.
  void (*previous_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  CapturedOutput printed = capture_output([&] {
    // Room for the 27 bytes of the message in capture's own file, not for the whole line.
    rlimit tight = {before.size() + 10, previous.rlim_max};
    setrlimit(RLIMIT_FSIZE, &tight);
    data_file_append();
    setrlimit(RLIMIT_FSIZE, &previous);
  });
  std::signal(SIGXFSZ, previous_handler);
  EXPECT_EQ(printed.err, "Error writing to data file\n");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), before);

  clock_fake.now = 1002;
  EXPECT_EQ(append().err, "");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), before + "1002 7.9 14.5 2 33.0 1 2\n");
}

}  // namespace
