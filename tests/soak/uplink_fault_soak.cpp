// shuttle killed at random moments and started again, and the data server stopped and
// started again, while the daemon appends ten records in every transmit slot: in the end
// the server holds every record line of the data file, each once and as written.
//
// An injection state goes to the server after its record, in an exchange of its own; when
// that exchange breaks off (shuttle killed, server gone) the next pass starts behind the
// record the server already has, so the state is never sent. Such states are counted
// apart: each interruption can lose at most one. A state that reached the server must
// belong to its record and carry the record's state. The server answers slowly, so that
// many interruptions fall in the middle of an exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

const std::string kConfig =
    soak::station_config({.sensors_active = 1, .tx_slot = 3, .retransmissions = 10});

// The injection states of the record lines, by their number, as shuttle names them.
const char* const kStateNames[] = {"disabled", "inactive", "not_injecting", "injecting",
                                   "injection_manual_on"};

TEST(UplinkFaultSoak, ServerHoldsEveryRecordOnceWhateverShuttleAndServerGoThrough) {
  const soak::Seconds length = soak::run_length(soak::Seconds{100}, soak::Seconds{600});
  soak::Random random;
  e2e::UplinkStation up;
  SimSettings sim = up.station().sim().settings();
  sim.retries = 1;
  up.station().sim().set_settings(sim);
  up.daemon().write_config(kConfig);
  ASSERT_TRUE(up.server_running()) << up.report();
  // Replies a fifth of a second late, as over a slow mobile link: shuttle then spends much
  // of its time inside exchanges, where the kills and the server's stops fall.
  up.set_misbehaviour({data_server::Misbehaviour::kSlow, {}, 200});
  ASSERT_TRUE(up.station().boot(e2e::fake_time_before(0, 3))) << up.report();
  ASSERT_TRUE(up.wait_data_lines(1)) << up.report();
  const soak::Memory memory_start = soak::memory_of(up.daemon().pid());
  ASSERT_TRUE(up.start_shuttle()) << up.report();

  long long shuttle_kills = 0;
  long long server_stops = 0;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    // The water changes now and then, so that the records and their states differ.
    up.station().sim().set_oxygen(0, random.between(50, 95) / 10.0);
    std::this_thread::sleep_for(Millis{random.between(10, 3000)});
    int action = random.between(0, 9);
    if (action < 6) {
      // Killed at any moment: often in the middle of the backlog a restart uploads.
      up.shuttle().kill_now();
      ++shuttle_kills;
      std::this_thread::sleep_for(Millis{random.between(0, 1500)});
      ASSERT_TRUE(up.start_shuttle()) << up.report();
    } else {
      up.stop_server();
      ++server_stops;
      std::this_thread::sleep_for(Millis{random.between(100, 6000)});
      std::string error;
      ASSERT_TRUE(up.start_server(&error)) << error << up.report();
    }
  }
  // The daemon stops appending; shuttle, left alone, uploads the rest.
  const soak::Memory memory_end = soak::memory_of(up.daemon().pid());
  const bool daemon_ran = up.daemon().running();
  up.daemon().stop();
  const std::vector<std::string> lines = up.data_lines();
  e2e::wait_until([&] { return up.records().size() >= lines.size(); }, soak::kUploadCatchUp);
  // A state follows its record within the same pass.
  std::this_thread::sleep_for(Millis{1000});
  up.shuttle().stop();
  up.stop_server();

  std::map<long long, const data_server::OxygenRecord*> by_time;
  std::vector<data_server::OxygenRecord> records = up.records();
  std::vector<data_server::StateRecord> states = up.states();
  long long extra_records = 0;
  for (const data_server::OxygenRecord& r : records) {
    if (!by_time.emplace(r.time, &r).second) {
      ++extra_records;  // the same time twice
    }
  }
  std::map<long long, std::vector<const data_server::StateRecord*>> states_by_time;
  long long orphan_states = 0;
  for (const data_server::StateRecord& st : states) {
    if (!st.record_time.has_value()) {
      ++orphan_states;
      continue;
    }
    states_by_time[*st.record_time].push_back(&st);
  }
  long long missing = 0;
  long long mismatched = 0;
  long long states_not_sent = 0;
  long long state_errors = 0;
  std::string first_problem;
  for (const std::string& line : lines) {
    std::vector<std::string> words = e2e::split(line, ' ');
    if (words.size() != 7) {
      ++mismatched;
      first_problem = first_problem.empty() ? "bad line " + line : first_problem;
      continue;
    }
    long long time = std::stoll(words[0]);
    auto found = by_time.find(time);
    if (found == by_time.end()) {
      ++missing;
      first_problem = first_problem.empty() ? "not at the server: " + line : first_problem;
      continue;
    }
    const data_server::OxygenRecord& r = *found->second;
    if (r.key != up.key() || r.oxygen != std::stod(words[1]) ||
        r.temperature != std::stod(words[2]) || r.depth != std::stod(words[3]) ||
        r.salinity != std::stod(words[4]) || r.status != std::stoi(words[5])) {
      ++mismatched;
      first_problem = first_problem.empty() ? "differs at the server: " + line : first_problem;
    }
    by_time.erase(found);
    auto state = states_by_time.find(time);
    if (state == states_by_time.end()) {
      ++states_not_sent;
      continue;
    }
    if (state->second.size() != 1 || state->second[0]->state != kStateNames[std::stoi(words[6])]) {
      ++state_errors;
      first_problem = first_problem.empty() ? "state at the server for " + line : first_problem;
    }
    states_by_time.erase(state);
  }
  extra_records += static_cast<long long>(by_time.size());
  orphan_states += static_cast<long long>(states_by_time.size());
  data_server::ServerCounters counters = up.counters();

  soak::Figures figures("uplink_faults");
  figures.add("seed", std::to_string(random.seed()))
      .add("seconds", static_cast<long long>(length.count()))
      .add("shuttle_kills", shuttle_kills)
      .add("server_stops", server_stops)
      .add("records_in_file", static_cast<long long>(lines.size()))
      .add("records_at_server", static_cast<long long>(records.size()))
      .add("records_missing", missing)
      .add("records_extra", extra_records)
      .add("records_differing", mismatched)
      .add("states_at_server", static_cast<long long>(states.size()))
      .add("states_not_sent", states_not_sent)
      .add("states_wrong", state_errors)
      .add("states_without_record", orphan_states)
      .add("server_requests", static_cast<long long>(counters.requests))
      .add("server_duplicates", static_cast<long long>(counters.duplicates))
      .add("server_refused", static_cast<long long>(counters.refused))
      .add("server_storage_errors", static_cast<long long>(counters.storage_errors))
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(daemon_ran ? 0 : 1));
  figures.print();

  EXPECT_TRUE(daemon_ran) << up.report();
  EXPECT_GE(lines.size(), static_cast<size_t>(length.count() / 15 * 10 - 10)) << figures.line();
  EXPECT_EQ(first_problem, "") << figures.line() << up.report();
  EXPECT_EQ(missing, 0) << figures.line();
  EXPECT_EQ(extra_records, 0) << figures.line();
  EXPECT_EQ(mismatched, 0) << figures.line();
  EXPECT_EQ(state_errors, 0) << figures.line();
  EXPECT_EQ(orphan_states, 0) << figures.line();
  EXPECT_LE(states_not_sent, shuttle_kills + server_stops) << figures.line();
  // A pass starts behind the server's newest record, so nothing is ever sent twice.
  EXPECT_EQ(counters.duplicates, 0u) << figures.line();
  EXPECT_EQ(counters.refused, 0u) << figures.line();
  EXPECT_EQ(counters.storage_errors, 0u) << figures.line();
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
