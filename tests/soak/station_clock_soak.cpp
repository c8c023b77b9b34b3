// A station whose clock runs two hours ahead for a while and is then put right, as when a
// board comes up with a wrong time and NTP sets it at the next boot, while shuttle uploads
// to the real data server: in the end the server holds every record line of the data file
// once and as written, those stamped ahead and those stamped after the clock was put right.
//
// The daemon's calendar clock is set with libfaketime: two hours ahead of the real clock,
// then, at a restart, the real clock, which the server's clock is too. shuttle is killed
// and started again with the daemon, as at a boot of the board: a pass that began before
// the clock was put right would send every later line whatever the server's last time,
// while a new pass skips every line not after it. The long form repeats the two phases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"
#include "tests/soak/uplink_tally.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

const std::string kConfig =
    soak::station_config({.sensors_active = 1, .tx_slot = 3, .retransmissions = 5});

constexpr int kInterval = 15;
constexpr time_t kLead = 2 * 3600;

// The libfaketime start that puts the daemon kLead ahead of the real clock, three seconds
// before the start of one of its intervals.
std::string ahead_of_now() {
  time_t ahead = std::time(nullptr) + kLead + 3;
  return e2e::calendar_text((ahead / kInterval + 1) * kInterval - 3);
}

TEST(StationClockSoak, NoRecordLostWhenTheClockRunsAheadAndIsPutRight) {
  const soak::Seconds length = soak::run_length(soak::Seconds{80}, soak::Seconds{600});
  const soak::Seconds phase = soak::run_length(soak::Seconds{40}, soak::Seconds{100});
  e2e::UplinkStation up;
  SimSettings sim = up.station().sim().settings();
  sim.retries = 1;
  up.station().sim().set_settings(sim);
  up.daemon().write_config(kConfig);
  ASSERT_TRUE(up.server_running()) << up.report();
  ASSERT_TRUE(up.station().boot(ahead_of_now())) << up.report();
  ASSERT_TRUE(up.wait_data_lines(1)) << up.report();
  ASSERT_TRUE(up.start_shuttle()) << up.report();

  long long clock_changes = 0;
  long long oxygen = 50;
  bool ahead = true;
  const auto end = Clock::now() + length;
  for (;;) {
    const auto phase_end = std::min(end, Clock::now() + phase);
    while (Clock::now() < phase_end) {
      // The water changes, so that the records differ.
      up.station().sim().set_oxygen(0, static_cast<double>(oxygen) / 10.0);
      oxygen = oxygen >= 95 ? 50 : oxygen + 3;
      std::this_thread::sleep_for(Millis{2000});
    }
    if (Clock::now() >= end) {
      break;
    }
    // The board goes down and boots with the other clock; shuttle starts with it and asks
    // the server for its last time again.
    ahead = !ahead;
    up.shuttle().kill_now();
    ASSERT_TRUE(up.station().restart(ahead ? ahead_of_now() : "")) << up.report();
    ASSERT_TRUE(up.start_shuttle()) << up.report();
    ++clock_changes;
  }
  const bool daemon_ran = up.daemon().running();
  up.daemon().stop();
  const std::vector<std::string> lines = up.data_lines();
  long long lines_ahead = 0;
  const long long now = static_cast<long long>(std::time(nullptr));
  for (const std::string& line : lines) {
    // A line stamped more than an hour past the real clock was written ahead.
    if (std::stoll(line) > now + kLead / 2) {
      ++lines_ahead;
    }
  }
  e2e::wait_until([&] { return soak::tally_records(lines, up.records(), up.key()).lost == 0; },
                  soak::kUploadCatchUp);
  up.shuttle().stop();
  up.stop_server();

  const soak::RecordTally tally = soak::tally_records(lines, up.records(), up.key());
  const data_server::ServerCounters counters = up.counters();
  soak::Figures figures("station_clock");
  figures.add("seconds", static_cast<long long>(length.count()))
      .add("lead_s", static_cast<long long>(kLead))
      .add("clock_changes", clock_changes)
      .add("records_in_file", tally.in_file)
      .add("records_ahead", lines_ahead)
      .add("records_at_server", tally.at_server)
      .add("lost", tally.lost)
      .add("twice", tally.twice)
      .add("differing", tally.differing)
      .add("extra", tally.extra)
      .add("server_requests", static_cast<long long>(counters.requests))
      .add("server_duplicates", static_cast<long long>(counters.duplicates))
      .add("crashed", static_cast<long long>(daemon_ran ? 0 : 1));
  figures.print();

  EXPECT_TRUE(daemon_ran) << up.report();
  EXPECT_GE(clock_changes, 1) << figures.line();
  // Both phases wrote records, or the run proves nothing about the change.
  EXPECT_GT(lines_ahead, 0) << figures.line();
  EXPECT_GT(tally.in_file - lines_ahead, 0) << figures.line();
  EXPECT_EQ(tally.first_problem, "") << figures.line() << up.report();
  EXPECT_EQ(tally.lost, 0) << figures.line();
  EXPECT_EQ(tally.twice, 0) << figures.line();
  EXPECT_EQ(tally.differing, 0) << figures.line();
  EXPECT_EQ(tally.extra, 0) << figures.line();
}

}  // namespace
