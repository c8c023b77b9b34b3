/*
 * Puts a station, a data server on an SQLite file and a shuttle process together and lets a test
 * watch the data pass from one to the next. Lines go from the daemon's data file through shuttle
 * to the server, and the wait functions poll that file and the database until enough has arrived.
 * The server can be stopped and started again within one test: it returns with the same port,
 * database and misbehaviour setting, and its counters are carried over in earlier_.
 */
#include "tests/e2e/uplink_station.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tools/data_server/command_line.hpp"
#include "tools/data_server/sqlite_storage.hpp"

namespace e2e {

// The condition is tested before the clock, so a deadline of zero still tests it once, and it is
// tested again after the last sleep.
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

// A separator at the end adds no empty part, but two in a row do: "a,,b" split at commas gives
// "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) {
    parts.push_back(part);
  }
  return parts;
}

std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> lines = split(text, '\n');
  // The daemon may be half-way through a line: "1001 7.9\n1002 8" yields just "1001 7.9".
  if (!text.empty() && text.back() != '\n') {
    lines.pop_back();
  }
  return lines;
}

std::string record_values(const std::string& line) {
  size_t blank = line.find(' ');
  return blank == std::string::npos ? "" : line.substr(blank + 1);
}

void expect_uploaded(const data_server::StationKey& key, const std::string& line,
                     const data_server::OxygenRecord& record, const data_server::StateRecord& state,
                     const std::string& state_name) {
  std::vector<std::string> words = split(line, ' ');
  // The words are indexed below, so their count is checked first; a failed ASSERT leaves just this
  // function and the caller goes on. The numbers are compared exactly, so a value rounded on its
  // way to the database fails.
  ASSERT_EQ(words.size(), 7u) << line;
  EXPECT_EQ(record.key, key) << line;
  EXPECT_EQ(record.time, std::stoll(words[0])) << line;
  EXPECT_EQ(record.oxygen, std::stod(words[1])) << line;
  EXPECT_EQ(record.temperature, std::stod(words[2])) << line;
  EXPECT_EQ(record.depth, std::stod(words[3])) << line;
  EXPECT_EQ(record.salinity, std::stod(words[4])) << line;
  EXPECT_EQ(record.status, std::stoi(words[5])) << line;
  EXPECT_EQ(state.key, key) << line;
  EXPECT_EQ(state.state, state_name) << line;
  EXPECT_EQ(state.record_time, std::stoll(words[0])) << line;
}

UplinkStation::UplinkStation(int sensors, const std::string& database) : station_(sensors) {
  station_.set_station_id(kUplinkId);
  database_ = database.empty() ? root() + "/farm.db" : database;
  std::string error;
  // ASSERT cannot be used in a constructor because it returns a value; after a failed start
  // server_ stays null and the test goes on.
  EXPECT_TRUE(start_server(&error)) << error;
}

UplinkStation::~UplinkStation() {
  shuttle_.stop();
  stop_server();
}

void UplinkStation::stop_server() {
  if (server_ == nullptr) {
    return;
  }
  server_->stop();
  // The counters go away with the server object, so they are added up before the reset.
  data_server::ServerCounters c = server_->counters();
  earlier_.requests += c.requests;
  earlier_.refused += c.refused;
  earlier_.stored += c.stored;
  earlier_.duplicates += c.duplicates;
  earlier_.storage_errors += c.storage_errors;
  server_.reset();
}

bool UplinkStation::start_server(std::string* error) {
  if (server_ != nullptr) {
    return true;
  }
  data_server::ServerOptions options;
  // The first start takes a free port; every later one comes back on it, where shuttle
  // looks for the server.
  options.port = port_;
  options.misbehaviour = misbehaviour_;
  std::string path = database_;
  // The factory holds its own copy of the path. server_ and port_ change only after a successful
  // start, so a failure leaves the station without a server and the next call can try again.
  auto server = std::make_unique<data_server::StationServer>(
      options, [path] { return std::make_unique<data_server::SqliteStorage>(path); });
  if (!server->start(error)) {
    return false;
  }
  port_ = server->port();
  server_ = std::move(server);
  return true;
}

void UplinkStation::set_misbehaviour(const data_server::MisbehaviourSetting& setting) {
  // Kept as well as passed on, so that a server started later gets it too.
  misbehaviour_ = setting;
  if (server_ != nullptr) {
    server_->set_misbehaviour(setting);
  }
}

data_server::ServerCounters UplinkStation::counters() const {
  // With 5 requests before a stop and 2 since the restart, the total is 7.
  data_server::ServerCounters total = earlier_;
  if (server_ != nullptr) {
    data_server::ServerCounters c = server_->counters();
    total.requests += c.requests;
    total.refused += c.refused;
    total.stored += c.stored;
    total.duplicates += c.duplicates;
    total.storage_errors += c.storage_errors;
  }
  return total;
}

bool UplinkStation::start_shuttle(std::vector<std::string> more) {
  std::vector<std::string> args = {"-p", std::to_string(port_), "-c", config_path()};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(data_path());
  return shuttle_.start(args);
}

bool UplinkStation::start_shuttle_for_sensors(int count, std::vector<std::string> more) {
  std::vector<std::string> args = {"-p", std::to_string(port_), "-c", config_path()};
  args.insert(args.end(), more.begin(), more.end());
  for (int sensor = 0; sensor < count; sensor++) {
    args.push_back(data_path(sensor));
  }
  return shuttle_.start(args);
}

std::string UplinkStation::data_file(int sensor) {
  std::string name = kUplinkDataFile;
  // Swaps the sensor number at the end: a name ending in "7_0.dat" ends in "7_2.dat" for sensor 2.
  // This relies on the constant ending in "0.dat".
  return name.substr(0, name.size() - std::string("0.dat").size()) + std::to_string(sensor) +
         ".dat";
}

std::vector<std::string> UplinkStation::data_lines(int sensor) {
  return complete_lines(daemon().read_file(data_file(sensor)));
}

bool UplinkStation::wait_data_lines(size_t count, Millis deadline) {
  return wait_sensor_lines(0, count, deadline);
}

bool UplinkStation::wait_sensor_lines(int sensor, size_t count, Millis deadline) {
  return wait_until([&] { return data_lines(sensor).size() >= count; }, deadline);
}

// Each call opens the database file itself rather than asking the server, so rows can be read
// while the server is stopped.
std::vector<data_server::OxygenRecord> UplinkStation::records() {
  data_server::SqliteStorage storage(database_);
  std::vector<data_server::OxygenRecord> rows;
  storage.list_oxygen({}, [&](const data_server::OxygenRecord& r) { rows.push_back(r); });
  return rows;
}

std::vector<data_server::StateRecord> UplinkStation::states() {
  data_server::SqliteStorage storage(database_);
  std::vector<data_server::StateRecord> rows;
  storage.list_states({}, [&](const data_server::StateRecord& r) { rows.push_back(r); });
  return rows;
}

std::vector<data_server::OxygenRecord> UplinkStation::records(int sensor) {
  std::vector<data_server::OxygenRecord> rows;
  for (const data_server::OxygenRecord& r : records()) {
    if (r.key == key(sensor)) {
      rows.push_back(r);
    }
  }
  return rows;
}

std::vector<data_server::StateRecord> UplinkStation::states(int sensor) {
  std::vector<data_server::StateRecord> rows;
  for (const data_server::StateRecord& r : states()) {
    if (r.key == key(sensor)) {
      rows.push_back(r);
    }
  }
  return rows;
}

bool UplinkStation::wait_uploaded(size_t count, Millis deadline) {
  // Both lists must be long enough, as tests pair a record with the state at the same index.
  return wait_until([&] { return records().size() >= count && states().size() >= count; },
                    deadline);
}

bool UplinkStation::wait_sensor_uploaded(int sensor, size_t count, Millis deadline) {
  return wait_until(
      [&] { return records(sensor).size() >= count && states(sensor).size() >= count; }, deadline);
}

// Runs the server's command line inside the test process, on the database file and not through the
// server's port. The levels follow the sensor number in the order given.
void UplinkStation::set_thresholds_at_server(const std::vector<std::string>& levels, int sensor) {
  std::vector<std::string> args = {"--database",   database_, "thresholds",
                                   key().location, "7",       std::to_string(sensor)};
  args.insert(args.end(), levels.begin(), levels.end());
  std::ostringstream out;
  std::ostringstream err;
  ASSERT_EQ(data_server::run_command_line(args, out, err), 0) << err.str();
}

std::string UplinkStation::report(int sensors) {
  std::string text = station_.report() + "\n===== shuttle =====\n" + shuttle_.report();
  for (int sensor = 0; sensor < sensors; sensor++) {
    // The raw text is shown, so an unfinished last line that data_lines() drops is visible here.
    text += "\n===== data file " + data_file(sensor) + " =====\n" +
            daemon().read_file(data_file(sensor));
  }
  text += "\n===== configuration file =====\n" + daemon().read_file(kUplinkConfigFile);
  data_server::ServerCounters c = counters();
  text += "\n===== data server =====\nrequests " + std::to_string(c.requests) + " refused " +
          std::to_string(c.refused) + " stored " + std::to_string(c.stored) + " duplicates " +
          std::to_string(c.duplicates) + " storage errors " + std::to_string(c.storage_errors) +
          "\n";
  return text;
}

}  // namespace e2e
