// The simulation's parts that a run leans on: children that cannot outlive their starter,
// the mount table and the stale mounts of killed runs, the board root's files and names,
// the data server's listing turned into a table and a plot, and the sensor each farm word
// asks the data server about.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"
#include "tools/simulate/console_text.hpp"
#include "tools/simulate/console_words.hpp"
#include "tools/simulate/mounts.hpp"
#include "tools/simulate/process.hpp"
#include "tools/simulate/records.hpp"
#include "tools/simulate/station_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SimulateFolder : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/simulate-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  std::string dir_;
};

// Waits for pid (a child of this process) to end; its wait status, or -1 after deadline.
int wait_child(pid_t pid, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

TEST(SimulateProcess, ChildEndsWhenItsStarterIsKilled) {
  // The test adopts orphans, so it can see the grandchild end and reap it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t starter = fork();
  if (starter == 0) {
    std::string error;
    pid_t child = process_spawn({{"/bin/sleep", "300"}, "", "", SIGTERM}, &error);
    ssize_t ignored = write(report[1], &child, sizeof child);
    (void)ignored;
    pause();
    _exit(0);
  }
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  kill(starter, SIGKILL);
  ASSERT_NE(wait_child(starter, 30s), -1);
  int status = wait_child(child, 30s);
  ASSERT_NE(status, -1) << "the child outlived the process that started it";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << process_status_text(status);
  close(report[0]);
  close(report[1]);
}

TEST(SimulateProcess, ChildStartsWithDefaultSignalsWhateverTheStarterBlocks) {
  // The console ignores and blocks signals of its own; a child must still end on SIGTERM.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_action {};
  sigaction(SIGTERM, &ignore, &old_action);
  std::string error;
  pid_t child = process_spawn({{"/bin/sleep", "300"}, "", "", SIGTERM}, &error);
  sigaction(SIGTERM, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(child, 0) << error;
  int status = process_stop(child, 20000);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << process_status_text(status);
}

TEST_F(SimulateFolder, SpawnWritesTheLogInTheWorkingDirectoryAndReportsWhatCannotRun) {
  std::string error;
  pid_t child = process_spawn(
      {{"/bin/sh", "-c", "pwd; echo oops >&2"}, dir_, dir_ + "/out.log", SIGTERM}, &error);
  ASSERT_GT(child, 0) << error;
  int status = wait_child(child, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream log(dir_ + "/out.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, fs::canonical(dir_).string() + "\noops\n");

  EXPECT_EQ(process_spawn({{dir_ + "/no-such-program"}, "", "", SIGTERM}, &error), -1);
  EXPECT_NE(error.find("cannot run"), std::string::npos) << error;
}

TEST(SimulateProcess, RunCapturesOutputAndStatusAndStopsAHelperThatHangs) {
  RunResult done = process_run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 30000);
  EXPECT_FALSE(done.timed_out);
  EXPECT_TRUE(WIFEXITED(done.wait_status) && WEXITSTATUS(done.wait_status) == 3);
  EXPECT_FALSE(done.ok());
  EXPECT_EQ(done.output, "out\nerr\n");

  RunResult hung = process_run({"/bin/sleep", "300"}, 200);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_FALSE(hung.ok());
}

TEST(SimulateMounts, ParsesMountPointsAndTypes) {
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "88 30 0:45 / /tmp/marlune-sim-1/sys rw,nosuid,nodev - fuse.board-emu board-emu rw\n"
      "89 30 0:46 / /tmp/with\\040blank/sys rw master:3 shared:9 - fuse board-emu rw\n"
      "not a mount line\n";
  std::vector<MountEntry> entries = mounts_parse(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount_point, "/proc");
  EXPECT_EQ(entries[0].fs_type, "proc");
  EXPECT_EQ(entries[1].mount_point, "/tmp/marlune-sim-1/sys");
  EXPECT_EQ(entries[1].fs_type, "fuse.board-emu");
  EXPECT_EQ(entries[2].mount_point, "/tmp/with blank/sys");
  EXPECT_EQ(entries[2].fs_type, "fuse");
}

TEST_F(SimulateFolder, OnlyFuseMountsOfAbandonedRootsAreStale) {
  for (const char* root : {"/live", "/dead", "/plain", "/foreign"}) {
    fs::create_directories(dir_ + root);
  }
  int live_lock = mounts_lock_root(dir_ + "/live");
  ASSERT_GE(live_lock, 0);
  EXPECT_EQ(mounts_lock_root(dir_ + "/live"), -1) << "a second run must not share a root";
  int dead_lock = mounts_lock_root(dir_ + "/dead");
  ASSERT_GE(dead_lock, 0);
  close(dead_lock);  // the run that held it has gone
  close(mounts_lock_root(dir_ + "/plain"));
  std::vector<MountEntry> entries = {
      {dir_ + "/live/sys", "fuse.board-emu"},  // a run beside this one
      {dir_ + "/dead/sys", "fuse.board-emu"},  // a killed run
      {dir_ + "/plain/sys", "ext4"},           // not the emulator's
      {dir_ + "/foreign/sys", "fuse"},         // no lock file: not a simulation's root
      {dir_ + "/dead/other", "fuse"},          // not the sysfs mount
  };
  EXPECT_EQ(mounts_stale(entries), std::vector<std::string>{dir_ + "/dead/sys"});
  close(live_lock);
  EXPECT_EQ(mounts_stale(entries),
            (std::vector<std::string>{dir_ + "/live/sys", dir_ + "/dead/sys"}));
}

struct KeyCase {
  const char* name;
  const char* file;
  bool parsed;
  const char* location;
  int logger;
  int sensor;
};

class StationKeyFromFile : public testing::TestWithParam<KeyCase> {};

TEST_P(StationKeyFromFile, TakesTheNameApartFromItsEnd) {
  const KeyCase& c = GetParam();
  StationKey key;
  ASSERT_EQ(station_key_from_file(c.file, &key), c.parsed);
  if (c.parsed) {
    EXPECT_EQ(key.location, c.location);
    EXPECT_EQ(key.logger, c.logger);
    EXPECT_EQ(key.sensor, c.sensor);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Simulate, StationKeyFromFile,
    testing::Values(KeyCase{"Relative", "etc/pen1_oxygen_7_0.dat", true, "etc/pen1", 7, 0},
                    KeyCase{"UnderscoreInLocation", "etc/pen_a_oxygen_12_0.dat", true, "etc/pen_a",
                            12, 0},
                    KeyCase{"EmptyLogger", "/etc/site_oxygen__0.dat", true, "/etc/site", 0, 0},
                    KeyCase{"OneUnderscore", "kav_measurements.dat", false, "", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulateStationFiles, DataFileIsNamedAsTheStationNamesIt) {
  StationPlan plan;
  EXPECT_EQ(station_data_file(plan), "etc/pen1_oxygen_7_0.dat");
  plan.station_id = "KAV";
  plan.location = "fjord";
  EXPECT_EQ(station_data_file(plan), "etc/fjord_oxygen__0.dat");
  // Without a location the station writes into its working directory, the board root.
  plan.location = "";
  EXPECT_EQ(station_data_file(plan), "kav_measurements.dat");
}

TEST(SimulateStationFiles, EverySensorOfThePlanHasItsFileSensor0First) {
  StationPlan plan;
  plan.sensors = 3;
  EXPECT_EQ(station_data_files(plan),
            (std::vector<std::string>{"etc/pen1_oxygen_7_0.dat", "etc/pen1_oxygen_7_1.dat",
                                      "etc/pen1_oxygen_7_2.dat"}));
  plan.sensors = 1;
  EXPECT_EQ(station_data_files(plan), (std::vector<std::string>{"etc/pen1_oxygen_7_0.dat"}));
  // Without a location the station's one file carries sensor 0 alone.
  plan.sensors = 4;
  plan.location = "";
  EXPECT_EQ(station_data_files(plan), (std::vector<std::string>{"kav_measurements.dat"}));
}

// The console's words as they meet a simulation of two sensors whose data server is a script
// that notes its arguments and lists nothing.
class FarmWords : public SimulateFolder, public ConsoleStation {
 protected:
  void SetUp() override {
    SimulateFolder::SetUp();
    std::ofstream(dir_ + "/data-server") << "#!/bin/sh\necho \"$*\" >>\"" << dir_ << "/calls\"\n";
    fs::permissions(dir_ + "/data-server", fs::perms::owner_all);
    key_.location = "etc/pen1";
    key_.logger = 7;
  }
  // The data server's calls, without the database option every call carries.
  std::string calls() {
    std::string text = station_read_file(dir_ + "/calls");
    std::string noise = "--database " + dir_ + "/data-server.db ";
    for (size_t at; (at = text.find(noise)) != std::string::npos;) {
      text.erase(at, noise.size());
    }
    return text;
  }

  void print(const std::string& text) override {
    printed_ += text + "\n";
  }
  const std::string& root() const override {
    return dir_;
  }
  std::string program(const std::string& name) const override {
    return dir_ + "/" + name;
  }
  const StationPlan& plan() const override {
    return plan_;
  }
  const StationKey& key() const override {
    return key_;
  }
  bool panel_decoded() const override {
    return false;
  }
  std::string plain_reason() const override {
    return "";
  }
  bool shuttle_started() const override {
    return true;
  }
  std::string status() const override {
    return "";
  }
  std::string session_help() const override {
    return "";
  }
  std::string log_tail(const std::string&, size_t) const override {
    return "";
  }

  StationPlan plan_;  // two sensors
  StationKey key_;
  std::string printed_;
};

TEST_F(FarmWords, EachWordAsksForTheSensorItNamesAndRefusesOneTheStationDoesNotRead) {
  struct Case {
    const char* line;
    bool done;
    const char* call;  // "" when the data server must not be asked
  };
  const Case cases[] = {
      {"!thresholds 6.5 8.5", true, "thresholds etc/pen1 7 0 5.00 10.00 6.50 8.50\n"},
      {"!thresholds 1 6.5 8.5", true, "thresholds etc/pen1 7 1 5.00 10.00 6.50 8.50\n"},
      {"!thresholds 1 6.5 8.5 4 12", true, "thresholds etc/pen1 7 1 4.00 12.00 6.50 8.50\n"},
      {"!thresholds 6.5 8.5 4 12", true, "thresholds etc/pen1 7 0 4.00 12.00 6.50 8.50\n"},
      {"!thresholds 2 6.5 8.5", false, ""},
      // Two numbers are always the thresholds of sensor 0.
      {"!thresholds 1 6.5", true, "thresholds etc/pen1 7 0 1.00 10.00 1.00 6.50\n"},
      {"!thresholds 1 6.5 8.5 4 12 1", false, ""},
      {"!thresholds 6.5", false, ""},
      {"!thresholds 1 6.5 x", false, ""},
      {"!records", true, "list oxygen --location etc/pen1 --logger 7 --sensor 0\n"},
      {"!records 1", true, "list oxygen --location etc/pen1 --logger 7 --sensor 1\n"},
      {"!records 1 5", true, "list oxygen --location etc/pen1 --logger 7 --sensor 1\n"},
      {"!records 5", false, ""},
      {"!records 1 0", false, ""},
      // No records listed: there is nothing to plot, after the listing of the sensor named.
      {"!plot", false, "list oxygen --location etc/pen1 --logger 7 --sensor 0\n"},
      {"!plot 1", false, "list oxygen --location etc/pen1 --logger 7 --sensor 1\n"},
      {"!plot 1 pen1.png", false, "list oxygen --location etc/pen1 --logger 7 --sensor 1\n"},
      {"!plot 3", false, ""},
      {"!plot 1 a.png b.png", false, ""},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ + "/calls");
    printed_.clear();
    LineOutcome outcome;
    ASSERT_TRUE(console_words_run(*this, console_text_words(c.line), &outcome)) << c.line;
    EXPECT_EQ(!outcome.failed, c.done) << c.line << "\n" << printed_;
    EXPECT_EQ(calls(), c.call) << c.line << "\n" << printed_;
  }
}

TEST_F(SimulateFolder, ConfigurationHoldsEverySettingShuttleWritesBack) {
  // shuttle writes back every field it read; a key missing here would come back as 0. The
  // station's reader must find the plan's values in the file the station's writer made.
  StationPlan plan;
  ASSERT_TRUE(fs::create_directory(dir_ + "/root"));
  std::string error;
  ASSERT_TRUE(station_make_root(dir_ + "/root", plan, &error)) << error;
  StationConfig config{};
  ASSERT_EQ(config_file_read((dir_ + "/root/etc/marlune.cfg").c_str(), &config), 1);
  EXPECT_EQ(config.sampling_interval, 15);
  EXPECT_EQ(config.sensors_active, 2);
  EXPECT_EQ(config.tx_slot, 5);
  EXPECT_EQ(config.log_interval, 15);
  EXPECT_STREQ(config.station_id, "KAV7");
  EXPECT_EQ(config.injection_period, 100);
  EXPECT_EQ(config.lcd_contrast, 51);
  EXPECT_FLOAT_EQ(config.salinity, 33.0f);
  EXPECT_FLOAT_EQ(config.fixed_temperature, 10.0f);
  EXPECT_EQ(config.retransmissions, 1);
  for (const SensorSettings& sensor : config.sensor) {
    EXPECT_FLOAT_EQ(sensor.oxygen_low, 7.0f);
    EXPECT_FLOAT_EQ(sensor.oxygen_high, 8.0f);
  }
  EXPECT_STREQ(config.location, "pen1");
  EXPECT_EQ(config.smart_sensor_retries, 3);

  for (const char* file : {"tmp/valve0", "tmp/valve1", "etc/marlune/serial_ports.cfg",
                           "etc/marlune/internal_eeprom.img"}) {
    EXPECT_TRUE(fs::exists(dir_ + "/root/" + file)) << file;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/var/log"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/root/logs"));
  // The comment sits at address 108 of the EEPROM image, NUL-terminated.
  std::ifstream eeprom(dir_ + "/root/etc/marlune/internal_eeprom.img", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(eeprom)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 109u);
  EXPECT_EQ(image.substr(108), std::string("Simulated station (scripts/simulate)") + '\0');
}

TEST_F(SimulateFolder, FreshRootsAreSeparateFolders) {
  std::string error;
  std::string first = station_fresh_root(dir_, &error);
  std::string second = station_fresh_root(dir_, &error);
  ASSERT_FALSE(first.empty()) << error;
  ASSERT_FALSE(second.empty()) << error;
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).filename().string().rfind("marlune-sim-", 0), 0u);
}

const char kListing[] =
    "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
    "etc/pen1,7,0,1700000000,0.0,0.0,0.0,0.0,0,1700000001\n"
    "etc/pen1,7,0,1700000015,7.4,14.5,2.0,33.0,1,1700000016\n"
    "\"pen,quoted\",7,0,1700000030,,14.6,2,33.1,1,1700000031\n"
    "etc/pen1,7,0,1700000045,-1.0,-100.0,0,33.0,0,1700000046\n"
    "etc/pen1,7,0,1700000060,7.2,14.4,2,33.0,1,1700000061\n"
    "broken,line\n";

TEST(SimulateRecords, ReadsTheListingAndSkipsBrokenLines) {
  int skipped = 0;
  std::vector<OxygenRow> rows = records_parse(kListing, &skipped);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(skipped, 1);
  EXPECT_EQ(rows[1].time, 1700000015);
  EXPECT_DOUBLE_EQ(*rows[1].oxygen, 7.4);
  EXPECT_DOUBLE_EQ(*rows[1].temperature, 14.5);
  EXPECT_EQ(rows[1].status, 1);
  EXPECT_FALSE(rows[2].oxygen.has_value());  // the quoted location's comma is no separator
  EXPECT_DOUBLE_EQ(*rows[2].temperature, 14.6);
  EXPECT_EQ(rows[3].status, 0);
}

TEST(SimulateRecords, TableShowsTheLastRowsInUtc) {
  std::string table = records_table(records_parse(kListing), 2);
  EXPECT_EQ(table,
            "time (UTC)           oxygen  temperature  depth  salinity  reading\n"
            "2023-11-14 22:14:05    -1.0       -100.0      0      33.0  failed\n"
            "2023-11-14 22:14:20     7.2         14.4      2      33.0  good\n");
}

TEST(SimulateRecords, PlotDataKeepsGoodReadingsOnly) {
  EXPECT_EQ(plot_data(records_parse(kListing)),
            "1700000015 7.40 14.50\n"
            "1700000060 7.20 14.40\n");
}

TEST_F(SimulateFolder, GnuplotDrawsTheScriptIntoAPng) {
  if (!fs::exists("/usr/bin/gnuplot")) {
    GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
  }
  std::string data = dir_ + "/plot data.txt";
  std::string png = dir_ + "/it's a plot.png";  // a quote and blanks in the paths
  std::ofstream(data) << plot_data(records_parse(kListing));
  std::ofstream(dir_ + "/plot.gp") << plot_script(data, png, "Station KAV7's records");
  RunResult result = process_run({"/usr/bin/gnuplot", dir_ + "/plot.gp"}, 60000);
  ASSERT_TRUE(result.ok()) << result.output;
  std::ifstream picture(png, std::ios::binary);
  char head[24] = {};
  picture.read(head, sizeof head);
  ASSERT_EQ(std::string(head + 1, 3), "PNG");
  // IHDR: width and height, big-endian, at offsets 16 and 20.
  auto word = [&](int at) {
    return (static_cast<unsigned char>(head[at]) << 24) |
           (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) |
           static_cast<unsigned char>(head[at + 3]);
  };
  EXPECT_EQ(word(16), 1000u);
  EXPECT_EQ(word(20), 480u);
}

}  // namespace
