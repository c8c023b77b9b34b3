// A station with simulated sensors on its sensor channel, for the end-to-end tests of the
// measurement cycle, the injection and the data file: the real daemon in a sandbox board
// root (Station), the sensor simulator (tools/sensor_sim) on UART 0, and a concentrator
// link over the station's radio peer for the commands.
//
//   e2e::SensingStation s;
//   s.station().write_config("sampling_interval = 15\nsensors_active = 1\n");
//   ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
//   ASSERT_TRUE(s.wait_cycles(1)) << s.report();
//   EXPECT_EQ(s.framed("current"), "DATA 1704067200 7.5 14.5") << s.report();
#pragma once

#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tools/concentrator/concentrator_link.hpp"
#include "tools/sensor_sim/sensor_sim.hpp"

namespace e2e {

class SensingStation {
 public:
  // The simulator starts with `sensors` sensors, frozen water (speed 0, so a reading is
  // exactly what the test set) and the station's default retries; tests change it with
  // sim() before or after boot.
  explicit SensingStation(int sensors = 1);
  ~SensingStation();

  Station& station() {
    return station_;
  }
  SensorSim& sim() {
    return sim_;
  }
  ConcentratorLink& link() {
    return link_;
  }

  // Boots the daemon with its calendar clock at fake_time (see fake_time_before), attaches
  // the simulator to its sensor channel and the concentrator to its radio peer, and waits
  // for the boot line.
  bool boot(const std::string& fake_time);

  // Waits until the daemon has finished count more measurement cycles, seen from the
  // simulator's side: count more runs of "meas sal" requests, each followed by a quiet
  // second. Without sensors queried (retries 0) use wait_position instead.
  bool wait_cycles(int count, Millis deadline = Millis{60000});
  // Waits until the daemon's calendar clock has reached interval position position of a
  // sampling interval of interval seconds, at least once more from now.
  void wait_position(int interval, int position);

  // The identifier the station answers to, as its configuration file sets it ("KAV0" when
  // the file has no "station_id"): ask, framed and wait_cycles address the station with it.
  void set_station_id(const std::string& id) {
    station_id_ = id;
  }

  // Sends "<id> <command>" (id "": the station's identifier) and returns everything the
  // station sent before the answer to a marker line behind it: the whole answer, however
  // many lines, with its line ends.
  std::string ask(const std::string& command, const std::string& id = "");
  // ask, for a command with one framed reply: the reply text after its CRC was checked
  // ("" and a test failure when no good framed line came).
  std::string framed(const std::string& command, const std::string& id = "");

  // The daemon's report with the simulator's record of requests and answers.
  std::string report();

 private:
  Station station_;
  SensorSim sim_;
  ConcentratorLink link_;
  size_t measure_requests_seen_ = 0;
  std::string station_id_ = "KAV0";
};

// The simulator's record as text: one line per request and answer.
std::string sensing_exchanges_text(const std::vector<Exchange>& exchanges);

}  // namespace e2e
