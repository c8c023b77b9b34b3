// The whole loop between a station and its farm's data server: the real daemon reading
// simulated sensors writes its records in the transmit slot, the real shuttle follows the
// data file and uploads them to the data server, and thresholds set at the server come
// back through the configuration file into the daemon's next valve decision (the set-up is
// UplinkStation's: location "pen1", identifier "KAV7").
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/uplink_station.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::split;
using e2e::wait_until;

// Longer than one sampling interval of 15 s, for facts of the next interval.
constexpr Millis kNextInterval{40000};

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

class UplinkLoop : public testing::Test {
 protected:
  void SetUp() override {
    // The simulator reads the valve file with the station's valve type (its report then
    // shows the valve as the station drives it; the frozen water does not follow it).
    SimSettings sim = station_.sim().settings();
    sim.valve_type = ValveType::kNormallyClosed;
    station_.sim().set_settings(sim);
    ASSERT_TRUE(up_.server_running()) << up_.report();
  }

  e2e::UplinkStation up_;
  e2e::SensingStation& station_ = up_.station();
};

// Oxygen 6.8, then 6.9, lies below the file's low limit 7.0 and above the farm's new close
// threshold 6.5, so the valve decision turns from open to closed only if the new thresholds
// went all the way: server, shuttle, configuration file, reload, controller.
TEST_F(UplinkLoop, RecordsReachTheServerAndItsThresholdsDecideTheNextCycle) {
  station_.sim().set_oxygen(0, 6.8);
  station_.station().write_config(kLoopConfig);
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << up_.report();

  // The first cycle, under 7.0 and 8.0: at or below the low limit, the normally closed
  // valve is driven open.
  ASSERT_TRUE(station_.wait_cycles(1)) << up_.report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "1") << up_.report();
  EXPECT_EQ(station_.framed("minmax"), "MINMAX 7.0 8.0") << up_.report();
  // The water changes a little, still between the two sets of limits: "current" then shows
  // that the next cycle did read the sensor under the reloaded settings.
  station_.sim().set_oxygen(0, 6.9);

  // The farm lowers the pen's levels while the station runs: open at 6.0, close above 6.5.
  up_.set_thresholds_at_server({"5.0", "9.0", "6.0", "6.5"});

  // shuttle starts once the daemon has made its data file, and follows it.
  ASSERT_TRUE(up_.wait_data_lines(1)) << up_.report();
  ASSERT_TRUE(up_.start_shuttle()) << up_.report();

  // The transmit slot's three records and their states reach the database as written.
  ASSERT_TRUE(up_.wait_uploaded(3)) << up_.report();
  std::vector<std::string> lines = up_.data_lines();
  std::vector<data_server::OxygenRecord> uploaded = up_.records();
  std::vector<data_server::StateRecord> uploaded_states = up_.states();
  ASSERT_GE(lines.size(), 3u) << up_.report();
  ASSERT_GE(uploaded.size(), 3u) << up_.report();
  ASSERT_GE(uploaded_states.size(), 3u) << up_.report();
  for (size_t i = 0; i < 3; ++i) {
    // 1.5 m is written as a whole metre; state 3: at or below the low limit.
    EXPECT_EQ(e2e::record_values(lines[i]), "6.8 14.5 2 33.0 1 3") << up_.report();
    e2e::expect_uploaded(up_.key(), lines[i], uploaded[i], uploaded_states[i], "injecting");
  }
  EXPECT_LT(uploaded[0].time, uploaded[1].time) << up_.report();
  EXPECT_LT(uploaded[1].time, uploaded[2].time) << up_.report();

  // The thresholds come back into the configuration file; the settings that the file lacked
  // are the daemon's start values, the valve type line stays as it stood.
  ASSERT_TRUE(wait_until(
      [&] {
        return station_.station().read_file(kConfigFile).find("oxygen_high_1     = 6.50\n") !=
               std::string::npos;
      },
      kDeadline))
      << up_.report();
  std::string config = station_.station().read_file(kConfigFile);
  for (const char* line :
       {"oxygen_low_1      = 6.00\n", "oxygen_high_1     = 6.50\n", "oxygen_low_2      = 7.00\n",
        "oxygen_high_2     = 8.00\n", "sampling_interval = 15\n", "tx_slot           = 3\n",
        "sensors_active    = 1\n", "station_id        = KAV7\n", "location          = pen1\n",
        "smart_sensor_retries = 3\n", "valve_type = normally_close\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << "missing " << line << up_.report();
  }

  // The daemon reloads the file at its next pass.
  ASSERT_TRUE(wait_until([&] { return station_.framed("minmax") == "MINMAX 6.0 6.5"; }, kDeadline))
      << up_.report();

  // The next cycle reads the sensor under the reloaded settings: 6.9 is above the new close
  // threshold, the valve is released.
  EXPECT_EQ(station_.station().count_stdout("Close valve"), 0u) << up_.report();
  ASSERT_TRUE(station_.wait_cycles(1, kNextInterval)) << up_.report();
  std::string current = station_.framed("current");
  EXPECT_NE(current.find(" 6.9 14.5"), std::string::npos) << current << up_.report();
  EXPECT_EQ(station_.station().count_stdout("Close valve 0\n"), 1u) << up_.report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "0") << up_.report();

  data_server::ServerCounters counters = up_.counters();
  EXPECT_EQ(counters.refused, 0u) << up_.report();
  EXPECT_EQ(counters.duplicates, 0u) << up_.report();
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
  ASSERT_TRUE(station_.boot(e2e::fake_time_before(0, 3))) << up_.report();
  ASSERT_TRUE(station_.wait_cycles(1)) << up_.report();
  ASSERT_TRUE(up_.wait_data_lines(3)) << up_.report();

  // All three records are in the file: shuttle reads them and stops at its end.
  ASSERT_TRUE(up_.start_shuttle({"-e"})) << up_.report();
  ASSERT_EQ(up_.shuttle().wait_exit(), 0) << up_.report();
  std::vector<std::string> lines = up_.data_lines();
  std::vector<data_server::OxygenRecord> uploaded = up_.records();
  std::vector<data_server::StateRecord> uploaded_states = up_.states();
  ASSERT_EQ(uploaded.size(), lines.size()) << up_.report();
  ASSERT_EQ(uploaded_states.size(), lines.size()) << up_.report();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> words = split(lines[i], ' ');
    ASSERT_EQ(words.size(), 7u) << up_.report();
    EXPECT_EQ(words[1] + " " + words[2] + " " + words[3], "-1.0 -100.0 0") << up_.report();
    EXPECT_EQ(words[5] + " " + words[6], "0 3") << up_.report();
    e2e::expect_uploaded(up_.key(), lines[i], uploaded[i], uploaded_states[i], "injecting");
  }
  EXPECT_EQ(uploaded[0].oxygen, -1.0) << up_.report();
  EXPECT_EQ(uploaded[0].temperature, -100.0) << up_.report();
  EXPECT_EQ(uploaded[0].status, 0) << up_.report();
  EXPECT_EQ(station_.station().read_file("tmp/valve0"), "1") << up_.report();
}

}  // namespace
