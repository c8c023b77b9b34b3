#include "settings/concentrator_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>

#include "sensing/measurement.hpp"
#include "settings/data_file_bound.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

// Sensor 0's and sensor 1's lines at time 1001 with the fixture's readings.
const std::string kLine0 = "1001 7.9 14.5 2 33.0 1 2\n";
const std::string kLine1 = "1001 4.0 13.1 6 31.5 1 3\n";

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
    SensorReading& r1 = measurement_table.sensors[1];
    r1.oxygen = 4.02f;
    r1.temperature = 13.1f;
    r1.depth = 5.6f;
    r1.salinity = 31.5f;
    r1.valid[0] = 1;
    r1.injection_state = 3;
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

TEST_F(DataFileTest, EveryActiveSensorAppendsItsOwnReadingToItsOwnFile) {
  struct Sensor {
    float oxygen, temperature, depth, salinity;
    uint8_t valid, state;
    const char* file;
    const char* line;
  };
  const Sensor sensors[] = {
      {7.94f, 14.46f, 2.4f, 33.0f, 1, 2, "etc/pen1_oxygen_7_0.dat", "1001 7.9 14.5 2 33.0 1 2\n"},
      {4.02f, 13.1f, 5.6f, 31.5f, 1, 3, "etc/pen1_oxygen_7_1.dat", "1001 4.0 13.1 6 31.5 1 3\n"},
      {-1.0f, -100.0f, 0.0f, 30.0f, 0, 1, "etc/pen1_oxygen_7_2.dat",
       "1001 -1.0 -100.0 0 30.0 0 1\n"},
  };
  station_config.sensors_active = 3;
  for (int k = 0; k < 3; k++) {
    const Sensor& c = sensors[k];
    SensorReading& r = measurement_table.sensors[k];
    r.oxygen = c.oxygen;
    r.temperature = c.temperature;
    r.depth = c.depth;
    r.salinity = c.salinity;
    r.valid[0] = c.valid;
    r.injection_state = c.state;
  }
  EXPECT_EQ(append().err, "");
  for (const Sensor& c : sensors) {
    EXPECT_EQ(read_file(c.file), c.line) << c.file;
  }
  EXPECT_FALSE(file_exists("etc/pen1_oxygen_7_3.dat"));
}

// Without a location the one file carries sensor 0 alone, however many sensors are active.
TEST_F(DataFileTest, WithoutALocationOnlySensorZeroIsWritten) {
  std::strcpy(station_config.location, "");
  station_config.sensors_active = 4;
  EXPECT_EQ(append().err, "");
  EXPECT_EQ(read_file("kav_measurements.dat"), kLine0);
}

// A sensor that becomes active later writes to the file named at the first append, under the
// location the station had then.
TEST_F(DataFileTest, EverySensorsNameIsFixedAtTheFirstAppend) {
  station_config.sensors_active = 1;
  append();
  std::strcpy(station_config.location, "pen2");
  std::strcpy(station_config.station_id, "KAV9");
  station_config.sensors_active = 2;
  append();
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), kLine0 + kLine0);
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_1.dat"), kLine1);
  EXPECT_FALSE(file_exists("etc/pen2_oxygen_9_0.dat"));
  EXPECT_FALSE(file_exists("etc/pen2_oxygen_9_1.dat"));
}

// sensors_active is read at every attempt: a sensor that becomes active appends from then
// on, one that becomes inactive stops.
TEST_F(DataFileTest, SensorsBecomingActiveOrInactiveStartOrStopTheirFiles) {
  const int active_per_attempt[] = {2, 4, 1, 3};
  const size_t lines_per_sensor[] = {4, 3, 2, 1};
  for (int active : active_per_attempt) {
    station_config.sensors_active = static_cast<uint8_t>(active);
    EXPECT_EQ(append().err, "") << active;
  }
  for (int k = 0; k < SETTINGS_SENSOR_COUNT; k++) {
    std::string file = "etc/pen1_oxygen_7_" + std::to_string(k) + ".dat";
    std::string text = read_file(file);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines_per_sensor[k])
        << file;
  }
}

// Each sensor's failure is its own: a missing folder is reported once per active sensor at
// every attempt.
TEST_F(DataFileTest, EveryActiveSensorsFailureIsReported) {
  std::strcpy(station_config.location, "nowhere/pen1");
  station_config.sensors_active = 3;
  EXPECT_EQ(append().err,
            "Error opening data file\nError opening data file\nError opening data file\n");
}

struct RotationCase {
  const char* name;
  const char* location;
  long before;        // bytes in the file before the append, from the bound (+ past it)
  const char* older;  // the older generation before the append, or nullptr
  bool rotated;
};

void PrintTo(const RotationCase& c, std::ostream* out) {
  *out << c.name;
}

class DataFileRotation : public DataFileTest, public testing::WithParamInterface<RotationCase> {};

// The file holds at most the bound: a line that ends exactly at it is appended, one that
// would pass it moves the file to ".1" (replacing the one before) and starts the file again.
TEST_P(DataFileRotation, FileHoldsAtMostTheBound) {
  const RotationCase& c = GetParam();
  std::strcpy(station_config.location, c.location);
  station_config.sensors_active = 1;
  const std::string file =
      c.location[0] == '\0' ? "kav_measurements.dat" : "etc/pen1_oxygen_7_0.dat";
  const long bound = static_cast<long>(data_file_bound());
  const long size = bound + c.before;
  // Whole lines of 16 bytes and one shorter one, so the size is exact.
  std::string content(static_cast<size_t>(size % 16), 'x');
  for (long n = size / 16; n > 0; n--) {
    content += "999 7.0 1 2 3 4\n";
  }
  write_file(file, content);
  if (c.older != nullptr) {
    write_file(file + ".1", c.older);
  }

  EXPECT_EQ(append().err, "");
  if (c.rotated) {
    EXPECT_EQ(read_file(file), kLine0);
    EXPECT_EQ(read_file(file + ".1"), content);
  } else {
    EXPECT_EQ(read_file(file), content + kLine0);
    EXPECT_EQ(read_file(file + ".1"), c.older == nullptr ? "" : c.older);
  }
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_LE(info.st_size, bound);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

const long kLineLength = static_cast<long>(kLine0.size());

INSTANTIATE_TEST_SUITE_P(
    Sizes, DataFileRotation,
    testing::Values(
        RotationCase{"line_ends_at_the_bound", "pen1", -kLineLength, nullptr, false},
        RotationCase{"line_one_byte_past_the_bound", "pen1", -kLineLength + 1, nullptr, true},
        RotationCase{"older_generation_replaced", "pen1", -kLineLength + 1, "1 older\n", true},
        RotationCase{"older_generation_kept_while_the_line_fits", "pen1", -kLineLength - 1,
                     "1 older\n", false},
        // A file from before the bound, far past it: moved aside at the first append.
        RotationCase{"file_already_past_the_bound", "pen1", 3 * 4096, "1 older\n", true},
        RotationCase{"unlocated_file_bounded_alike", "", -kLineLength + 1, nullptr, true}),
    [](const testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

// Each file is bounded on its own: sensor 1's full file rotates while sensor 0's goes on.
TEST_F(DataFileTest, EachSensorsFileRotatesOnItsOwn) {
  station_config.sensors_active = 2;
  const std::string full(data_file_bound() - 10, 'x');
  write_file("etc/pen1_oxygen_7_0.dat", "1 a\n");
  write_file("etc/pen1_oxygen_7_1.dat", full);
  EXPECT_EQ(append().err, "");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), "1 a\n" + kLine0);
  EXPECT_FALSE(file_exists("etc/pen1_oxygen_7_0.dat.1"));
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_1.dat.1"), full);
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_1.dat"), kLine1);
}

// A full file that cannot be moved aside (a folder with something in it holds ".1") keeps
// its bound: the line is refused as a failed write, and goes in once the place is free.
TEST_F(DataFileTest, FullFileThatCannotBeMovedAsideRefusesTheLine) {
  station_config.sensors_active = 1;
  const std::string full(data_file_bound() - 10, 'x');
  write_file("etc/pen1_oxygen_7_0.dat", full);
  ASSERT_EQ(mkdir("etc/pen1_oxygen_7_0.dat.1", 0755), 0);
  write_file("etc/pen1_oxygen_7_0.dat.1/held", "");
  EXPECT_EQ(append().err, "Error writing to data file\n");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), full);

  ASSERT_EQ(unlink("etc/pen1_oxygen_7_0.dat.1/held"), 0);
  ASSERT_EQ(rmdir("etc/pen1_oxygen_7_0.dat.1"), 0);
  EXPECT_EQ(append().err, "");
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat"), kLine0);
  EXPECT_EQ(read_file("etc/pen1_oxygen_7_0.dat.1"), full);
}

}  // namespace
