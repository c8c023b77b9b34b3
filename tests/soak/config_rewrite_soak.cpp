// The configuration file rewritten by shuttle many times a second while the daemon reloads
// it: every setting the daemon shows is one that a complete file held, never a mix of two
// files nor a number cut short.
//
// shuttle uploads a feed of records to a scripted server whose every configuration reply
// carries new thresholds, so that it rewrites the file after each record. Generation k of
// the thresholds is open 5.00 + k/100 and close 9.99 - k/100 (k modulo 100): a daemon that
// read half of one file and half of another, or a number the writer had not finished,
// shows a pair that no generation has. The other settings never change and must stay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/shuttle_harness.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/fakes/scripted_server.hpp"
#include "tests/soak/soak.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

const std::string kConfig =
    "sampling_interval = 20\n"
    "sensors_active = 1\n"
    "tx_slot = 5\n"
    "retransmissions = 2\n"
    "smart_sensor_retries = 1\n"
    "oxygen_low_1 = 5.00\n"
    "oxygen_high_1 = 9.99\n";

// Lines of "status" that the rewrites must leave as they are.
const char* const kSteadyLines[] = {
    "ID equipo: KAV0\r\n",    "Intervalo muestreo: 20 seg\r\n", "Slot de transmision: 5\r\n",
    "Retransmisiones: 2\r\n", "Sensores activos: 1\r\n",        "Cambios de configuracion: 1\r\n",
};

// Records in shuttle's feed: one rewrite each per run of shuttle.
constexpr int kFeedRecords = 200;

// The hundredths of generation k's thresholds.
int open_of(long k) {
  return 500 + static_cast<int>(k % 100);
}
int close_of(long k) {
  return 999 - static_cast<int>(k % 100);
}

std::string hundredths_text(int hundredths) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%02d", hundredths / 100, hundredths % 100);
  return text;
}

// The text of "status" between label and the unit: "Minimo de oxigeno: 5.07 mg/l".
std::string limit_in(const std::string& status, const std::string& label) {
  size_t at = status.find(label);
  if (at == std::string::npos) {
    return "";
  }
  at += label.size();
  size_t end = status.find(" mg/l", at);
  return end == std::string::npos ? "" : status.substr(at, end - at);
}

// The hundredths of a "d.dd" text; -1 for any other form.
int hundredths_of(const std::string& text) {
  int whole = 0;
  int part = 0;
  char tail = 0;
  if (text.size() != 4 || std::sscanf(text.c_str(), "%d.%2d%c", &whole, &part, &tail) != 2) {
    return -1;
  }
  return whole * 100 + part;
}

TEST(ConfigRewriteSoak, DaemonShowsOnlySettingsThatAWholeFileHeld) {
  const soak::Seconds length = soak::run_length(soak::Seconds{90}, soak::Seconds{600});
  e2e::SensingStation s;
  SimSettings sim = s.sim().settings();
  sim.retries = 1;
  s.sim().set_settings(sim);
  s.station().write_config(kConfig);
  const std::string config_path = s.station().root() + "/etc/marlune.cfg";
  std::string feed;
  for (int i = 0; i < kFeedRecords; ++i) {
    feed += std::to_string(1000 + i) + " 7.5 14.5 2 33.0 1 2\n";
  }
  s.station().write_file("feed/pen9_oxygen_1_0.dat", feed);
  const std::string feed_path = s.station().root() + "/feed/pen9_oxygen_1_0.dat";

  std::atomic<long> generations{0};
  ScriptedServer server([&](const std::string& request) {
    if (request.find("/last") != std::string::npos) {
      return ScriptedReply::answer("{\"timestamp\": 0}");
    }
    if (request.find("/configuration/") != std::string::npos) {
      long k = generations++;
      return ScriptedReply::answer(
          "{\"low\": 4.0, \"high\": 11.0, \"open\": " + hundredths_text(open_of(k)) +
          ", \"close\": " + hundredths_text(close_of(k)) + ", \"operationmode\": \"auto\"}");
    }
    return ScriptedReply::answer("{\"result\": \"stored\"}");
  });
  ASSERT_TRUE(server.ok());

  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  const soak::Memory memory_start = soak::memory_of(s.station().pid());
  const size_t stdout_start = s.station().stdout_mark();

  e2e::Shuttle shuttle;
  const std::vector<std::string> shuttle_args = {"-e", "-p",        std::to_string(server.port()),
                                                 "-c", config_path, feed_path};
  long long shuttle_runs = 0;
  long long shuttle_failures = 0;
  long long asked = 0;
  long long mixed_or_cut = 0;
  long long steady_errors = 0;
  std::set<std::pair<int, int>> shown;
  std::string first_problem;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    if (!shuttle.running()) {
      if (shuttle_runs > 0 && shuttle.wait_exit() != 0) {
        ++shuttle_failures;
        first_problem = first_problem.empty() ? shuttle.report() : first_problem;
      }
      ASSERT_TRUE(shuttle.start(shuttle_args));
      ++shuttle_runs;
    }
    std::string status = s.ask("status");
    ++asked;
    std::string low = limit_in(status, "Minimo de oxigeno: ");
    std::string high = limit_in(status, "Maximo de oxigeno: ");
    int open = hundredths_of(low);
    int close = hundredths_of(high);
    // The file the test wrote (5.00, 9.99) is generation 0's pair too.
    if (open < 500 || open > 599 || close != 1499 - open) {
      ++mixed_or_cut;
      first_problem = first_problem.empty() ? "shown " + low + " and " + high + " in\n" + status
                                            : first_problem;
    } else {
      shown.insert({open, close});
    }
    for (const char* line : kSteadyLines) {
      if (status.find(line) == std::string::npos) {
        ++steady_errors;
        first_problem =
            first_problem.empty() ? std::string("no ") + line + " in\n" + status : first_problem;
      }
    }
    std::this_thread::sleep_for(Millis{200});
    // shuttle ends by itself at the end of its feed; wait_exit reaps it.
    shuttle.wait_exit(Millis{0});
  }
  shuttle.stop();
  const std::string out = s.station().stdout_text().substr(stdout_start);
  const long long reload_errors =
      static_cast<long long>(s.station().count_stdout("marlune.cfg", stdout_start));
  const soak::Memory memory_end = soak::memory_of(s.station().pid());
  const bool running = s.station().running();

  soak::Figures figures("config_rewrite");
  figures.add("seconds", static_cast<long long>(length.count()))
      .add("shuttle_runs", shuttle_runs)
      .add("shuttle_failures", shuttle_failures)
      .add("rewrites_served", static_cast<long long>(generations.load()))
      .add("status_asked", asked)
      .add("settings_shown_distinct", static_cast<long long>(shown.size()))
      .add("mixed_or_cut", mixed_or_cut)
      .add("steady_setting_errors", steady_errors)
      .add("reload_messages", reload_errors)
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(running ? 0 : 1));
  figures.print();

  EXPECT_TRUE(running) << s.report();
  EXPECT_EQ(first_problem, "") << figures.line();
  EXPECT_EQ(mixed_or_cut, 0) << figures.line();
  EXPECT_EQ(steady_errors, 0) << figures.line();
  EXPECT_EQ(shuttle_failures, 0) << figures.line();
  // The daemon says nothing about its configuration file unless a read failed.
  EXPECT_EQ(reload_errors, 0) << figures.line() << out;
  // Each run of shuttle rewrote the file once per record, and the daemon followed.
  EXPECT_GE(generations.load(), (shuttle_runs - 1) * kFeedRecords) << figures.line();
  EXPECT_GE(shown.size(), 3u) << figures.line();
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
