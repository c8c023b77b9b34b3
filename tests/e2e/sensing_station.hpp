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

// The measurement cycle's events, as the station writes them to its log file.
constexpr const char kEventNoAnswer[] = "Error reading sensor";
constexpr const char kEventBadCrc[] = "Bad CRC from smart sensor";
constexpr const char kEventBadFields[] = "Error parsing string from smart sensor";

class SensingStation {
 public:
  // The simulator starts with `sensors` sensors, frozen water (speed 0 and no drift, so a
  // reading is exactly what the test set) and the station's default retries; tests change
  // it with sim() before or after boot.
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
  // for the boot line and the loop's first pass (which reads the configuration file again:
  // commands sent after boot stay). simulator false: the test plays the sensors itself
  // through station().sensor(), byte for byte.
  bool boot(const std::string& fake_time, bool simulator = true);
  // Stops the daemon and boots it again in the same sandbox with its calendar clock at
  // fake_time (empty: the real clock), as a board that restarts; the simulator and the
  // concentrator move to the new channels. The simulator's settings and record stay.
  bool restart(const std::string& fake_time);
  // The daemon program boot() starts in place of this tree's marlune (StartOptions::program).
  void set_program(const std::string& program) {
    program_ = program;
  }

  // Waits until the daemon has finished count more measurement cycles, seen from the
  // simulator's side: count more runs of "meas sal" requests, each followed by a quiet
  // second. Without sensors queried (retries 0) use wait_position instead.
  bool wait_cycles(int count, Millis deadline = Millis{60000});
  // Waits until the daemon's calendar clock has reached interval position position of a
  // sampling interval of interval seconds, at least once more from now.
  void wait_position(int interval, int position);

  // The identifier the station answers to (KAV0 unless the test's configuration sets
  // another); ask and framed use it when they are given none.
  void set_station_id(const std::string& id) {
    id_ = id;
  }

  // Sends "<id> <command>" and returns everything the station sent before the answer to a
  // marker line behind it: the whole answer, however many lines, with its line ends.
  std::string ask(const std::string& command, const std::string& id = "");
  // ask, for a command with one framed reply: the reply text after its CRC was checked
  // ("" and a test failure when no good framed line came).
  std::string framed(const std::string& command, const std::string& id = "");

  // The daemon's report with the simulator's record of requests and answers.
  std::string report();

  // Events of the measurement cycle in the station's log file: lines with message and
  // the sensor number (all sensors when sensor is negative).
  int events(const std::string& message, int sensor = -1) const;
  // The log file's lines for the three failures of a reading, whatever their sensor.
  int reading_events() const;
  // The content of the valve file of valve 0 or 1.
  std::string valve(int valve) const;
  // "meas sal" requests the simulator has answered so far.
  size_t measure_requests() const;

 private:
  bool read_boot_line();

  Station station_;
  SensorSim sim_;
  ConcentratorLink link_;
  size_t measure_requests_seen_ = 0;
  std::string id_ = "KAV0";
  std::string program_;
};

// The simulator's record as text: one line per request and answer.
std::string sensing_exchanges_text(const std::vector<Exchange>& exchanges);

}  // namespace e2e
