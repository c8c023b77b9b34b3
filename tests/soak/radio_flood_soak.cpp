// The radio channel flooded at full speed with random bytes and long lines, some of them
// addressed to the station: the schedule keeps its pace (a measurement at the start of
// every interval, the records in every transmit slot), every addressed line is answered,
// the station answers a well-formed command afterwards, and its memory stays flat.
//
// The flood is written as fast as the pseudo terminal takes it, so the station always has
// input waiting: only its limit on what one loop iteration drains lets the once-a-second
// work run. The measurement times come from the station's own history ("last", with a log
// interval of 0 every cycle is kept), the slot times from the data file's records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::kDeadline;
using e2e::Millis;

constexpr int kInterval = 15;
constexpr int kSlot = 5;
constexpr int kRecordsPerSlot = 3;
// A measurement reads its sensor at position 1 (power-on at 0, one second to settle), the
// slot's records come at the slot's next positions. Later than this many seconds counts as
// late: generous for a loaded machine, far below a schedule that stalls under the flood.
constexpr int kLateAfter = 4;

const std::string kConfig =
    "sampling_interval = 15\n"
    "tx_slot = 5\n"
    "retransmissions = 3\n"
    "sensors_active = 1\n"
    "smart_sensor_retries = 1\n"
    "log_interval = 0\n";

// Addressed lines sent whose answers have not come back yet, at most. The station never
// blocks on a full channel: what it cannot send at once is lost. The channel holds some
// 20 KB and an answer is at most 60 bytes (a 39-character line and the text), so the
// answers due always fit, however far behind the machine lets the channel fall; while
// this many are due the writer sends only unaddressed pieces, and the flood goes on.
constexpr long long kAnswersDueMax = 300;

// What the station answers to an addressed line whose command is unknown.
constexpr const char kNotFound[] = ": command not found\r\n";

// The flood's pieces: random bytes, long unaddressed lines, long lines addressed to the
// station, and bursts of short addressed lines. An addressed command is digits, which no
// table row starts with, so each addressed line gets exactly one answer; the short ones
// cost the station the most work per byte received (the answer is longer than the line).
// The pieces are made before the flood and drawn at random from pools, so that the writer
// is never slower than the station's reading and the channel never runs dry.
class Flood {
 public:
  enum Kind { kRandomBytes, kLongLine, kLongAddressed, kShortBurst, kKinds };

  explicit Flood(soak::Random& random) : random_(random) {
    for (int i = 0; i < kPoolSize; ++i) {
      pools_[kRandomBytes].push_back({text(random_.between(1, 4096), 0, 255), 0});
      pools_[kLongLine].push_back({"\r" + text(random_.between(40, 8000), 'a', 'z') + "\r", 0});
      pools_[kLongAddressed].push_back(
          {"\rKAV0 " + text(random_.between(40, 2000), '0', '9') + "\r", 1});
      Piece burst;
      burst.addressed = random_.between(20, 250);
      for (int line = 0; line < burst.addressed; ++line) {
        burst.bytes += "\rKAV0 " + text(random_.between(1, 6), '0', '9') + "\r";
      }
      pools_[kShortBurst].push_back(burst);
    }
  }

  struct Piece {
    std::string bytes;
    int addressed = 0;  // addressed lines in it
  };

  // The next piece, counted by its kind; its addressed lines are added up. A piece with
  // more addressed lines than room (answers that may still be due) gives way to an
  // unaddressed one of the same length class.
  const std::string& next(long long room) {
    int draw = random_.between(0, 9);
    Kind kind = draw < 3   ? kRandomBytes
                : draw < 5 ? kLongLine
                : draw < 6 ? kLongAddressed
                           : kShortBurst;
    const Piece* piece = &pools_[kind][static_cast<size_t>(random_.between(0, kPoolSize - 1))];
    if (piece->addressed > room) {
      kind = kind == kShortBurst ? kRandomBytes : kLongLine;
      piece = &pools_[kind][static_cast<size_t>(random_.between(0, kPoolSize - 1))];
      ++gave_way;
    }
    ++counts[kind];
    addressed_lines += piece->addressed;
    return piece->bytes;
  }

  long long counts[kKinds] = {};
  long long addressed_lines = 0;
  long long gave_way = 0;  // addressed pieces held back while answers were due

 private:
  static constexpr int kPoolSize = 64;

  // length bytes drawn from low to high.
  std::string text(int length, int low, int high) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (char& c : bytes) {
      c = static_cast<char>(random_.between(low, high));
    }
    return bytes;
  }

  soak::Random& random_;
  std::vector<Piece> pools_[kKinds];
};

// Counts the answers in the station's output as it streams in.
class AnswerCounter {
 public:
  void feed(const char* bytes, size_t count) {
    received += static_cast<long long>(count);
    tail_.append(bytes, count);
    const std::string marker = kNotFound;
    for (size_t at = tail_.find(marker); at != std::string::npos; at = tail_.find(marker)) {
      ++answers;
      tail_.erase(0, at + marker.size());
    }
    if (tail_.size() > marker.size()) {
      tail_.erase(0, tail_.size() - marker.size());
    }
  }

  std::atomic<long long> answers{0};
  long long received = 0;

 private:
  std::string tail_;
};

// The calendar times of the station's history entries, from the lines of "last N":
// "KAV0 DATA <time> : <oxygen> <temperature>".
std::vector<long> history_times(const std::string& listing) {
  std::vector<long> times;
  for (const std::string& line : e2e::split(listing, '\n')) {
    size_t at = line.find(" DATA ");
    if (at != std::string::npos) {
      times.push_back(std::stol(line.substr(at + 6)));
    }
  }
  std::sort(times.begin(), times.end());
  return times;
}

TEST(RadioFloodSoak, ScheduleKeepsItsPaceAndTheStationAnswersAfterwards) {
  const soak::Seconds length = soak::run_length(soak::Seconds{60}, soak::Seconds{600});
  soak::Random random;
  e2e::SensingStation s;
  SimSettings sim = s.sim().settings();
  sim.retries = 1;
  s.sim().set_settings(sim);
  s.station().write_config(kConfig);
  ASSERT_TRUE(s.boot(e2e::fake_time_before(0, 3))) << s.report();
  // Warm-up: one whole cycle, so that everything the daemon ever touches is in memory.
  ASSERT_TRUE(s.wait_cycles(1)) << s.report();
  const soak::Memory memory_start = soak::memory_of(s.station().pid());
  const double cpu_start = s.station().cpu_seconds();
  const size_t stdout_start = s.station().stdout_mark();

  const int fd = s.station().radio().fd();
  ASSERT_GE(fd, 0) << s.report();
  Flood flood(random);
  AnswerCounter counter;
  std::atomic<bool> stop_flood{false};
  std::atomic<bool> link_lost{false};
  long long sent = 0;
  // The writer sends piece after piece as fast as the pseudo terminal takes them, each one
  // whole, so that no addressed line is left half-written when it stops.
  std::thread writer([&] {
    while (!stop_flood && !link_lost) {
      const std::string& piece =
          flood.next(kAnswersDueMax - (flood.addressed_lines - counter.answers.load()));
      for (size_t at = 0; at < piece.size() && !link_lost;) {
        pollfd watched = {fd, POLLOUT, 0};
        if (poll(&watched, 1, 100) <= 0) {
          continue;
        }
        if (watched.revents & (POLLHUP | POLLERR)) {
          link_lost = true;
          break;
        }
        ssize_t n = write(fd, piece.data() + at, piece.size() - at);
        if (n > 0) {
          at += static_cast<size_t>(n);
          sent += n;
        }
      }
    }
  });
  char buffer[4096];
  // read_output(wait) takes what the station sent within wait milliseconds.
  auto read_output = [&](int wait) {
    pollfd watched = {fd, POLLIN, 0};
    if (poll(&watched, 1, wait) > 0 && (watched.revents & POLLIN)) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        counter.feed(buffer, static_cast<size_t>(n));
      }
    }
  };
  const long flood_from = s.station().calendar_now();
  const auto flood_end = Clock::now() + length;
  while (Clock::now() < flood_end && !link_lost) {
    read_output(100);
  }
  stop_flood = true;
  writer.join();
  ASSERT_FALSE(link_lost) << s.report();
  // Random bytes may have left a line unfinished: end it, so the next command starts one.
  ASSERT_TRUE(s.station().radio().send("\r")) << s.report();
  // What the channel still holds is worked off: every addressed line gets its answer.
  const auto drain_end = Clock::now() + kDeadline;
  while (counter.answers < flood.addressed_lines && Clock::now() < drain_end) {
    read_output(100);
  }
  const long flood_to = s.station().calendar_now();
  const double cpu_flood = s.station().cpu_seconds() - cpu_start;
  const size_t stdout_during = s.station().stdout_mark() - stdout_start;

  // A well-formed command after the flood, with its framed reply and CRC checked.
  std::string current = s.framed("current");
  EXPECT_EQ(current.rfind("DATA ", 0), 0u) << current << s.report();
  EXPECT_NE(current.find(" 7.5 14.5"), std::string::npos) << current << s.report();
  std::vector<long> measured = history_times(s.ask("last 300"));
  std::vector<long> recorded = soak::record_times(s.station().read_file("kav_measurements.dat"));
  const soak::Memory memory_end = soak::memory_of(s.station().pid());
  const bool running = s.station().running();

  soak::Pace measurements =
      soak::pace_of(measured, flood_from, flood_to, kInterval, 1, 1, kLateAfter);
  soak::Pace slots = soak::pace_of(recorded, flood_from, flood_to, kInterval, kSlot + 1,
                                   kRecordsPerSlot, kLateAfter);
  soak::Figures figures("radio_flood");
  figures.add("seed", std::to_string(random.seed()))
      .add("flood_s", static_cast<long long>(length.count()))
      .add("bytes_sent", sent)
      .add("random_pieces", flood.counts[Flood::kRandomBytes])
      .add("long_lines", flood.counts[Flood::kLongLine])
      .add("long_addressed_lines", flood.counts[Flood::kLongAddressed])
      .add("short_line_bursts", flood.counts[Flood::kShortBurst])
      .add("addressed_lines", flood.addressed_lines)
      .add("answers", counter.answers.load())
      .add("answers_lost", flood.addressed_lines - counter.answers.load())
      .add("addressed_held_back", flood.gave_way)
      .add("intervals", measurements.intervals)
      .add("measurements_on_time", measurements.on_time)
      .add("measurements_off_time", measurements.off_time)
      .add("measurements_missed", measurements.missed)
      .add("slots_on_time", slots.on_time)
      .add("slots_off_time", slots.off_time)
      .add("slots_missed", slots.missed)
      .add("daemon_cpu_s", cpu_flood)
      .add("stdout_bytes", static_cast<long long>(stdout_during))
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(running ? 0 : 1));
  figures.print();

  EXPECT_TRUE(running) << s.report();
  EXPECT_GT(sent, 0) << s.report();
  EXPECT_EQ(counter.answers.load(), flood.addressed_lines) << figures.line() << s.report();
  EXPECT_GE(measurements.intervals, length.count() / kInterval - 1) << figures.line();
  EXPECT_EQ(measurements.on_time, measurements.intervals)
      << figures.line() << "\nmeasurement times " << testing::PrintToString(measured) << s.report();
  EXPECT_EQ(slots.on_time, slots.intervals)
      << figures.line() << "\nrecord times " << testing::PrintToString(recorded) << s.report();
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
