// A station with its farm's data server: the real daemon reading simulated sensors
// (SensingStation), the data server library on a free loopback port with its database in
// the sandbox, and the real shuttle following the daemon's data file. The end-to-end test of
// the whole loop and the soaks that kill shuttle and restart the server share it.
//
// The daemon runs with location "pen1" and identifier "KAV7", so sensor n's data file is
// <root>/etc/pen1_oxygen_7_<n>.dat; shuttle is given those paths and the configuration file
// by absolute paths, so the server knows sensor n as location <root>/etc/pen1, logger 7,
// sensor n. Without a sensor named, everything below is sensor 0's.
//
//   e2e::UplinkStation up;
//   up.station().station().write_config(config_with_location_pen1_and_id_kav7);
//   ASSERT_TRUE(up.station().boot(e2e::fake_time_before(0, 3))) << up.report();
//   ASSERT_TRUE(up.wait_data_lines(1)) << up.report();
//   ASSERT_TRUE(up.start_shuttle()) << up.report();
//   ASSERT_TRUE(up.wait_uploaded(3)) << up.report();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/shuttle_harness.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/storage.hpp"

namespace e2e {

constexpr const char kUplinkId[] = "KAV7";
constexpr const char kUplinkDataFile[] = "etc/pen1_oxygen_7_0.dat";
constexpr const char kUplinkConfigFile[] = "etc/marlune.cfg";

// Polls done every 100 ms until it holds or deadline passes.
bool wait_until(const std::function<bool()>& done, Millis deadline);

// text cut at every separator.
std::vector<std::string> split(const std::string& text, char separator);

// The complete lines of a data file (a partial last line is left out).
std::vector<std::string> complete_lines(const std::string& text);

// Fields 2 to 7 of a record line: what the reading and the decision were, without the time.
std::string record_values(const std::string& line);

// Test failures unless the record and the state at the server carry exactly what the data
// file's record line says, under key, with the state named state_name.
void expect_uploaded(const data_server::StationKey& key, const std::string& line,
                     const data_server::OxygenRecord& record, const data_server::StateRecord& state,
                     const std::string& state_name);

class UplinkStation {
 public:
  // sensors: the simulator's sensors (the configuration's sensors_active). The data server
  // is started at once on a free port (a test failure when it cannot be), with its SQLite
  // database at database (empty: farm.db in the sandbox).
  explicit UplinkStation(int sensors = 1, const std::string& database = "");
  ~UplinkStation();
  UplinkStation(const UplinkStation&) = delete;
  UplinkStation& operator=(const UplinkStation&) = delete;

  SensingStation& station() {
    return station_;
  }
  Station& daemon() {
    return station_.station();
  }
  Shuttle& shuttle() {
    return shuttle_;
  }
  const std::string& root() {
    return station_.station().root();
  }
  std::string data_path() {
    return root() + "/" + kUplinkDataFile;
  }
  // Sensor n's data file, relative to the root and as shuttle is given it.
  static std::string data_file(int sensor);
  std::string data_path(int sensor) {
    return root() + "/" + data_file(sensor);
  }
  std::string config_path() {
    return root() + "/" + kUplinkConfigFile;
  }
  const std::string& database() const {
    return database_;
  }
  data_server::StationKey key(int sensor = 0) {
    return {root() + "/etc/pen1", 7, sensor};
  }

  // The data server: stopped (every connection closed, the port released) and started
  // again on the port it had, with the same database.
  void stop_server();
  bool start_server(std::string* error);
  bool server_running() const {
    return server_ != nullptr;
  }
  uint16_t port() const {
    return port_;
  }
  // How the server's replies misbehave, from now on and at every later start.
  void set_misbehaviour(const data_server::MisbehaviourSetting& setting);
  // The counters of every run of the server so far, added up.
  data_server::ServerCounters counters() const;

  // shuttle following the daemon's data file, as on the board (no -e unless more says so).
  bool start_shuttle(std::vector<std::string> more = {});
  // One shuttle following the data files of sensors 0 .. count - 1, as the board starts it.
  bool start_shuttle_for_sensors(int count, std::vector<std::string> more = {});

  std::vector<std::string> data_lines(int sensor = 0);
  bool wait_data_lines(size_t count, Millis deadline = kDeadline);
  bool wait_sensor_lines(int sensor, size_t count, Millis deadline = kDeadline);

  // What the database holds now, oldest first: every sensor's, or one sensor's.
  std::vector<data_server::OxygenRecord> records();
  std::vector<data_server::StateRecord> states();
  std::vector<data_server::OxygenRecord> records(int sensor);
  std::vector<data_server::StateRecord> states(int sensor);
  // Waits until the server holds count records and count states (of one sensor).
  bool wait_uploaded(size_t count, Millis deadline = kDeadline);
  bool wait_sensor_uploaded(int sensor, size_t count, Millis deadline = kDeadline);

  // Sets a sensor's thresholds as the farm does: the data server's command line against
  // the database the running server uses (a test failure when it refuses).
  void set_thresholds_at_server(const std::vector<std::string>& levels, int sensor = 0);

  // The daemon's report with shuttle's, the data file, the configuration file and the
  // server's counters; sensors: how many sensors' data files to show.
  std::string report(int sensors = 1);

 private:
  // Destroyed in reverse order: shuttle and the server end before the sandbox goes.
  SensingStation station_;
  std::string database_;
  uint16_t port_ = 0;
  std::unique_ptr<data_server::StationServer> server_;
  data_server::ServerCounters earlier_;  // of the runs before the current one
  data_server::MisbehaviourSetting misbehaviour_;
  Shuttle shuttle_;
};

}  // namespace e2e
