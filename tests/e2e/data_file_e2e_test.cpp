// The measurement data file of the real daemon: its name, the lines of a transmit slot,
// a file that cannot be opened, and lines that a reader following the file always sees
// whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sensing_station.hpp"

namespace {

using e2e::kIntervalStart;
using e2e::Millis;
using e2e::SensingStation;

using Clock = std::chrono::steady_clock;

constexpr int kInterval = 15;
constexpr const char kCannotOpen[] = "Error opening data file\n";

// A slot at position 6, after a silent sensor's time-out has held up the pass of position
// 1 (the positions it held up are skipped): the lines are written at positions 7, 8 and 9.
// The high limit of 7.5 makes the simulator's 7.94 mg/l an injection state of 2.
const std::string kSlotConfig =
    "sampling_interval = 15\nsensors_active = 1\ntx_slot = 6\nretransmissions = 3\n"
    "oxygen_high_1 = 7.5\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// Waits until the file (relative to the board root) holds count complete lines.
bool wait_lines(SensingStation& s, const std::string& path, size_t count,
                Millis deadline = Millis{30000}) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    std::string text = s.station().read_file(path);
    if (lines_of(text).size() >= count && !text.empty() && text.back() == '\n') {
      return true;
    }
    std::this_thread::sleep_for(Millis{100});
  }
  return false;
}

// The first field of a record line, the time of writing.
long line_time(const std::string& line) {
  return std::stol(line.substr(0, line.find(' ')));
}

// Fields 2 to 7 of a record line.
std::string line_values(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? "" : line.substr(blank + 1);
}

void set_reading(SensingStation& s) {
  for (const char* line : {"sensor 0 oxygen 7.94", "sensor 0 temperature 14.46",
                           "sensor 0 depth 2.4", "sensor 0 salinity 33.0"}) {
    ASSERT_TRUE(s.sim().apply(line)) << line;
  }
}

struct SlotCase {
  const char* name;
  const char* config;  // the lines that name the file
  const char* id;      // the station identifier those lines set
  const char* fault;   // sensor 0's fault
  const char* path;    // where the lines go, relative to the board root
  const char* values;  // fields 2 to 7 of every line
};

void PrintTo(const SlotCase& c, std::ostream* out) {
  *out << c.name;
}

class DataFileSlot : public testing::TestWithParam<SlotCase> {};

// One transmit slot with three retransmissions: three lines of sensor 0's reading, each
// with the time it was written.
TEST_P(DataFileSlot, ThreeLinesWithIncreasingTimes) {
  const SlotCase& c = GetParam();
  SensingStation s;
  set_reading(s);
  s.sim().apply(std::string("sensor 0 fault ") + c.fault);
  s.station().write_config(kSlotConfig + c.config);
  s.set_station_id(c.id);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(wait_lines(s, c.path, 3)) << s.report();

  std::vector<std::string> lines = lines_of(s.station().read_file(c.path));
  ASSERT_EQ(lines.size(), 3u) << s.report();
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(line_values(lines[i]), c.values) << s.report();
    if (i > 0) {
      EXPECT_GT(line_time(lines[i]), line_time(lines[i - 1])) << s.report();
    }
  }
  EXPECT_EQ((line_time(lines[0]) - kIntervalStart) % kInterval, 7) << lines[0] << s.report();
  EXPECT_EQ(s.station().stderr_text(), "") << s.report();
}

INSTANTIATE_TEST_SUITE_P(
    Names, DataFileSlot,
    testing::Values(SlotCase{"location_and_identifier", "location = pen1\nstation_id = KAV7\n",
                             "KAV7", "none", "etc/pen1_oxygen_7_0.dat", "7.9 14.5 2 33.0 1 2"},
                    // The logger number is the identifier from its fourth character on: none here.
                    SlotCase{"three_letter_identifier", "location = pen_a\nstation_id = KAV\n",
                             "KAV", "none", "etc/pen_a_oxygen__0.dat", "7.9 14.5 2 33.0 1 2"},
                    // Without a location the name is relative to the daemon's working directory.
                    SlotCase{"no_location", "station_id = KAV7\n", "KAV7", "none",
                             "kav_measurements.dat", "7.9 14.5 2 33.0 1 2"},
                    // A failed reading: the markers, the salinity the record had (none read yet),
                    // status 0, and the valve opened for it.
                    SlotCase{"failed_reading", "location = pen1\nstation_id = KAV7\n", "KAV7",
                             "silence", "etc/pen1_oxygen_7_0.dat", "-1.0 -100.0 0 0.0 0 3"}),
    [](const testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

// Three active sensors, the third silent: each sensor's own file holds its own reading,
// status and injection state at every attempt of the slot, with the attempt's time; sensor
// 0's file is the one a single-sensor station writes. The fourth sensor, inactive, has none.
TEST(DataFileE2e, EveryActiveSensorHasAFileOfItsOwn) {
  SensingStation s(3);
  set_reading(s);
  for (const char* line :
       {"sensor 1 oxygen 4.02", "sensor 1 temperature 13.1", "sensor 1 depth 5.6",
        "sensor 1 salinity 31.5", "sensor 2 fault silence"}) {
    ASSERT_TRUE(s.sim().apply(line)) << line;
  }
  s.station().write_config(
      "sampling_interval = 15\nsensors_active = 3\ntx_slot = 9\nretransmissions = 3\n"
      "oxygen_high_1 = 7.5\nlocation = pen1\nstation_id = KAV7\n");
  s.set_station_id("KAV7");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();

  struct Expected {
    const char* path;
    const char* values;
  };
  // 4.02 mg/l is below the low limit (injecting); the silent sensor's markers, no salinity
  // read yet, status 0, and the injection state the failed reading puts it in.
  const Expected files[] = {{"etc/pen1_oxygen_7_0.dat", "7.9 14.5 2 33.0 1 2"},
                            {"etc/pen1_oxygen_7_1.dat", "4.0 13.1 6 31.5 1 3"},
                            {"etc/pen1_oxygen_7_2.dat", "-1.0 -100.0 0 0.0 0 3"}};
  std::vector<std::vector<std::string>> lines;
  for (const Expected& e : files) {
    ASSERT_TRUE(wait_lines(s, e.path, 3)) << e.path << s.report();
    lines.push_back(lines_of(s.station().read_file(e.path)));
  }
  for (size_t k = 0; k < lines.size(); k++) {
    ASSERT_EQ(lines[k].size(), 3u) << files[k].path << s.report();
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(line_values(lines[k][i]), files[k].values) << files[k].path << s.report();
      // One attempt writes every sensor's line at one time.
      EXPECT_EQ(line_time(lines[k][i]), line_time(lines[0][i])) << files[k].path << s.report();
      if (i > 0) {
        EXPECT_GT(line_time(lines[k][i]), line_time(lines[k][i - 1])) << s.report();
      }
    }
  }
  EXPECT_FALSE(s.station().file_exists("etc/pen1_oxygen_7_3.dat")) << s.report();
  // The board has valves for sensors 0 and 1 only: opening sensor 2's is refused, and that
  // is all the daemon has to say.
  EXPECT_EQ(s.station().stderr_text().find("data file"), std::string::npos) << s.report();
  EXPECT_EQ(s.station().stderr_text().find("Bad message length"), std::string::npos) << s.report();
}

// The name is made at the first line of the process: a new location and identifier read
// from the file later change nothing about it.
TEST(DataFileE2e, ChangedLocationDoesNotMoveTheFileUntilARestart) {
  // An early slot (the sensor answers at once), for two slots in little time.
  const std::string config =
      "sampling_interval = 15\nsensors_active = 1\ntx_slot = 2\nretransmissions = 3\n";
  SensingStation s;
  set_reading(s);
  s.station().write_config(config + "location = pen1\nstation_id = KAV7\n");
  s.set_station_id("KAV7");
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(wait_lines(s, "etc/pen1_oxygen_7_0.dat", 3)) << s.report();

  s.station().write_config(config + "location = pen2\nstation_id = KAV8\n");
  // The station has read the new file once it answers to the new identifier.
  s.set_station_id("KAV8");
  auto end = Clock::now() + e2e::kDeadline;
  std::string uptime;
  while (uptime.empty() && Clock::now() < end) {
    Reply reply = s.link().transact("KAV8", "uptime", 200, 1000);
    uptime = reply.raw;
  }
  ASSERT_FALSE(uptime.empty()) << s.report();

  ASSERT_TRUE(wait_lines(s, "etc/pen1_oxygen_7_0.dat", 6)) << s.report();
  EXPECT_FALSE(s.station().file_exists("etc/pen2_oxygen_8_0.dat")) << s.report();
  EXPECT_FALSE(s.station().file_exists("etc/pen1_oxygen_8_0.dat")) << s.report();
}

struct CannotOpenCase {
  const char* name;
  const char* config;
  const char* folder;  // a folder to make in the board root, or nullptr
};

void PrintTo(const CannotOpenCase& c, std::ostream* out) {
  *out << c.name;
}

class DataFileCannotOpen : public testing::TestWithParam<CannotOpenCase> {};

// Every attempt of the slot is reported, and the station carries on.
TEST_P(DataFileCannotOpen, EveryAttemptIsReportedAndTheStationCarriesOn) {
  const CannotOpenCase& c = GetParam();
  SensingStation s;
  if (c.folder != nullptr) {
    s.station().make_folder(c.folder);
  }
  s.station().write_config(kSlotConfig + c.config);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.station().wait_stderr(kCannotOpen, Millis{30000}, 3)) << s.report();
  EXPECT_EQ(s.ask("uptime").empty(), false) << s.report();
  EXPECT_EQ(s.station().stderr_text(), std::string(kCannotOpen) + kCannotOpen + kCannotOpen)
      << s.report();
  EXPECT_TRUE(s.station().running()) << s.report();
}

INSTANTIATE_TEST_SUITE_P(Places, DataFileCannotOpen,
                         testing::Values(
                             // Tests run as root, whom permission bits do not stop.
                             CannotOpenCase{"folder_in_its_place", "", "kav_measurements.dat"},
                             CannotOpenCase{"location_folder_missing", "location = nowhere/pen1\n",
                                            nullptr}),
                         [](const testing::TestParamInfo<CannotOpenCase>& info) {
                           return std::string(info.param.name);
                         });

// Follows a file as an uploader does, woken by every change to it, and notes every time
// the file ended anywhere but just after a line feed.
class FileFollower {
 public:
  explicit FileFollower(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FileFollower() {
    stop_ = true;
    thread_.join();
  }

  // The whole lines read so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_of(text_);
  }
  // The unfinished last lines of the views of the file that ended inside a line.
  std::vector<std::string> torn() {
    std::lock_guard<std::mutex> lock(mutex_);
    return torn_;
  }

 private:
  void run() {
    int watch = inotify_init1(IN_CLOEXEC);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (watch < 0 || fd < 0 || inotify_add_watch(watch, path_.c_str(), IN_MODIFY) < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      torn_.push_back("cannot follow " + path_);
      return;
    }
    while (!stop_) {
      // Woken at the first write that changes the file, the reader looks at once.
      pollfd changed{watch, POLLIN, 0};
      if (::poll(&changed, 1, 100) > 0) {
        char events[4096];
        [[maybe_unused]] ssize_t n = ::read(watch, events, sizeof events);
      }
      read_new(fd);
    }
    ::close(fd);
    ::close(watch);
  }

  void read_new(int fd) {
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = ::pread(fd, chunk, sizeof chunk, offset_)) > 0) {
      got.append(chunk, static_cast<size_t>(n));
      offset_ += n;
    }
    if (got.empty()) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += got;
    if (text_.back() != '\n') {
      torn_.push_back(text_.substr(text_.rfind('\n') + 1));
    }
  }

  std::string path_;
  off_t offset_ = 0;
  std::mutex mutex_;
  std::string text_;
  std::vector<std::string> torn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Every line is one write of the whole line: a reader that looks at the file as soon as it
// changes never finds it ending inside a line, over the twelve lines of a long slot. (A
// writer in pieces is caught when the reader looks between two of them: nearly always
// under qemu, whose system calls are slow, now and then on the host.)
TEST(DataFileE2e, FollowingReaderNeverSeesATornLine) {
  SensingStation s;
  set_reading(s);
  s.station().write_config(
      "sampling_interval = 15\nsensors_active = 1\ntx_slot = 2\nretransmissions = 12\n"
      "location = pen1\nstation_id = KAV7\n");
  s.set_station_id("KAV7");
  const std::string path = "etc/pen1_oxygen_7_0.dat";
  s.station().write_file(path, "");
  FileFollower follower(s.station().root() + "/" + path);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(wait_lines(s, path, 12)) << s.report();

  auto end = Clock::now() + e2e::kDeadline;
  while (follower.lines().size() < 12 && Clock::now() < end) {
    std::this_thread::sleep_for(Millis{50});
  }
  std::vector<std::string> lines = follower.lines();
  ASSERT_EQ(lines.size(), 12u) << s.report();
  for (const std::string& line : lines) {
    EXPECT_EQ(line_values(line), "7.9 14.5 2 33.0 1 0") << s.report();
  }
  std::vector<std::string> torn = follower.torn();
  EXPECT_TRUE(torn.empty()) << torn.size() << " torn views, the first \"" << torn.front() << "\""
                            << s.report();
}

}  // namespace
