// The data files rotating under shuttle: the daemon of small files (marlune-small-files,
// whose bound is a few hundred record lines' worth of bytes) appends ten records per slot
// for each of four sensors, so that a file is renamed to "<name>.1" and started again every
// few slots, while shuttle is killed at random and started again and the data server is
// stopped and started again. In the end no file ever held more than the bound, every
// record the daemon wrote is at the server once and as written, and the only records
// missing are those of a span shuttle said were rotated away, none of which reached it.
//
// The files start at different fill levels (records of the day before), so that the four
// rotations fall in different slots from the first minute on; the backlog of those records
// is more than shuttle sends before the first rotations, so generations are rotated away
// unsent too. Sensor 3's file starts as a station whose server stayed away longer than a
// generation leaves it: the server's last record of it lies before the first record of its
// ".1", and the records between were in no file the soak saw. shuttle must say that span.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

#ifndef MARLUNE_SMALL_FILES_BINARY
#error "MARLUNE_SMALL_FILES_BINARY must name the daemon of small data files"
#endif

constexpr int kSensors = 4;
// marlune-small-files' bound on one data file, in bytes.
constexpr long kBound = 4 * 1024;
// One record line as the daemon writes it here: "1704067203 7.5 14.5 2 33.0 1 2\n".
constexpr long kLineBytes = 31;
constexpr long kSlotBytes = 10 * kLineBytes;

const std::string kConfig =
    soak::station_config({.sensors_active = 4, .tx_slot = 3, .retransmissions = 10});

// Long enough for shuttle's pause of 10 s between two passes and the backlog behind it.
constexpr Millis kCatchUp{120000};

// A record line of the day before, at time.
std::string old_line(long long time) {
  return std::to_string(time) + " 7.4 13.9 2 33.0 1 2\n";
}

// Lines of the day before from time on, one a second, as many as fit in bytes.
std::string old_lines(long long* time, long bytes) {
  std::string text;
  while (static_cast<long>(text.size()) + kLineBytes <= bytes) {
    text += old_line((*time)++);
  }
  return text;
}

struct Span {
  long long from;
  long long to;
  bool operator<(const Span& other) const {
    return from != other.from ? from < other.from : to < other.to;
  }
};
using Spans = std::set<Span>;

// Whether time lies in a span said rotated away: after the server's last time and before
// the first record of the generation that was kept.
bool within(const Spans& spans, long long time) {
  for (const Span& span : spans) {
    if (span.from < time && time < span.to) {
      return true;
    }
  }
  return false;
}

// The spans shuttle has said so far, by the file's name as shuttle was given it.
std::map<std::string, Spans> spans_said(e2e::UplinkStation& up) {
  static const std::regex saying(
      "Records of (\\S+) from (-?[0-9]+) to (-?[0-9]+) were rotated away before they were "
      "sent\n");
  std::map<std::string, Spans> said;
  std::string err = up.shuttle().stderr_text();
  for (std::sregex_iterator it(err.begin(), err.end(), saying), stop; it != stop; ++it) {
    said[(*it)[1]].insert({std::stoll((*it)[2]), std::stoll((*it)[3])});
  }
  return said;
}

// What the soak saw of one sensor's files while the daemon ran.
struct Files {
  std::map<long long, std::string> lines;  // every record line seen, by its time
  long largest = 0;                        // the most bytes either generation held
  long over_bound = 0;                     // looks that found a generation past the bound
  long rotations = 0;                      // times the file was seen started again
  ino_t last_identity = 0;                 // the file's inode and size at the last look
  long last_size = -1;
};

void look_at(e2e::UplinkStation& up, int sensor, Files* files) {
  for (const std::string& name :
       {e2e::UplinkStation::data_file(sensor) + ".1", e2e::UplinkStation::data_file(sensor)}) {
    struct stat info {};
    if (stat((up.root() + "/" + name).c_str(), &info) != 0) {
      continue;
    }
    std::string text = up.daemon().read_file(name);
    long size = static_cast<long>(text.size());
    if (name == e2e::UplinkStation::data_file(sensor)) {
      // The file only grows until a rotation starts it again, with another identity or the
      // freed one of the generation it replaced: a smaller size or a new inode is one
      // rotation (a generation lasts many looks).
      if (files->last_size >= 0 &&
          (info.st_ino != files->last_identity || size < files->last_size)) {
        ++files->rotations;
      }
      files->last_identity = info.st_ino;
      files->last_size = size;
    }
    files->largest = std::max(files->largest, size);
    files->over_bound += size > kBound ? 1 : 0;
    for (const std::string& line : e2e::complete_lines(text)) {
      std::vector<std::string> words = e2e::split(line, ' ');
      if (!words.empty()) {
        files->lines.emplace(std::stoll(words[0]), line);
      }
    }
  }
}

TEST(RotationSoak, EveryRecordReachesTheServerOnceOrInASpanSaidRotatedAway) {
  const soak::Seconds length = soak::run_length(soak::Seconds{100}, soak::Seconds{600});
  soak::Random random;
  e2e::UplinkStation up(kSensors);
  up.station().set_program(MARLUNE_SMALL_FILES_BINARY);
  SimSettings sim = up.station().sim().settings();
  sim.retries = 1;
  up.station().sim().set_settings(sim);
  ASSERT_TRUE(up.server_running()) << up.report(kSensors);

  // Sensor 3's earlier life: its last record at the server at gap_from, then a generation
  // renamed to ".1" that starts at gap_to; what lay between was rotated away.
  up.daemon().write_config(kConfig);
  const long long gap_from = e2e::kIntervalStart - 86400;
  up.daemon().write_file(e2e::UplinkStation::data_file(3), old_line(gap_from));
  ASSERT_TRUE(up.shuttle().start(
      {"-e", "-p", std::to_string(up.port()), "-c", up.config_path(), up.data_path(3)}))
      << up.report(kSensors);
  ASSERT_EQ(up.shuttle().wait_exit(), 0) << up.report(kSensors);
  ASSERT_EQ(up.records(3).size(), 1u) << up.report(kSensors);
  const long long gap_to = gap_from + 5000;
  long long time = gap_to;
  up.daemon().write_file(e2e::UplinkStation::data_file(3) + ".1", old_lines(&time, kBound - 100));
  up.daemon().write_file(e2e::UplinkStation::data_file(3),
                         old_lines(&time, kBound - kSlotBytes * 5 / 2));
  // Sensors 0 to 2: a file of the day before, each two slots further from its bound than
  // the one before (their first rotations in slots 1, 3 and 5).
  for (int sensor = 0; sensor < 3; sensor++) {
    long long from = e2e::kIntervalStart - 43200 + sensor * 10000;
    up.daemon().write_file(e2e::UplinkStation::data_file(sensor),
                           old_lines(&from, kBound - kSlotBytes * (1 + 2 * sensor) + 5));
  }
  Files files[kSensors];
  for (int sensor = 0; sensor < kSensors; sensor++) {
    look_at(up, sensor, &files[sensor]);
  }

  // Replies a twentieth of a second late: the interruptions fall inside exchanges, and one
  // shuttle still keeps up with four sensors' forty records a slot.
  up.set_misbehaviour({data_server::Misbehaviour::kSlow, {}, 50});
  ASSERT_TRUE(up.station().boot(e2e::fake_time_before(0, 3))) << up.report(kSensors);
  ASSERT_TRUE(up.wait_data_lines(1)) << up.report(kSensors);
  const soak::Memory memory_start = soak::memory_of(up.daemon().pid());
  ASSERT_TRUE(up.start_shuttle_for_sensors(kSensors)) << up.report(kSensors);

  long long shuttle_kills = 0;
  long long server_stops = 0;
  const auto end = Clock::now() + length;
  // Looks at the files every half second while waiting: a generation lasts several slots,
  // so every line is seen before its generation is replaced.
  auto wait_looking = [&](Millis pause) {
    const auto until = Clock::now() + pause;
    do {
      for (int sensor = 0; sensor < kSensors; sensor++) {
        look_at(up, sensor, &files[sensor]);
      }
      std::this_thread::sleep_for(std::min(Millis{500}, pause));
    } while (Clock::now() < until);
  };
  while (Clock::now() < end) {
    for (int sensor = 0; sensor < kSensors; sensor++) {
      up.station().sim().set_oxygen(sensor, random.between(50, 95) / 10.0);
    }
    wait_looking(Millis{random.between(10, 3000)});
    if (random.between(0, 9) < 6) {
      up.shuttle().kill_now();
      ++shuttle_kills;
      wait_looking(Millis{random.between(0, 1500)});
      ASSERT_TRUE(up.start_shuttle_for_sensors(kSensors)) << up.report(kSensors);
    } else {
      up.stop_server();
      ++server_stops;
      wait_looking(Millis{random.between(100, 6000)});
      std::string error;
      ASSERT_TRUE(up.start_server(&error)) << error << up.report(kSensors);
    }
  }
  const soak::Memory memory_end = soak::memory_of(up.daemon().pid());
  const bool daemon_ran = up.daemon().running();
  up.daemon().stop();
  for (int sensor = 0; sensor < kSensors; sensor++) {
    look_at(up, sensor, &files[sensor]);
  }
  // Shuttle, left alone, uploads the rest: everything but the spans it said rotated away.
  // Sensor 3's server record of the day before is in none of its files.
  e2e::wait_until(
      [&] {
        std::map<std::string, Spans> said = spans_said(up);
        for (int sensor = 0; sensor < kSensors; sensor++) {
          size_t owed = sensor == 3 ? 1 : 0;
          for (const auto& [t, line] : files[sensor].lines) {
            owed += within(said[up.data_path(sensor)], t) ? 0 : 1;
          }
          if (up.records(sensor).size() < owed) {
            return false;
          }
        }
        return true;
      },
      kCatchUp);
  up.shuttle().stop();
  up.stop_server();
  std::map<std::string, Spans> said = spans_said(up);

  long long lines_total = 0;
  long long missing = 0;
  long long extra = 0;
  long long differing = 0;
  long long rotations = 0;
  long long over_bound = 0;
  long largest = 0;
  long long spans_said = 0;
  long long spans_wrong = 0;
  std::string first_problem;
  auto problem = [&](const std::string& text) {
    first_problem = first_problem.empty() ? text : first_problem;
  };
  long long lost_as_said = 0;
  for (int sensor = 0; sensor < kSensors; sensor++) {
    const Files& seen = files[sensor];
    lines_total += static_cast<long long>(seen.lines.size());
    rotations += seen.rotations;
    over_bound += seen.over_bound;
    largest = std::max(largest, seen.largest);
    std::map<long long, data_server::OxygenRecord> at_server;
    for (const data_server::OxygenRecord& r : up.records(sensor)) {
      if (!at_server.emplace(r.time, r).second) {
        ++extra;
        problem("sensor " + std::to_string(sensor) +
                " twice at the server: " + std::to_string(r.time));
      }
    }
    if (sensor == 3) {
      at_server.erase(gap_from);
    }
    const Spans& spans = said[up.data_path(sensor)];
    spans_said += static_cast<long long>(spans.size());
    if (sensor == 3 && spans.count({gap_from, gap_to}) == 0) {
      ++spans_wrong;
      problem("sensor 3: the span rotated away before the run was not said");
    }
    for (const auto& [t, line] : seen.lines) {
      auto found = at_server.find(t);
      bool in_span = within(spans, t);
      if (found == at_server.end()) {
        // Lost: only where shuttle said so.
        lost_as_said += in_span ? 1 : 0;
        missing += in_span ? 0 : 1;
        if (!in_span) {
          problem("sensor " + std::to_string(sensor) + " not at the server: " + line);
        }
        continue;
      }
      if (in_span) {
        // A span said takes in only records the server never got.
        ++spans_wrong;
        problem("sensor " + std::to_string(sensor) +
                " said rotated away, yet at the server: " + line);
      }
      std::vector<std::string> words = e2e::split(line, ' ');
      const data_server::OxygenRecord& r = found->second;
      if (words.size() != 7 || r.oxygen != std::stod(words[1]) ||
          r.temperature != std::stod(words[2]) || r.depth != std::stod(words[3]) ||
          r.salinity != std::stod(words[4]) || r.status != std::stoi(words[5])) {
        ++differing;
        problem("sensor " + std::to_string(sensor) + " differs at the server: " + line);
      }
      at_server.erase(found);
    }
    extra += static_cast<long long>(at_server.size());
    if (!at_server.empty()) {
      problem("sensor " + std::to_string(sensor) +
              " at the server but in no file: " + std::to_string(at_server.begin()->first));
    }
  }
  data_server::ServerCounters counters = up.counters();

  soak::Figures figures("rotation");
  figures.add("seed", std::to_string(random.seed()))
      .add("seconds", static_cast<long long>(length.count()))
      .add("sensors", static_cast<long long>(kSensors))
      .add("bound_bytes", static_cast<long long>(kBound))
      .add("largest_file_bytes", static_cast<long long>(largest))
      .add("looks_over_bound", over_bound)
      .add("rotations", rotations)
      .add("shuttle_kills", shuttle_kills)
      .add("server_stops", server_stops)
      .add("records_written", lines_total)
      .add("records_missing", missing)
      .add("records_extra", extra)
      .add("records_differing", differing)
      .add("spans_said", spans_said)
      .add("records_lost_as_said", lost_as_said)
      .add("spans_wrong", spans_wrong)
      .add("server_requests", static_cast<long long>(counters.requests))
      .add("server_duplicates", static_cast<long long>(counters.duplicates))
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(daemon_ran ? 0 : 1));
  figures.print();

  EXPECT_TRUE(daemon_ran) << up.report(kSensors);
  EXPECT_EQ(first_problem, "") << figures.line() << up.report(kSensors);
  EXPECT_EQ(over_bound, 0) << figures.line();
  EXPECT_LE(largest, kBound) << figures.line();
  // Sensors 0 to 2 rotate in slots 1, 3 and 5, sensor 3 in slot 3.
  EXPECT_GE(rotations, kSensors) << figures.line();
  EXPECT_EQ(missing, 0) << figures.line();
  EXPECT_EQ(extra, 0) << figures.line();
  EXPECT_EQ(differing, 0) << figures.line();
  EXPECT_EQ(spans_wrong, 0) << figures.line();
  EXPECT_EQ(counters.duplicates, 0u) << figures.line();
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
