// Every pen of a station reaches the farm: a station reading three sensors writes one data
// file per sensor, one shuttle follows all three and uploads each under its own sensor, and
// thresholds set at the server for one sensor come back into that sensor's limits and its
// injection, while sensor 0's file and requests stay what a one-file station has them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/shuttle_harness.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/fakes/scripted_server.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::split;
using e2e::wait_until;

constexpr int kSensors = 3;
// Longer than one sampling interval of 15 s, for facts of the next interval.
constexpr Millis kNextInterval{40000};

constexpr const char kConfigFile[] = "etc/marlune.cfg";

// Three sensors, 15 s intervals with the transmit slot at position 3 (three records per
// sensor at 3, 4 and 5), limits 7.0 and 8.0 for every sensor, normally closed valves.
const std::string kPensConfig =
    "sampling_interval = 15\n"
    "sensors_active = 3\n"
    "tx_slot = 3\n"
    "retransmissions = 3\n"
    "station_id = KAV7\n"
    "location = pen1\n"
    "oxygen_low_1 = 7.00\n"
    "oxygen_high_1 = 8.00\n"
    "oxygen_low_2 = 7.00\n"
    "oxygen_high_2 = 8.00\n"
    "oxygen_low_3 = 7.00\n"
    "oxygen_high_3 = 8.00\n"
    "smart_sensor_retries = 3\n"
    "valve_type = normally_close\n";

// Each pen's water, frozen: pen 0 above its close limit, pen 1 at the bottom of it (valve 1
// opens), pen 2 above it. After the farm's new thresholds pen 1 lies above its close
// threshold 6.2 and pen 2 below its open threshold 9.5. The simulator hangs sensor n at
// 1.5 (n + 1) m, which the line writes as a whole metre.
struct PenWater {
  double oxygen;
  double temperature;
  const char* values;  // fields 2 to 7 of its lines under 7.0 and 8.0
  const char* state;   // the state shuttle sends for them
};
constexpr PenWater kWater[kSensors] = {
    {8.5, 12.5, "8.5 12.5 2 33.0 1 2", "not_injecting"},
    {6.5, 14.0, "6.5 14.0 3 33.0 1 3", "injecting"},
    {9.2, 16.5, "9.2 16.5 4 33.0 1 2", "not_injecting"},
};

// The last word of a record line: the injection state.
std::string state_of(const std::string& line) {
  size_t blank = line.rfind(' ');
  return blank == std::string::npos ? "" : line.substr(blank + 1);
}

class PensUplink : public testing::Test {
 protected:
  void SetUp() override {
    SimSettings sim = station_.sim().settings();
    sim.valve_type = ValveType::kNormallyClosed;
    station_.sim().set_settings(sim);
    for (int sensor = 0; sensor < kSensors; sensor++) {
      SimSensor water = station_.sim().sensor(sensor);
      water.oxygen = kWater[sensor].oxygen;
      water.temperature = kWater[sensor].temperature;
      station_.sim().set_sensor(sensor, water);
    }
    ASSERT_TRUE(up_.server_running()) << report();
    station_.station().write_config(kPensConfig);
  }

  std::string report() {
    return up_.report(kSensors);
  }

  e2e::UplinkStation up_{kSensors};
  e2e::SensingStation& station_ = up_.station();
};

TEST_F(PensUplink, EverySensorReachesTheServerAndItsThresholdsComeBackToItsPen) {
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << report();
  ASSERT_TRUE(station_.wait_cycles(1)) << report();
  for (int sensor = 0; sensor < kSensors; sensor++) {
    ASSERT_TRUE(up_.wait_sensor_lines(sensor, 3)) << "sensor " << sensor << "\n" << report();
  }
  // Pen 1 at its low limit: valve 1 driven open; pen 0 above its close limit: valve 0 closed.
  EXPECT_EQ(station_.valve(1), "1") << report();
  EXPECT_EQ(station_.valve(0), "0") << report();

  ASSERT_TRUE(up_.start_shuttle_for_sensors(kSensors)) << report();

  // Each sensor's slot: three records and their states at the server, each as its own file
  // says, under its own sensor.
  for (int sensor = 0; sensor < kSensors; sensor++) {
    ASSERT_TRUE(up_.wait_sensor_uploaded(sensor, 3)) << "sensor " << sensor << "\n" << report();
    std::vector<std::string> lines = up_.data_lines(sensor);
    std::vector<data_server::OxygenRecord> records = up_.records(sensor);
    std::vector<data_server::StateRecord> states = up_.states(sensor);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(e2e::record_values(lines[i]), kWater[sensor].values) << "sensor " << sensor;
      e2e::expect_uploaded(up_.key(sensor), lines[i], records[i], states[i], kWater[sensor].state);
    }
  }

  // The farm moves pen 1's and pen 2's thresholds; pen 0's stay.
  up_.set_thresholds_at_server({"5.0", "9.0", "6.0", "6.2"}, 1);
  up_.set_thresholds_at_server({"5.0", "12.0", "9.5", "10.0"}, 2);
  ASSERT_TRUE(wait_until(
      [&] {
        std::string config = station_.station().read_file(kConfigFile);
        return config.find("oxygen_low_3      = 9.50\n") != std::string::npos &&
               config.find("oxygen_high_2     = 6.20\n") != std::string::npos;
      },
      kDeadline))
      << report();
  std::string config = station_.station().read_file(kConfigFile);
  for (const char* line :
       {"oxygen_low_1      = 7.00\n", "oxygen_high_1     = 8.00\n", "oxygen_low_2      = 6.00\n",
        "oxygen_high_2     = 6.20\n", "oxygen_low_3      = 9.50\n", "oxygen_high_3     = 10.00\n",
        "oxygen_low_4      = 7.00\n", "oxygen_high_4     = 8.00\n", "sensors_active    = 3\n",
        "valve_type = normally_close\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << "missing " << line << report();
  }

  // The daemon reloads the file at its next pass.
  ASSERT_TRUE(wait_until(
      [&] { return station_.framed("minmax", "KAV7") == "MINMAX 7.0 8.0 6.0 6.2 9.5 10.0"; },
      kDeadline))
      << report();

  // The next cycle decides under them: pen 1 above its close threshold, its valve released;
  // pen 2 at or below its open threshold, injecting (it has no valve of its own on this
  // board); pen 0 as it was. A cycle may have run between the rewrite and the reload.
  EXPECT_EQ(station_.station().count_stdout("Close valve 1\n"), 0u) << report();
  std::string istate;
  ASSERT_TRUE(wait_until(
      [&] {
        istate = station_.framed("istate", "KAV7");
        std::vector<std::string> words = split(istate, ' ');
        return words.size() == 5 && words[2] + " " + words[3] + " " + words[4] == "2 2 3";
      },
      kNextInterval))
      << istate << report();
  EXPECT_EQ(station_.valve(1), "0") << report();
  EXPECT_GE(station_.station().count_stdout("Close valve 1\n"), 1u) << report();
  EXPECT_EQ(station_.valve(0), "0") << report();

  // The records of that cycle say so at the server: pen 2 injecting, pen 1 no more.
  ASSERT_TRUE(wait_until(
      [&] {
        std::vector<data_server::StateRecord> pen1 = up_.states(1);
        std::vector<data_server::StateRecord> pen2 = up_.states(2);
        return !pen2.empty() && pen2.back().state == "injecting" && !pen1.empty() &&
               pen1.back().state == "not_injecting";
      },
      kNextInterval))
      << report();
  std::vector<std::string> lines = up_.data_lines(2);
  std::vector<data_server::StateRecord> states = up_.states(2);
  auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return std::stoll(split(l, ' ')[0]) == states.back().record_time;
  });
  ASSERT_NE(line, lines.end()) << report();
  EXPECT_EQ(state_of(*line), "3") << report();

  data_server::ServerCounters counters = up_.counters();
  EXPECT_EQ(counters.refused, 0u) << report();
  EXPECT_EQ(counters.duplicates, 0u) << report();
}

// What shuttle sends for sensor 0 when it follows three files is what it sends when it
// follows sensor 0's alone: the same requests in the same order. The files are the daemon's
// own, taken after one slot.
TEST_F(PensUplink, Sensor0sFileAndRequestsAreThoseOfAOneFileStation) {
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << report();
  ASSERT_TRUE(station_.wait_cycles(1)) << report();
  for (int sensor = 0; sensor < kSensors; sensor++) {
    ASSERT_TRUE(up_.wait_sensor_lines(sensor, 3)) << "sensor " << sensor << "\n" << report();
  }
  // Sensor 0's lines as a one-sensor station writes them: the time, its six values.
  std::vector<std::string> lines = up_.data_lines(0);
  for (const std::string& line : lines) {
    EXPECT_EQ(e2e::record_values(line), kWater[0].values) << report();
  }

  // The three files as they stand, under the daemon's names, in a folder of their own.
  e2e::Shuttle alone;
  e2e::Shuttle all;
  std::vector<std::string> files;
  for (int sensor = 0; sensor < kSensors; sensor++) {
    std::string text;
    for (const std::string& line : up_.data_lines(sensor)) {
      text += line + "\n";
    }
    std::string file = e2e::UplinkStation::data_file(sensor);
    alone.write_file(file, text);
    all.write_file(file, text);
    files.push_back(file);
  }
  std::string config = station_.station().read_file(kConfigFile);
  alone.write_file(kConfigFile, config);
  all.write_file(kConfigFile, config);

  // The server has none of the station's records and thresholds equal to the file's.
  auto script = [](const std::string& request) {
    if (request.find("/last\r\r") != std::string::npos) {
      return ScriptedReply::answer("{\"timestamp\": 0}");
    }
    if (request.find("/configuration/") != std::string::npos) {
      return ScriptedReply::answer(
          "{\"low\": 5.0, \"high\": 9.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": "
          "\"auto\"}");
    }
    return ScriptedReply::answer("{\"result\": \"stored\"}");
  };
  ScriptedServer one_server(script);
  ScriptedServer three_server(script);
  ASSERT_TRUE(one_server.ok() && three_server.ok());
  ASSERT_TRUE(
      alone.start({"-e", "-p", std::to_string(one_server.port()), "-c", kConfigFile, files[0]}));
  std::vector<std::string> three = {"-e", "-p", std::to_string(three_server.port()), "-c",
                                    kConfigFile};
  three.insert(three.end(), files.begin(), files.end());
  ASSERT_TRUE(all.start(three));
  ASSERT_EQ(alone.wait_exit(), 0) << alone.report();
  ASSERT_EQ(all.wait_exit(), 0) << all.report();

  // Sensor 0's requests name location etc/pen1, logger 7, sensor 0.
  auto of_sensor0 = [](const std::vector<std::string>& requests) {
    std::vector<std::string> mine;
    for (const std::string& request : requests) {
      std::string head = request.substr(0, request.find('?'));
      if (head.find("/7/0/") != std::string::npos || head.find("/7/0\r") != std::string::npos) {
        mine.push_back(request);
      }
    }
    return mine;
  };
  std::vector<std::string> one_requests = one_server.requests();
  size_t records = std::count_if(
      one_requests.begin(), one_requests.end(),
      [](const std::string& r) { return r.rfind("PUT /etc/pen1/oxygen/7/0/", 0) == 0; });
  EXPECT_EQ(records, lines.size()) << alone.report();
  EXPECT_EQ(of_sensor0(one_requests), one_requests) << alone.report();
  EXPECT_EQ(of_sensor0(three_server.requests()), one_requests) << all.report();
  // Every sensor's pass makes as many requests as sensor 0's: each file holds one slot.
  EXPECT_EQ(three_server.requests().size(), kSensors * one_requests.size()) << all.report();
}

}  // namespace
