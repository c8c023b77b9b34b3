// The whole loop between a station and its farm's data server: the real daemon reading
// simulated sensors writes its records in the transmit slot, the real shuttle follows the
// data file and uploads them to the data server, and thresholds set at the server come
// back through the configuration file into the daemon's next valve decision.
//
// The daemon runs with location "pen1" and identifier "KAV7", so its data file is
// <root>/etc/pen1_oxygen_7_0.dat; shuttle is given that path and the configuration file by
// absolute paths, so the server knows the sensor as location <root>/etc/pen1, logger 7,
// sensor 0. The data server listens on a free loopback port with its database in the
// sandbox.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/shuttle_harness.hpp"
#include "tools/data_server/command_line.hpp"
#include "tools/data_server/sqlite_storage.hpp"
#include "tools/data_server/station_server.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;

// Longer than one sampling interval of 15 s, for facts of the next interval.
constexpr Millis kNextInterval{40000};

constexpr const char kId[] = "KAV7";
constexpr const char kDataFile[] = "etc/pen1_oxygen_7_0.dat";
constexpr const char kConfigFile[] = "etc/marlune.cfg";

// One sensor, 15 s intervals with the transmit slot at position 3 (three records at 3, 4
// and 5), limits 7.0 and 8.0 on normally closed valves. "smart_sensor_retries" is left out
// on purpose: shuttle's rewrite must write the daemon's start value 3 for it, since with 0
// the station stops reading its sensor and injects for ever.
const std::string kLoopConfig =
    "sampling_interval = 15\n"
    "sensors_active = 1\n"
    "tx_slot = 3\n"
    "retransmissions = 3\n"
    "station_id = KAV7\n"
    "location = pen1\n"
    "oxygen_low_1 = 7.00\n"
    "oxygen_high_1 = 8.00\n"
    "valve_type = normally_close\n";

// Polls done every 100 ms until it holds or deadline passes.
bool wait_until(const std::function<bool()>& done, Millis deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(Millis{100});
  }
  return true;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

// The complete lines of a data file (a partial last line is left out).
std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  if (!text.empty() && text.back() != '\n') {
    lines.pop_back();
  }
  return lines;
}

// Fields 2 to 7 of a record line: what the reading and the decision were, without the time.
std::string values_of(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? "" : line.substr(blank + 1);
}

class UplinkLoop : public testing::Test {
 protected:
  void SetUp() override {
    station_.set_station_id(kId);
    // The simulator reads the valve file with the station's valve type (its report then
    // shows the valve as the station drives it; the frozen water does not follow it).
    SimSettings sim = station_.sim().settings();
    sim.valve_type = ValveType::kNormallyClosed;
    station_.sim().set_settings(sim);
    database_ = root() + "/farm.db";
    data_server::ServerOptions options;
    options.port = 0;
    std::string path = database_;
    server_ = std::make_unique<data_server::StationServer>(
        options, [path] { return std::make_unique<data_server::SqliteStorage>(path); });
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  const std::string& root() {
    return station_.station().root();
  }
  std::string data_path() {
    return root() + "/" + kDataFile;
  }
  std::string config_path() {
    return root() + "/" + kConfigFile;
  }
  data_server::StationKey key() {
    return {root() + "/etc/pen1", 7, 0};
  }

  // shuttle following the daemon's data file, as on the board: no -e.
  bool start_shuttle(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"-p", std::to_string(server_->port()), "-c", config_path()};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(data_path());
    return shuttle_.start(args);
  }

  std::vector<std::string> data_lines() {
    return complete_lines(station_.station().read_file(kDataFile));
  }
  bool wait_data_lines(size_t count, Millis deadline = kDeadline) {
    return wait_until([&] { return data_lines().size() >= count; }, deadline);
  }

  std::vector<data_server::OxygenRecord> records() {
    data_server::SqliteStorage storage(database_);
    std::vector<data_server::OxygenRecord> rows;
    storage.list_oxygen({}, [&](const data_server::OxygenRecord& r) { rows.push_back(r); });
    return rows;
  }
  std::vector<data_server::StateRecord> states() {
    data_server::SqliteStorage storage(database_);
    std::vector<data_server::StateRecord> rows;
    storage.list_states({}, [&](const data_server::StateRecord& r) { rows.push_back(r); });
    return rows;
  }
  // Waits until the server holds count records and count states.
  bool wait_uploaded(size_t count) {
    return wait_until([&] { return records().size() >= count && states().size() >= count; },
                      kDeadline);
  }

  // The record and the state at the server carry exactly what the data file line says.
  void expect_uploaded(const std::string& line, const data_server::OxygenRecord& record,
                       const data_server::StateRecord& state, const std::string& state_name) {
    std::vector<std::string> words = split(line, ' ');
    ASSERT_EQ(words.size(), 7u) << line;
    EXPECT_EQ(record.key, key()) << line;
    EXPECT_EQ(record.time, std::stoll(words[0])) << line;
    EXPECT_EQ(record.oxygen, std::stod(words[1])) << line;
    EXPECT_EQ(record.temperature, std::stod(words[2])) << line;
    EXPECT_EQ(record.depth, std::stod(words[3])) << line;
    EXPECT_EQ(record.salinity, std::stod(words[4])) << line;
    EXPECT_EQ(record.status, std::stoi(words[5])) << line;
    EXPECT_EQ(state.key, key()) << line;
    EXPECT_EQ(state.state, state_name) << line;
    EXPECT_EQ(state.record_time, std::stoll(words[0])) << line;
  }

  // Sets the sensor's thresholds as the farm does: the data server's command line against
  // the database the running server uses.
  void set_thresholds_at_server(const std::vector<std::string>& levels) {
    std::vector<std::string> args = {"--database",   database_, "thresholds",
                                     key().location, "7",       "0"};
    args.insert(args.end(), levels.begin(), levels.end());
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(data_server::run_command_line(args, out, err), 0) << err.str();
  }

  std::string report() {
    std::string text = station_.report() + "\n===== shuttle =====\n" + shuttle_.report() +
                       "\n===== data file =====\n" + station_.station().read_file(kDataFile) +
                       "\n===== configuration file =====\n" +
                       station_.station().read_file(kConfigFile);
    data_server::ServerCounters c = server_->counters();
    text += "\n===== data server =====\nrequests " + std::to_string(c.requests) + " refused " +
            std::to_string(c.refused) + " stored " + std::to_string(c.stored) + " duplicates " +
            std::to_string(c.duplicates) + " storage errors " + std::to_string(c.storage_errors) +
            "\n";
    return text;
  }

  // Destroyed in reverse order: shuttle and the server end before the sandbox goes.
  e2e::SensingStation station_;
  std::string database_;
  std::unique_ptr<data_server::StationServer> server_;
  e2e::Shuttle shuttle_;
};

// Oxygen 6.8, then 6.9, lies below the file's low limit 7.0 and above the farm's new close
// threshold 6.5, so the valve decision turns from open to closed only if the new thresholds
// went all the way: server, shuttle, configuration file, reload, controller.
TEST_F(UplinkLoop, RecordsReachTheServerAndItsThresholdsDecideTheNextCycle) {
  station_.sim().set_oxygen(0, 6.8);
  station_.station().write_config(kLoopConfig);
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << report();

  // The first cycle, under 7.0 and 8.0: at or below the low limit, the normally closed
  // valve is driven open.
  ASSERT_TRUE(station_.wait_cycles(1)) << report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "1") << report();
  EXPECT_EQ(station_.framed("minmax"), "MINMAX 7.0 8.0") << report();
  // The water changes a little, still between the two sets of limits: "current" then shows
  // that the next cycle did read the sensor under the reloaded settings.
  station_.sim().set_oxygen(0, 6.9);

  // The farm lowers the pen's levels while the station runs: open at 6.0, close above 6.5.
  set_thresholds_at_server({"5.0", "9.0", "6.0", "6.5"});

  // shuttle starts once the daemon has made its data file, and follows it.
  ASSERT_TRUE(wait_data_lines(1)) << report();
  ASSERT_TRUE(start_shuttle()) << report();

  // The transmit slot's three records and their states reach the database as written.
  ASSERT_TRUE(wait_uploaded(3)) << report();
  std::vector<std::string> lines = data_lines();
  std::vector<data_server::OxygenRecord> uploaded = records();
  std::vector<data_server::StateRecord> uploaded_states = states();
  ASSERT_GE(lines.size(), 3u) << report();
  ASSERT_GE(uploaded.size(), 3u) << report();
  ASSERT_GE(uploaded_states.size(), 3u) << report();
  for (size_t i = 0; i < 3; ++i) {
    // 1.5 m is written as a whole metre; state 3: at or below the low limit.
    EXPECT_EQ(values_of(lines[i]), "6.8 14.5 2 33.0 1 3") << report();
    expect_uploaded(lines[i], uploaded[i], uploaded_states[i], "injecting");
  }
  EXPECT_LT(uploaded[0].time, uploaded[1].time) << report();
  EXPECT_LT(uploaded[1].time, uploaded[2].time) << report();

  // The thresholds come back into the configuration file; the settings that the file lacked
  // are the daemon's start values, the valve type line stays as it stood.
  ASSERT_TRUE(wait_until(
      [&] {
        return station_.station().read_file(kConfigFile).find("oxygen_high_1     = 6.50\n") !=
               std::string::npos;
      },
      kDeadline))
      << report();
  std::string config = station_.station().read_file(kConfigFile);
  for (const char* line :
       {"oxygen_low_1      = 6.00\n", "oxygen_high_1     = 6.50\n", "oxygen_low_2      = 7.00\n",
        "oxygen_high_2     = 8.00\n", "sampling_interval = 15\n", "tx_slot           = 3\n",
        "sensors_active    = 1\n", "station_id        = KAV7\n", "location          = pen1\n",
        "smart_sensor_retries = 3\n", "valve_type = normally_close\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << "missing " << line << report();
  }

  // The daemon reloads the file at its next pass.
  ASSERT_TRUE(wait_until([&] { return station_.framed("minmax") == "MINMAX 6.0 6.5"; }, kDeadline))
      << report();

  // The next cycle reads the sensor under the reloaded settings: 6.9 is above the new close
  // threshold, the valve is released.
  EXPECT_EQ(station_.station().count_stdout("Close valve"), 0u) << report();
  ASSERT_TRUE(station_.wait_cycles(1, kNextInterval)) << report();
  std::string current = station_.framed("current");
  EXPECT_NE(current.find(" 6.9 14.5"), std::string::npos) << current << report();
  EXPECT_EQ(station_.station().count_stdout("Close valve 0\n"), 1u) << report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "0") << report();

  data_server::ServerCounters counters = server_->counters();
  EXPECT_EQ(counters.refused, 0u) << report();
  EXPECT_EQ(counters.duplicates, 0u) << report();
}

// A reading that fails on every attempt (a checksum that never matches) is written with the
// failure markers and status 0, the valve opened (the station injects when it cannot
// measure), and reaches the server that way.
TEST_F(UplinkLoop, FailedReadingReachesTheServerWithItsMarkers) {
  Fault bad;
  std::string error;
  ASSERT_TRUE(fault_parse("bad_checksum", &bad, &error)) << error;
  station_.sim().set_fault(0, bad);
  station_.station().write_config(kLoopConfig);
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << report();
  ASSERT_TRUE(station_.wait_cycles(1)) << report();
  ASSERT_TRUE(wait_data_lines(3)) << report();

  // All three records are in the file: shuttle reads them and stops at its end.
  ASSERT_TRUE(start_shuttle({"-e"})) << report();
  ASSERT_EQ(shuttle_.wait_exit(), 0) << report();
  std::vector<std::string> lines = data_lines();
  std::vector<data_server::OxygenRecord> uploaded = records();
  std::vector<data_server::StateRecord> uploaded_states = states();
  ASSERT_EQ(uploaded.size(), lines.size()) << report();
  ASSERT_EQ(uploaded_states.size(), lines.size()) << report();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words = split(lines[i], ' ');
    ASSERT_EQ(words.size(), 7u) << report();
    EXPECT_EQ(words[1] + " " + words[2] + " " + words[3], "-1.0 -100.0 0") << report();
    EXPECT_EQ(words[5] + " " + words[6], "0 3") << report();
    expect_uploaded(lines[i], uploaded[i], uploaded_states[i], "injecting");
  }
  EXPECT_EQ(uploaded[0].oxygen, -1.0) << report();
  EXPECT_EQ(uploaded[0].temperature, -100.0) << report();
  EXPECT_EQ(uploaded[0].status, 0) << report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "1") << report();
}

}  // namespace
