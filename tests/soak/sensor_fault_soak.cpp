// Four simulated sensors failing at random, with every fault of the sensor simulator, over
// many measurement cycles: each failed reading leaves exactly the event the station's
// reading rules give it in the event log, the valves follow the controller's rules, the
// daemon keeps running and its memory stays flat.
//
// Before each cycle every sensor gets a script of one fault per attempt (the attempts that
// the script does not cover get the sensor's steady fault, drawn from the whole list, the
// calibration faults included, which leave a measurement alone) and a dissolved oxygen
// below, at, between or above its limits. The simulator records how each answer reads on
// the station's side; from that the test knows which event each sensor's reading must
// leave and where each valve must stand.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"

namespace {

using e2e::Millis;

constexpr int kSensors = 4;
constexpr int kRetries = 3;
constexpr int kValves = 2;  // sensors 0 and 1 have a valve
constexpr double kLow = 6.0;
constexpr double kHigh = 8.0;

// A 20 s interval leaves room for four sensors that each take their longest time (a
// silent sensor costs the station's 2 to 3 s read time-out, three slow answers some 4 s).
const std::string kConfig =
    "sampling_interval = 20\n"
    "tx_slot = 15\n"
    "retransmissions = 1\n"
    "sensors_active = 4\n"
    "smart_sensor_retries = 3\n"
    "valve_type = normally_open\n"
    "oxygen_low_1 = 6.00\noxygen_low_2 = 6.00\noxygen_low_3 = 6.00\noxygen_low_4 = 6.00\n"
    "oxygen_high_1 = 8.00\noxygen_high_2 = 8.00\noxygen_high_3 = 8.00\noxygen_high_4 = 8.00\n";

constexpr const char kNoAnswer[] = "Error reading sensor";
constexpr const char kBadCrc[] = "Bad CRC from smart sensor";
constexpr const char kBadFields[] = "Error parsing string from smart sensor";

// Faults that change a measurement's answer, alone and combined with a pacing fault.
const char* const kMeasurementFaults[] = {
    "silence",         "bad_checksum",      "nan_temperature", "nan_oxygen", "few_fields",
    "overlong",        "byte_ff",           "short",           "short:0",    "short:4",
    "short:5",         "short:30",          "pieces",          "slow",       "bad_checksum+pieces",
    "nan_oxygen+slow", "few_fields+pieces", "overlong+pieces",
};
// Faults of calibration requests: as a steady fault they leave the measurement good.
const char* const kCalibrationFaults[] = {"caloxy_bad", "caloxy_silent"};

// Oxygen values: below, at the low limit (opens), between, at the high limit (changes
// nothing), above (closes).
const double kOxygenValues[] = {4.0, kLow, 7.0, kHigh, 9.5};

Fault fault_of(const std::string& text) {
  Fault fault;
  std::string error;
  EXPECT_TRUE(fault_parse(text, &fault, &error)) << text << ": " << error;
  return fault;
}

struct SensorPlan {
  std::vector<Fault> script;
  Fault steady;
  double oxygen = 7.0;
};

// One logged event: its text and the sensor.
struct Event {
  std::string message;
  int sensor = 0;
  bool operator==(const Event&) const = default;
};

std::string events_text(const std::vector<Event>& events) {
  std::ostringstream out;
  for (const Event& e : events) {
    out << "[" << e.message << " " << e.sensor << "] ";
  }
  return out.str();
}

// The events in the log file's lines "<time stamp>: <message> <sensor>".
std::vector<Event> logged_events(const std::string& text) {
  std::vector<Event> events;
  for (const std::string& line : e2e::split(text, '\n')) {
    for (const char* message : {kNoAnswer, kBadCrc, kBadFields}) {
      size_t at = line.find(message);
      if (at != std::string::npos) {
        events.push_back({message, std::stoi(line.substr(at + std::string(message).size()))});
      }
    }
  }
  return events;
}

// What the station makes of one sensor's answers in a cycle: the event it logs (empty for
// a good reading) and whether the reading was good.
struct Outcome {
  std::string event;
  bool good = false;
  int attempts = 0;
};

Outcome outcome_of(const std::vector<Exchange>& attempts) {
  Outcome outcome;
  outcome.attempts = static_cast<int>(attempts.size());
  if (attempts.empty()) {
    return outcome;
  }
  switch (attempts.back().view.verdict) {
    case StationVerdict::kGoodReading:
      outcome.good = true;
      break;
    case StationVerdict::kReadError:
      outcome.event = kNoAnswer;
      break;
    case StationVerdict::kBadFrame:
      outcome.event = kBadCrc;
      break;
    case StationVerdict::kBadFields:
      outcome.event = kBadFields;
      break;
    default:
      outcome.event = "?";
      break;
  }
  return outcome;
}

TEST(SensorFaultSoak, EveryFailureLeavesItsEventAndTheValvesFollowTheRules) {
  const soak::Seconds length = soak::run_length(soak::Seconds{120}, soak::Seconds{600});
  soak::Random random;
  e2e::SensingStation s(kSensors);
  SimSettings sim = s.sim().settings();
  sim.retries = kRetries;
  // Slow answers one byte every 30 ms, pieces 300 ms apart: well within the station's read
  // time-out, so that they read as good, and short enough for four sensors per interval.
  sim.timing.byte_interval_ms = 30;
  sim.timing.piece_pause_ms = 300;
  s.sim().set_settings(sim);
  s.station().write_config(kConfig);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1, Millis{60000})) << s.report();
  const soak::Memory memory_start = soak::memory_of(s.station().pid());

  // Where each valve stands: the level in its file after the warm-up cycle.
  std::string level[kValves];
  for (int v = 0; v < kValves; ++v) {
    level[v] = s.station().read_file("tmp/valve" + std::to_string(v));
  }
  long long cycles = 0;
  long long readings = 0;
  long long failed_readings = 0;
  long long faulty_answers = 0;
  long long events_expected = 0;
  long long events_logged = 0;
  long long event_mismatches = 0;
  long long valve_checks = 0;
  long long valve_errors = 0;
  long long close_line_errors = 0;
  std::map<std::string, long long> faults_used;
  std::string first_problem;
  auto problem = [&](const std::string& text) {
    if (first_problem.empty()) {
      first_problem = "cycle " + std::to_string(cycles) + ": " + text;
    }
  };

  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
    SensorPlan plan[kSensors];
    for (int i = 0; i < kSensors; ++i) {
      int covered = random.between(0, kRetries);
      for (int k = 0; k < covered; ++k) {
        plan[i].script.push_back(
            random.chance(0.3)
                ? Fault{}
                : fault_of(
                      kMeasurementFaults[random.between(0, std::size(kMeasurementFaults) - 1)]));
      }
      int steady = random.between(
          0, std::size(kMeasurementFaults) + std::size(kCalibrationFaults));  // last: none
      if (steady < static_cast<int>(std::size(kMeasurementFaults))) {
        plan[i].steady = fault_of(kMeasurementFaults[steady]);
      } else if (steady <
                 static_cast<int>(std::size(kMeasurementFaults) + std::size(kCalibrationFaults))) {
        plan[i].steady = fault_of(kCalibrationFaults[steady - std::size(kMeasurementFaults)]);
        ++faults_used[fault_text(plan[i].steady)];
      }
      plan[i].oxygen = kOxygenValues[random.between(0, std::size(kOxygenValues) - 1)];
      s.sim().set_script(i, plan[i].script);
      s.sim().set_fault(i, plan[i].steady);
      s.sim().set_oxygen(i, plan[i].oxygen);
    }
    const uint64_t exchanges_before =
        s.sim().exchanges().empty() ? 0 : s.sim().exchanges().back().number;
    const size_t log_before = s.station().read_file("var/log/marlune.log").size();
    const size_t stdout_before = s.station().stdout_mark();
    ASSERT_TRUE(s.wait_cycles(1, Millis{60000})) << first_problem << s.report();
    ++cycles;

    // The attempts of this cycle, sensor by sensor.
    std::vector<Exchange> attempts[kSensors];
    std::vector<Exchange> this_cycle;
    for (const Exchange& e : s.sim().exchanges()) {
      if (e.number > exchanges_before && e.kind == SensorRequest::kMeasure) {
        this_cycle.push_back(e);
        attempts[e.sensor].push_back(e);
        ++faults_used[fault_text(e.fault)];
        faulty_answers += e.fault.flags != 0 ? 1 : 0;
      }
    }
    std::vector<Event> expected;
    Outcome outcome[kSensors];
    for (int i = 0; i < kSensors; ++i) {
      outcome[i] = outcome_of(attempts[i]);
      ++readings;
      if (outcome[i].attempts == 0) {
        problem("sensor " + std::to_string(i) + " was not asked");
      }
      if (!outcome[i].event.empty()) {
        ++failed_readings;
        expected.push_back({outcome[i].event, i});
      }
    }
    std::vector<Event> logged =
        logged_events(s.station().read_file("var/log/marlune.log").substr(log_before));
    events_expected += static_cast<long long>(expected.size());
    events_logged += static_cast<long long>(logged.size());
    if (logged != expected) {
      ++event_mismatches;
      problem("events expected " + events_text(expected) + "logged " + events_text(logged) + "\n" +
              e2e::sensing_exchanges_text(this_cycle));
    }

    // Failed readings count as oxygen -1.0: at or below the low limit, the valve opens.
    // A normally open valve injects while released ("0").
    size_t closes_expected = 0;
    for (int v = 0; v < kValves; ++v) {
      double value = outcome[v].good ? plan[v].oxygen : -1.0;
      if (value <= kLow) {
        level[v] = "0";
      } else if (value > kHigh) {
        level[v] = "1";
        ++closes_expected;
      }
      std::string now = s.station().read_file("tmp/valve" + std::to_string(v));
      ++valve_checks;
      if (now != level[v]) {
        ++valve_errors;
        problem("valve " + std::to_string(v) + " at \"" + now + "\", expected \"" + level[v] +
                "\" for oxygen " + std::to_string(value));
        level[v] = now;
      }
    }
    if (s.station().count_stdout("Close valve ", stdout_before) != closes_expected) {
      ++close_line_errors;
      problem("expected " + std::to_string(closes_expected) + " \"Close valve\" lines");
    }
  }
  const soak::Memory memory_end = soak::memory_of(s.station().pid());
  const bool running = s.station().running();

  std::string used;
  for (const auto& [name, count] : faults_used) {
    used += (used.empty() ? "" : ",") + name + ":" + std::to_string(count);
  }
  soak::Figures figures("sensor_faults");
  figures.add("seed", std::to_string(random.seed()))
      .add("cycles", cycles)
      .add("sensor_readings", readings)
      .add("faulty_answers", faulty_answers)
      .add("failed_readings", failed_readings)
      .add("events_expected", events_expected)
      .add("events_logged", events_logged)
      .add("event_mismatches", event_mismatches)
      .add("valve_checks", valve_checks)
      .add("valve_errors", valve_errors)
      .add("close_line_errors", close_line_errors)
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(running ? 0 : 1))
      .add("faults_used", used);
  figures.print();

  EXPECT_TRUE(running) << s.report();
  EXPECT_GE(cycles, length.count() / 20 - 1) << figures.line();
  EXPECT_EQ(first_problem, "") << figures.line();
  EXPECT_EQ(event_mismatches, 0) << figures.line();
  EXPECT_EQ(events_logged, events_expected) << figures.line();
  EXPECT_EQ(valve_errors, 0) << figures.line();
  EXPECT_EQ(close_line_errors, 0) << figures.line();
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
