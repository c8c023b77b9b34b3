// The simulation's parts that a run leans on: children that cannot outlive their starter,
// the mount table and the stale mounts of killed runs, the board root's files and names,
// the data server's listing turned into a table and a plot, the sensor each farm word
// asks the data server about, and what the console makes of the station's framed replies,
// the panel's text and a fault name being typed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"
#include "tools/board_emu/panel_render.hpp"
#include "tools/sensor_sim/sensor_reply.hpp"
#include "tools/simulate/console_panel.hpp"
#include "tools/simulate/console_reply.hpp"
#include "tools/simulate/console_text.hpp"
#include "tools/simulate/console_words.hpp"
#include "tools/simulate/mounts.hpp"
#include "tools/simulate/process.hpp"
#include "tools/simulate/records.hpp"
#include "tools/simulate/station_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a new folder of its own, so logs, locks and roots of tests running side by side
// cannot meet. TearDown deletes it with all it holds, also after a failed assertion in the test's
// body.
class SimulateFolder : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a
    // writable array and not a pointer to a literal.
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
  // The steady clock keeps the deadline true when the system's wall clock is set while a test
  // waits.
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs, and only the child's own pid
    // counts as its end. The call also reaps the child, so a second wait for the same pid would
    // find nothing and run into the deadline.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Three processes take part: the test, a forked starter, and the sleep that the starter spawns.
// The starter dies by SIGKILL, which it can neither catch nor clean up after, so the sleep can end
// early only through what process_spawn arranged beforehand. The last field of the spawn request,
// SIGTERM, is the signal the orphan must be seen to die of.
TEST(SimulateProcess, ChildEndsWhenItsStarterIsKilled) {
  // The test adopts orphans, so it can see the grandchild end and reap it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // The grandchild's pid is known only to the starter, so it comes back through a pipe. The few
  // bytes of a pid are written in one piece and can be read in one piece.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t starter = fork();
  if (starter == 0) {
    std::string error;
    pid_t child = process_spawn({{"/bin/sleep", "300"}, "", "", SIGTERM}, &error);
    ssize_t ignored = write(report[1], &child, sizeof child);
    (void)ignored;
    // The starter has to stay alive until the test kills it. Were it to return from here, the
    // forked copy would go on running the test program as a second instance; _exit also leaves
    // without running the parent's exit handlers.
    pause();
    _exit(0);
  }
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  // A failed spawn in the starter arrives as -1. The check has to come before any use of the pid,
  // since waitpid takes -1 to mean any child.
  ASSERT_GT(child, 0);
  kill(starter, SIGKILL);
  // The starter is reaped first, which proves that it has ended. Only then is the sleep an orphan
  // handed to this process, and waitpid can see it.
  ASSERT_NE(wait_child(starter, 30s), -1);
  int status = wait_child(child, 30s);
  ASSERT_NE(status, -1) << "the child outlived the process that started it";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << process_status_text(status);
  close(report[0]);
  close(report[1]);
}

// A blocked signal mask and an ignored signal both survive fork and exec. Unless process_spawn
// resets the two in the child, the sleep would inherit a SIGTERM that does nothing, and a polite
// stop would have no effect on it.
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
  // The test's own signal state is put back before the first assertion, because a failing ASSERT
  // leaves the function at once and would leave SIGTERM ignored and blocked for the tests that
  // follow.
  sigaction(SIGTERM, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_GT(child, 0) << error;
  int status = process_stop(child, 20000);
  // Ending by SIGTERM, and not by a harder signal, shows that the child really received the first
  // request to stop.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << process_status_text(status);
}

// The shell writes one line to each of its output streams, so the log proves three things at once:
// the working directory was changed, standard output went to the file, and standard error went to
// the same file behind it.
TEST_F(SimulateFolder, SpawnWritesTheLogInTheWorkingDirectoryAndReportsWhatCannotRun) {
  std::string error;
  pid_t child = process_spawn(
      {{"/bin/sh", "-c", "pwd; echo oops >&2"}, dir_, dir_ + "/out.log", SIGTERM}, &error);
  ASSERT_GT(child, 0) << error;
  int status = wait_child(child, 30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream log(dir_ + "/out.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // pwd prints the folder with symbolic links resolved, so the expected path goes through
  // canonical too; otherwise the test would fail on a system where /tmp is a link.
  EXPECT_EQ(text, fs::canonical(dir_).string() + "\noops\n");

  // A program that cannot be executed must be reported by the spawn call itself, as -1 with a
  // text, and not later as the exit status of a child that never became the program.
  EXPECT_EQ(process_spawn({{dir_ + "/no-such-program"}, "", "", SIGTERM}, &error), -1);
  EXPECT_NE(error.find("cannot run"), std::string::npos) << error;
}

// ok() has to be false in two different ways: for a helper that ended by itself with status 3, and
// for one stopped at its time limit. timed_out tells them apart. The limits are in milliseconds:
// 200 against a sleep of 300 seconds leaves no doubt which comes first.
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

// The lines have the form of /proc/self/mountinfo. Between the mount options and the lone "-"
// stand a varying number of optional fields: one in the first line, none in the second, two in the
// third. The type must therefore be found from the separator and not by a fixed column. A blank in
// a path is written as \040 and has to come back as a blank.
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

// A mount counts as stale when its root has a lock file that nobody holds, its type is a FUSE one
// and its mount point is the root's sys folder. The entries below each break one of these
// conditions, except the dead run's, so a check that is dropped shows up as an extra path in the
// result.
TEST_F(SimulateFolder, OnlyFuseMountsOfAbandonedRootsAreStale) {
  for (const char* root : {"/live", "/dead", "/plain", "/foreign"}) {
    fs::create_directories(dir_ + root);
  }
  int live_lock = mounts_lock_root(dir_ + "/live");
  ASSERT_GE(live_lock, 0);
  // The second attempt comes from the same process and must be refused all the same, so the lock
  // has to belong to the open descriptor and not to the process.
  EXPECT_EQ(mounts_lock_root(dir_ + "/live"), -1) << "a second run must not share a root";
  int dead_lock = mounts_lock_root(dir_ + "/dead");
  ASSERT_GE(dead_lock, 0);
  close(dead_lock);  // the run that held it has gone
  // The plain root gets a lock file and loses its holder just as the dead one did, so the file
  // system type alone keeps it out of the result.
  close(mounts_lock_root(dir_ + "/plain"));
  std::vector<MountEntry> entries = {
      {dir_ + "/live/sys", "fuse.board-emu"},  // a run beside this one
      {dir_ + "/dead/sys", "fuse.board-emu"},  // a killed run
      {dir_ + "/plain/sys", "ext4"},           // not the emulator's
      {dir_ + "/foreign/sys", "fuse"},         // no lock file: not a simulation's root
      {dir_ + "/dead/other", "fuse"},          // not the sysfs mount
  };
  EXPECT_EQ(mounts_stale(entries), std::vector<std::string>{dir_ + "/dead/sys"});
  // Closing the descriptor is all it takes to give up a root, which is why a killed run needs no
  // cleanup to be recognised. The same entries now yield the live root as well, in the order of
  // the mount table.
  close(live_lock);
  EXPECT_EQ(mounts_stale(entries),
            (std::vector<std::string>{dir_ + "/live/sys", dir_ + "/dead/sys"}));
}

// One file name and what it must be taken apart into. When parsed is false the last three fields
// are not looked at.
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

// The plan's default gives logger 7, and a station id without digits, KAV, leaves the place of the
// logger empty. That yields the double underscore which station_key_from_file reads back as 0, so
// the two functions must stay in step.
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

// The order matters as well as the names: the vectors are compared element by element, with sensor
// 0 at the front. With the location emptied, a plan of four sensors still gives one file.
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
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before it is made executable and run. It appends each call's arguments as one line and
    // prints nothing, which the console takes as a listing without records.
    std::ofstream(dir_ + "/data-server") << "#!/bin/sh\necho \"$*\" >>\"" << dir_ << "/calls\"\n";
    fs::permissions(dir_ + "/data-server", fs::perms::owner_all);
    // The key names location and logger but no sensor, so a sensor number in a recorded call stems
    // from the word being tested and its default.
    key_.location = "etc/pen1";
    key_.logger = 7;
  }
  // The data server's calls, without the database option every call carries.
  std::string calls() {
    std::string text = station_read_file(dir_ + "/calls");
    // The text to remove ends in a blank, so what is left of each line starts right at the data
    // server's command. Every erase shortens the text, so the loop ends. When the data server was
    // not called there is no calls file, and the empty text read for it is what the refused cases
    // compare with.
    std::string noise = "--database " + dir_ + "/data-server.db ";
    for (size_t at; (at = text.find(noise)) != std::string::npos;) {
      text.erase(at, noise.size());
    }
    return text;
  }

  // Printed text is collected only to explain a failure; the test shows it in its messages and
  // does not check it.
  void print(const std::string& text) override {
    printed_ += text + "\n";
  }
  const std::string& root() const override {
    return dir_;
  }
  // Any program the console asks for resolves into the test's folder, so it starts the script
  // written by SetUp and cannot reach an installed data server.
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
  // Width 0 means that no width is known: console_text_wrapped and console_panel_fit both leave
  // their text as it is for it.
  int columns() const override {
    return 0;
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
  // How many numbers follow !thresholds decides what they mean: two or four are limits for sensor
  // 0, three or five start with the sensor, and one or six are refused. The call passes the outer
  // pair first, then the two thresholds. The outer pair is 5.00 and 10.00 unless given, and its
  // lower end gives way to a lower threshold: "1 6.5" sends 1.00 10.00 1.00 6.50. In !records the
  // second number limits the rows shown; it does not appear in the call, and 0 is refused.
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
    // The script appends, so the file of the case before has to go; otherwise a refused word would
    // seem to have asked the data server.
    fs::remove(dir_ + "/calls");
    printed_.clear();
    LineOutcome outcome;
    // A true result says only that the console knows the word. Refusal and failure are reported in
    // the outcome, so a line with a bad sensor still has to return true here.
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
  // Starting from zeros makes a key that the reader does not find visible: it would stay 0 and
  // miss the value expected below, instead of holding whatever was in memory.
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
  // The limits are checked in all slots of the array and not just in the two active ones, because
  // shuttle writes back the whole set.
  for (const SensorSettings& sensor : config.sensor) {
    EXPECT_FLOAT_EQ(sensor.oxygen_low, 7.0f);
    EXPECT_FLOAT_EQ(sensor.oxygen_high, 8.0f);
  }
  // The configuration holds the bare location, while the data file's name carries the etc/ folder
  // in front: pen1 here, etc/pen1_oxygen_7_0.dat there.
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
  // The size is asserted first because substr throws when its start lies beyond the end. As substr
  // runs to the end of the image, the comparison also demands that nothing follows the NUL: 108
  // bytes, 36 characters and the NUL make 145.
  ASSERT_GT(image.size(), 109u);
  EXPECT_EQ(image.substr(108), std::string("Simulated station (scripts/simulate)") + '\0');
}

// Two calls with the same parent must not give the same folder, or two runs would share a root.
// rfind with position 0 looks for the prefix at the very start of the name only.
TEST_F(SimulateFolder, FreshRootsAreSeparateFolders) {
  std::string error;
  std::string first = station_fresh_root(dir_, &error);
  std::string second = station_fresh_root(dir_, &error);
  ASSERT_FALSE(first.empty()) << error;
  ASSERT_FALSE(second.empty()) << error;
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).filename().string().rfind("marlune-sim-", 0), 0u);
}

// Five whole records 15 seconds apart and one broken line. Only the second and the fifth are
// usable readings: the first and fourth have status 0, and the third has status 1 but an empty
// oxygen field. The tests below rely on this mix, so a change here moves their expected rows,
// tables and curves.
const char kListing[] =
    "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
    "etc/pen1,7,0,1700000000,0.0,0.0,0.0,0.0,0,1700000001\n"
    "etc/pen1,7,0,1700000015,7.4,14.5,2.0,33.0,1,1700000016\n"
    "\"pen,quoted\",7,0,1700000030,,14.6,2,33.1,1,1700000031\n"
    "etc/pen1,7,0,1700000045,-1.0,-100.0,0,33.0,0,1700000046\n"
    "etc/pen1,7,0,1700000060,7.2,14.4,2,33.0,1,1700000061\n"
    "broken,line\n";

// The heading is neither a row nor a skipped line, so six lines below it give five rows and one
// skip. A record with an empty value is kept, with that value absent, because the line as such is
// whole.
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

// The limit of 2 takes rows from the end and keeps them in order of time. Failed readings stay in
// the table with their raw values and are marked as failed, whereas the plot leaves them out. The
// second 1700000045 is 22:14:05 UTC.
TEST(SimulateRecords, TableShowsTheLastRowsInUtc) {
  std::string table = records_table(records_parse(kListing), 2);
  EXPECT_EQ(table,
            "time (UTC)           oxygen  temperature  depth  salinity  reading\n"
            "2023-11-14 22:14:05    -1.0       -100.0      0      33.0  failed\n"
            "2023-11-14 22:14:20     7.2         14.4      2      33.0  good\n");
}

// Runs the body with the process's time zone set to zone (a POSIX TZ text), then puts the
// one it had back.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    const char* before = std::getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so whether it existed
    // is remembered beside its value.
    had_ = before != nullptr;
    // The value is copied before setenv runs, since the pointer from getenv may no longer be valid
    // once the variable is changed.
    before_ = had_ ? before : "";
    setenv("TZ", zone, 1);
    // localtime_r need not look at TZ again by itself, so each change of the variable is followed
    // by tzset.
    tzset();
  }
  ~TimeZone() {
    if (had_) {
      setenv("TZ", before_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string before_;
};

// In POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC. Summer time runs from
// the last Sunday of March to the last Sunday of October, ending at 3 o'clock local time. Spelled
// out like this, the rule does not depend on a time zone database being installed.
constexpr const char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// A blank line in the data makes gnuplot lift the pen. It must appear when a failed reading lies
// between two good ones, or when more time passes than a late record explains: at an interval of
// 15 s, 22 s still joins and 45 s breaks. It must not appear before the first good reading. The
// zone is set to Central Europe although the first view asks for UTC, so a conversion that ignores
// local_time would show as 3600 s too many.
TEST(SimulateRecords, PlotDataKeepsGoodReadingsAndBreaksTheCurveAtGaps) {
  TimeZone zone(kCentralEurope);
  PlotView utc;
  utc.local_time = false;
  // The listing's empty oxygen and its failed reading lie between its two good ones.
  EXPECT_EQ(plot_data(records_parse(kListing), 15, utc),
            "1700000015 7.40 14.50\n"
            "\n"
            "1700000060 7.20 14.40\n");
  // Values are fixed so that the cases differ in time and status alone.
  auto row = [](int64_t time, int status) {
    OxygenRow r;
    r.time = time;
    r.oxygen = 7.0;
    r.temperature = 14.0;
    r.status = status;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<OxygenRow> rows;
    bool local;
    const char* data;
  };
  const Case cases[] = {
      {"a record every interval",
       {row(1700000000, 1), row(1700000015, 1), row(1700000030, 1)},
       false,
       "1700000000 7.00 14.00\n1700000015 7.00 14.00\n1700000030 7.00 14.00\n"},
      {"one late record still joins",
       {row(1700000000, 1), row(1700000022, 1)},
       false,
       "1700000000 7.00 14.00\n1700000022 7.00 14.00\n"},
      {"45 s without a record",
       {row(1700000000, 1), row(1700000045, 1), row(1700000060, 1)},
       false,
       "1700000000 7.00 14.00\n\n1700000045 7.00 14.00\n1700000060 7.00 14.00\n"},
      {"a failed reading on time",
       {row(1700000000, 1), row(1700000015, 0), row(1700000030, 1)},
       false,
       "1700000000 7.00 14.00\n\n1700000030 7.00 14.00\n"},
      {"failures first draw no break",
       {row(1700000000, 0), row(1700000015, 1), row(1700000030, 1)},
       false,
       "1700000015 7.00 14.00\n1700000030 7.00 14.00\n"},
      // Central European time is an hour ahead of UTC in November.
      {"local time, the default",
       {row(1700000000, 1), row(1700000015, 1)},
       true,
       "1700003600 7.00 14.00\n1700003615 7.00 14.00\n"},
  };
  for (const Case& c : cases) {
    PlotView view;
    view.local_time = c.local;
    EXPECT_EQ(plot_data(c.rows, 15, view), c.data) << c.what;
    // The number of points counts good readings only, neither the failed ones nor the blank lines
    // between curves.
    EXPECT_EQ(plot_points(c.rows),
              static_cast<size_t>(std::count_if(c.rows.begin(), c.rows.end(),
                                                [](const OxygenRow& r) { return r.status == 1; })))
        << c.what;
  }
}

// The tic labels a script's time axis writes between first and last (seconds of its clock):
// its tics start and step, formatted with its label format.
std::vector<std::string> tic_labels(const std::string& script, int64_t first, int64_t last) {
  std::smatch tics;
  std::smatch format;
  std::vector<std::string> labels;
  // A script without tics or without a label format gives no labels at all, which the caller's
  // lower bound of two then reports together with the script.
  if (!std::regex_search(script, tics, std::regex("set xtics '([0-9]+)', ([0-9]+)\n")) ||
      !std::regex_search(script, format, std::regex("set format x '([^']*)'\n"))) {
    return labels;
  }
  int64_t step = std::stoll(tics[2].str());
  for (int64_t at = std::stoll(tics[1].str()); at <= last; at += step) {
    // The first tic may be rounded to a time before the axis begins; such a tic is not drawn and
    // must not count.
    if (at < first) {
      continue;
    }
    time_t t = static_cast<time_t>(at);
    tm shown{};
    // The script's seconds are already shifted to the clock it shows, so they are broken down
    // without any further zone; localtime_r would shift them a second time.
    gmtime_r(&t, &shown);
    char text[64];
    std::strftime(text, sizeof text, format[1].str().c_str(), &shown);
    labels.push_back(text);
  }
  return labels;
}

// A label format too coarse for its step repeats itself: with tics every 30 s and minutes alone,
// 22:14:00 and 22:14:30 would both read 22:14. The spans run through the ranges where step and
// format have to change together, 3599 s lying just under an hour. Two to nine labels keep the
// axis readable without crowding it.
TEST(SimulateRecords, TimeLabelsSuitTheRangeAndNeverRepeat) {
  TimeZone zone("UTC0");
  PlotView utc;
  utc.local_time = false;
  // From two minutes (16:31, 16:31, 16:32 ... with minutes alone) to a month of records.
  const int64_t start = 1700000000;
  for (int64_t span :
       {30LL, 150LL, 600LL, 3599LL, 3 * 3600LL, 86400LL, 3 * 86400LL, 30 * 86400LL}) {
    std::string script = plot_script("d.txt", "p.png", "t", utc, start, start + span);
    std::vector<std::string> labels = tic_labels(script, start, start + span);
    EXPECT_GE(labels.size(), 2u) << span << " s\n" << script;
    EXPECT_LE(labels.size(), 9u) << span << " s\n" << script;
    // A set drops repeated labels, so its size equals the list's only when all of them differ.
    std::set<std::string> distinct(labels.begin(), labels.end());
    EXPECT_EQ(distinct.size(), labels.size()) << span << " s: " << testing::PrintToString(labels);
  }
}

TEST(SimulateRecords, PlotNamesItsClockAndDrawsTheThresholds) {
  TimeZone zone(kCentralEurope);
  PlotView view;  // local time by default
  view.thresholds = true;
  view.open_at = 7;
  view.close_above = 8.5;
  std::string local = plot_script("d.txt", "p.png", "t", view, 1700000000, 1700000150);
  EXPECT_NE(local.find("set xlabel 'time (CET)'"), std::string::npos) << local;
  // The axis runs in the clock the data is written in: an hour ahead of UTC.
  EXPECT_NE(local.find("set xrange ['1700003600' : '1700003750']"), std::string::npos) << local;
  EXPECT_NE(local.find("7.00 axes x1y1 with lines"), std::string::npos) << local;
  EXPECT_NE(local.find("'valve opens at or below 7.00'"), std::string::npos) << local;
  EXPECT_NE(local.find("8.50 axes x1y1 with lines"), std::string::npos) << local;
  EXPECT_NE(local.find("'valve closes above 8.50'"), std::string::npos) << local;
  // The oxygen axis holds the thresholds even when every reading lies between them.
  EXPECT_NE(local.find("set yrange [O_low"), std::string::npos) << local;

  // Thresholds are off in a fresh view, so the script must not mention the valve. The process's
  // zone is still Central Europe here, and the label must say UTC nevertheless.
  PlotView utc;
  utc.local_time = false;
  std::string plain = plot_script("d.txt", "p.png", "t", utc, 1700000000, 1700000150);
  EXPECT_NE(plain.find("set xlabel 'time (UTC)'"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("valve opens"), std::string::npos) << plain;
}

TEST_F(SimulateFolder, GnuplotDrawsTheScriptIntoAPng) {
  if (!fs::exists("/usr/bin/gnuplot")) {
    GTEST_SKIP() << "gnuplot is not installed (Debian package gnuplot-nox)";
  }
  std::string data = dir_ + "/plot data.txt";
  // The title below has an apostrophe as well. Paths and title go into the script as quoted
  // strings, and an apostrophe that is not escaped would end the string early and break the
  // script.
  std::string png = dir_ + "/it's a plot.png";  // a quote and blanks in the paths
  PlotView view;
  view.thresholds = true;
  view.open_at = 7;
  view.close_above = 8;
  // Both files are written through temporary streams that close at the end of their statements, so
  // gnuplot finds them complete when it starts.
  std::ofstream(data) << plot_data(records_parse(kListing), 15, view);
  std::ofstream(dir_ + "/plot.gp")
      << plot_script(data, png, "Station KAV7's records", view, 1700000015, 1700000060);
  RunResult result = process_run({"/usr/bin/gnuplot", dir_ + "/plot.gp"}, 60000);
  ASSERT_TRUE(result.ok()) << result.output;
  // gnuplot warns, and still draws, about what it cannot use in a script.
  EXPECT_EQ(result.output.find("warning"), std::string::npos) << result.output;
  std::ifstream picture(png, std::ios::binary);
  // A PNG begins with 8 bytes of signature, then the length and name of the IHDR chunk with 4
  // bytes each, then width and height: 24 bytes reach just to the end of the height. The zeros
  // make a missing or short picture fail the checks instead of comparing leftover memory.
  char head[24] = {};
  picture.read(head, sizeof head);
  ASSERT_EQ(std::string(head + 1, 3), "PNG");
  // IHDR: width and height, big-endian, at offsets 16 and 20.
  auto word = [&](int at) {
    // Without the casts a byte above 0x7F could be negative where char is signed and would spoil
    // the bytes above it: the width 1000 is 0x03E8, whose low byte is such a one.
    return (static_cast<unsigned char>(head[at]) << 24) |
           (static_cast<unsigned char>(head[at + 1]) << 16) |
           (static_cast<unsigned char>(head[at + 2]) << 8) |
           static_cast<unsigned char>(head[at + 3]);
  };
  EXPECT_EQ(word(16), 1000u);
  EXPECT_EQ(word(20), 480u);
}

TEST(SimulateConsole, FramedRepliesAreExplainedAndTheEmptyMeasurementIsNoReading) {
  TimeZone zone("UTC0");
  struct Case {
    const char* text;  // the framed reply's text, between identifier and CRC
    const char* explained;
  };
  // Numbers after the word come in groups: DATA has a time and then oxygen and temperature for
  // each sensor, MINMAX a low and a high limit for each, ISTATE a time and one state for each,
  // where 3 is low with the valve open, 2 high, 1 off and 0 undecided. A group that is not
  // complete, as in "DATA 1700000000 7.9", makes the whole text unexplained and gives "". A time
  // of 0 stands for no measurement yet.
  const Case cases[] = {
      // Before the first measurement the station's table is all zeros: no reading of 0 mg/l.
      {"DATA 0 0.0 0.0 0.0 0.0",
       "no measurement yet (the station reads its sensors at second 0 of its interval)"},
      {"DATA 1700000000 7.9 14.8", "measured 2023-11-14 22:13:20 UTC: sensor 0 7.9 mg/l, 14.8 °C"},
      {"DATA 1798216261 7.4 14.5 7.5 14.6",
       "measured 2026-12-25 16:31:01 UTC: sensor 0 7.4 mg/l, 14.5 °C; sensor 1 7.5 mg/l, 14.6 °C"},
      {"ISTATE 0 0", "injection, no measurement yet: sensor 0 no decision yet"},
      {"ISTATE 1700000000 3 2 1 0",
       "injection, measured 2023-11-14 22:13:20 UTC: sensor 0 at or below its low limit, valve "
       "open; sensor 1 above its high limit, valve closed; sensor 2 injection off, valve closed; "
       "sensor 3 no decision yet"},
      {"MINMAX 7.0 8.0 5.5 9.5",
       "limits in mg/l (% saturation under usesat 1): sensor 0 valve opens at or below 7.0, "
       "closes above 8.0; sensor 1 valve opens at or below 5.5, closes above 9.5"},
      {"minimum 7.0 5.5",
       "low limits, the valve opens at or below them in mg/l (% saturation under usesat 1): "
       "sensor 0 7.0, sensor 1 5.5"},
      {"maximum 8.0",
       "high limits, the valve closes above them in mg/l (% saturation under usesat 1): sensor "
       "0 8.0"},
      {"fixedtemp 15.5", "fixed temperature 15.5 °C (kept; the measurement does not use it)"},
      {"salinity 35.0", "salinity 35.0 PSU (used for the saturation and calibration)"},
      {"zone -3", "the station's time zone: UTC-3 (for its panel's clock; its records keep UTC)"},
      {"zone 0", "the station's time zone: UTC+0 (for its panel's clock; its records keep UTC)"},
      // Texts whose fields do not fit their word are left to the raw line.
      {"DATA 1700000000 7.9", ""},
      {"DATA", ""},
      {"MINMAX 7.0", ""},
      {"ISTATE 1700000000 x", ""},
      {"zone 1.5", ""},
      {"salinity 35.0 1", ""},
      {"abc", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_reply_explained(c.text), c.explained) << c.text;
  }
}

// The offset follows the moment shown and not today's date: the November time is one hour ahead of
// UTC and the July time two, each with its own zone name.
TEST(SimulateConsole, MeasurementTimeIsShownInTheLocalZone) {
  TimeZone zone(kCentralEurope);
  EXPECT_EQ(console_reply_local_time(1700000000), "2023-11-14 23:13:20 CET");
  EXPECT_EQ(console_reply_local_time(1690000000), "2023-07-22 06:26:40 CEST");
  EXPECT_EQ(console_reply_explained("DATA 1700000000 7.9 14.8"),
            "measured 2023-11-14 23:13:20 CET: sensor 0 7.9 mg/l, 14.8 °C");
}

TEST(SimulateConsole, LongLinesBreakAtBlanksWithinTheWidth) {
  struct Case {
    const char* text;
    size_t width;
    const char* wrapped;
  };
  // The first text is 14 characters long: it fits in 14, and at 13 its last word moves to a new
  // line behind the indent of 6. At width 9 the line "      ccc" fills the width exactly. Width 0
  // turns wrapping off. The degree sign takes two bytes, so counting bytes would make "= 14.5 °C"
  // 10 wide and break it too early.
  const Case cases[] = {
      {"    = a bb ccc", 0, "    = a bb ccc\n"},
      {"    = a bb ccc", 14, "    = a bb ccc\n"},
      {"    = a bb ccc", 13, "    = a bb\n      ccc\n"},
      {"    = a bb ccc", 9, "    = a\n      bb\n      ccc\n"},
      // A word longer than the width stands alone; characters count once, not per byte.
      {"= 14.5 °C overlongword", 9, "= 14.5 °C\n      overlongword\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_text_wrapped(c.text, c.width, 6), c.wrapped) << c.text << " / " << c.width;
  }
}

TEST(SimulateConsole, TabAfterAFaultsSensorOffersFaultNamesOnly) {
  // The command and its sensor are already typed, and the third word is the one being completed.
  std::vector<std::string> offered = console_words_completions({"!fail", "0"}, 2, 2);
  ASSERT_FALSE(offered.empty());
  for (const std::string& name : offered) {
    // Each offered name goes through the parser that will read it later, so a fault added to the
    // completion but unknown to fault_parse fails here. The list of five names below checks the
    // other direction for a sample.
    Fault fault;
    std::string error;
    EXPECT_TRUE(fault_parse(name, &fault, &error)) << name << ": " << error;
  }
  std::set<std::string> names(offered.begin(), offered.end());
  for (const char* name : {"none", "silence", "short", "slow", "caloxy_silent"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // Equal sizes mean that no name is offered twice.
  EXPECT_EQ(names.size(), offered.size());
}

// The pixels of a quadrant text (console_panel_fit's narrow form), frame left out.
std::vector<std::vector<bool>> quadrant_pixels(const std::string& text) {
  // The place in the table is a bit mask of the dark quarters: 1 upper left, 2 upper right, 4
  // lower left, 8 lower right. Entry 9, for example, is 1 + 8, the character with its upper left
  // and lower right quarters filled. The order must stay as it is, since the pixels are read from
  // the index.
  static const std::vector<std::string> kQuadrants = {
      " ",      "\u2598", "\u259D", "\u2580", "\u2596", "\u258C", "\u259E", "\u259B",
      "\u2597", "\u259A", "\u2590", "\u259C", "\u2584", "\u2599", "\u259F", "\u2588"};
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (size_t i = 0; i < line.size();) {
      // Characters beyond ASCII are taken as three bytes, which holds for the block and line
      // drawing characters of such a panel in UTF-8.
      size_t length = static_cast<unsigned char>(line[i]) < 0x80 ? 1 : 3;
      std::string character = line.substr(i, length);
      i += length;
      // A character that is not in the table, such as a piece of the frame, adds no pixels. A
      // blank is entry 0 and adds four light ones, so blanks inside the panel keep their place.
      for (size_t q = 0; q < kQuadrants.size(); q++) {
        if (character == kQuadrants[q]) {
          upper.push_back((q & 1) != 0);
          upper.push_back((q & 2) != 0);
          lower.push_back((q & 4) != 0);
          lower.push_back((q & 8) != 0);
        }
      }
    }
    // One line of text carries two rows of pixels. Lines made of the frame alone leave both
    // vectors empty and add no row, so the row count can be compared with the panel's height.
    if (!upper.empty()) {
      rows.push_back(upper);
      rows.push_back(lower);
    }
  }
  return rows;
}

// Counts characters and not bytes: in UTF-8 the continuation bytes have 10 as their top bits and
// are left out. Each character is taken to be one column wide.
size_t widest_line(const std::string& text) {
  size_t widest = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t columns = 0;
    for (char c : line) {
      columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    widest = std::max(widest, columns);
  }
  return widest;
}

TEST(SimulateConsole, PanelFitsTheTerminalPixelForPixelOrSaysHowWide) {
  // A panel with a pixel pattern that no two neighbouring columns or rows share.
  PanelFrame frame;
  frame.showing = true;
  unsigned seed = 12345;
  for (auto& row : frame.dark) {
    for (auto&& pixel : row) {
      seed = seed * 1103515245u + 12345u;
      // Bit 16 is used because the lowest bits of such a generator repeat after very few steps;
      // the lowest one merely alternates. The fixed seed gives the same pattern in each run, so a
      // failure can be repeated.
      pixel = ((seed >> 16) & 1) != 0;
    }
  }
  std::string full = panel_text(frame, true);
  ASSERT_EQ(widest_line(full), static_cast<size_t>(CONSOLE_PANEL_FULL_COLUMNS));
  struct Case {
    int columns;
    enum { kAsPublished, kQuadrants, kRefused } form;
  };
  // The widths stand on both sides of each limit: 130 columns hold the full panel and 129 do not,
  // 66 hold the quadrant form and 65 do not. Width 0, for no known width, gets the panel
  // unchanged.
  const Case cases[] = {{0, Case::kAsPublished},   {200, Case::kAsPublished},
                        {130, Case::kAsPublished}, {129, Case::kQuadrants},
                        {80, Case::kQuadrants},    {66, Case::kQuadrants},
                        {65, Case::kRefused},      {40, Case::kRefused}};
  for (const Case& c : cases) {
    std::string why;
    std::string shown = console_panel_fit(full, c.columns, &why);
    switch (c.form) {
      case Case::kAsPublished:
        EXPECT_EQ(shown, full) << c.columns;
        break;
      case Case::kQuadrants: {
        EXPECT_EQ(widest_line(shown), static_cast<size_t>(CONSOLE_PANEL_NARROW_COLUMNS))
            << c.columns;
        std::vector<std::vector<bool>> pixels = quadrant_pixels(shown);
        // The sizes are asserted before the pixels are indexed, so a panel that lost a row or
        // column ends the test with a message instead of reading past the end of a vector.
        ASSERT_EQ(pixels.size(), static_cast<size_t>(PANEL_HEIGHT)) << c.columns;
        for (int y = 0; y < PANEL_HEIGHT; y++) {
          ASSERT_EQ(pixels[y].size(), static_cast<size_t>(PANEL_WIDTH)) << c.columns;
          for (int x = 0; x < PANEL_WIDTH; x++) {
            EXPECT_EQ(pixels[y][x], frame.dark[y][x])
                << "columns " << c.columns << " x " << x << " y " << y;
          }
        }
        break;
      }
      // A refusal gives an empty text and puts the reason in why, with both the width needed and
      // the width found, so the user knows how far to widen the terminal.
      case Case::kRefused:
        EXPECT_EQ(shown, "") << c.columns;
        EXPECT_NE(why.find("at least 66 columns (this one has " + std::to_string(c.columns)),
                  std::string::npos)
            << why;
        break;
    }
  }
}

}  // namespace
