// The radio channel's far end misbehaving: a peer that closes the pseudo terminal and opens
// it again many times (now and then with an answer still on its way), and a peer that stops
// reading while it sends commands, so that the channel's buffer fills. The daemon never
// blocks (its transmit slots keep coming on time, it answers as soon as someone listens)
// and never spins (it uses a small part of one processor), and its memory stays flat.
//
// No sensors are read (no attempts), so that a measurement never holds the loop up and
// everything the schedule does shows in its slots: one record in each.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/soak/soak.hpp"
#include "tools/concentrator/concentrator_link.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::kDeadline;
using e2e::Millis;

constexpr int kInterval = 15;
constexpr int kSlot = 5;
// The record of a slot is on time within this many seconds of the slot's next position.
constexpr int kLateAfter = 4;
// A loop that spins on a hung-up or full channel takes a whole processor; one that waits
// uses a few per cent. The bound sits far from both.
constexpr double kBusyShare = 0.25;

const std::string kConfig =
    "sampling_interval = 15\n"
    "tx_slot = 5\n"
    "retransmissions = 1\n"
    "sensors_active = 1\n"
    "smart_sensor_retries = 0\n";

// The station's answer to an unknown word, sent behind a command to mark its end.
const std::string kMarker = "KAV0 fin";
const std::string kMarkerAnswer = "KAV0 fin: command not found\r\n";

// Sends a command and the marker; true once the marker's answer came (the command's answer
// before it).
bool asks(ConcentratorLink& link, e2e::SerialPeer& peer, const std::string& command) {
  if (!link.send_command("KAV0", command) || !link.send_line(kMarker)) {
    return false;
  }
  return peer.read_until(kMarkerAnswer, kDeadline);
}

struct PeerRun {
  e2e::Station station;
  ConcentratorLink link;
  soak::Memory memory_start;
  double cpu_start = 0;
  Clock::time_point wall_start;
  long calendar_start = 0;

  // Boots the daemon (on its own pseudo terminals, or on pairs the harness made), waits for
  // its first slot and takes the start figures.
  bool boot(bool own_terminals) {
    station.write_config(kConfig);
    e2e::StartOptions options;
    options.fake_time = e2e::fake_time_before(kSlot, 3);
    options.own_terminals = own_terminals;
    if (!station.boot(options)) {
      return false;
    }
    link.attach(station.radio());
    if (!station.wait_stdout("Transceiver ON", kDeadline, 0, 2) ||
        !asks(link, station.radio(), "uptime")) {
      return false;
    }
    memory_start = soak::memory_of(station.pid());
    cpu_start = station.cpu_seconds();
    wall_start = Clock::now();
    calendar_start = station.calendar_now();
    return true;
  }

  double busy_share() {
    double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    return (station.cpu_seconds() - cpu_start) / wall;
  }

  soak::Pace slots() {
    return soak::pace_of(soak::record_times(station.read_file("kav_measurements.dat")),
                         calendar_start, station.calendar_now(), kInterval, kSlot + 1, 1,
                         kLateAfter);
  }
};

TEST(RadioPeerSoak, PeerThatClosesAndReopensManyTimes) {
  const soak::Seconds length = soak::run_length(soak::Seconds{60}, soak::Seconds{600});
  soak::Random random;
  PeerRun run;
  ASSERT_TRUE(run.boot(false)) << run.station.report();
  e2e::Station& station = run.station;

  long long reopens = 0;
  long long answered = 0;
  long long left_unread = 0;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    // Now and then the peer leaves with an answer on its way.
    if (random.chance(0.3)) {
      ASSERT_TRUE(run.link.send_command("KAV0", "status")) << station.report();
      ++left_unread;
    }
    station.radio().close();
    std::this_thread::sleep_for(Millis{random.between(0, 1500)});
    ASSERT_TRUE(station.open_peer(3)) << station.report();
    ++reopens;
    // What a previous peer left behind is not this one's business.
    station.radio().read_quiet(Millis{200}, Millis{2000});
    if (asks(run.link, station.radio(), "uptime")) {
      ++answered;
    }
  }
  const double busy = run.busy_share();
  const soak::Pace slots = run.slots();
  const soak::Memory memory_end = soak::memory_of(station.pid());
  const bool running = station.running();

  soak::Figures figures("radio_peer_reopens");
  figures.add("seed", std::to_string(random.seed()))
      .add("seconds", static_cast<long long>(length.count()))
      .add("reopens", reopens)
      .add("left_with_answer_unread", left_unread)
      .add("answered_after_reopen", answered)
      .add("unanswered", reopens - answered)
      .add("slots", slots.intervals)
      .add("slots_on_time", slots.on_time)
      .add("slots_missed", slots.missed)
      .add("cpu_share", busy)
      .add_memory(run.memory_start, memory_end)
      .add("crashed", static_cast<long long>(running ? 0 : 1));
  figures.print();

  EXPECT_TRUE(running) << station.report();
  EXPECT_EQ(answered, reopens) << figures.line() << station.report();
  EXPECT_GE(slots.intervals, length.count() / kInterval - 1) << figures.line();
  EXPECT_EQ(slots.on_time, slots.intervals) << figures.line() << station.report();
  EXPECT_LT(busy, kBusyShare) << figures.line();
  EXPECT_LE(memory_end.anon_kib - run.memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - run.memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

// The channel on the daemon's own pseudo terminal, or on a terminal the serial ports file
// names (as a real serial device on the board is named).
class RadioPeerStopsReading : public testing::TestWithParam<bool> {};

TEST_P(RadioPeerStopsReading, DaemonNeitherBlocksNorSpinsWhileTheChannelIsFull) {
  const soak::Seconds length = soak::run_length(soak::Seconds{45}, soak::Seconds{600});
  PeerRun run;
  ASSERT_TRUE(run.boot(GetParam())) << run.station.report();
  e2e::Station& station = run.station;

  // The size of the two long answers, read while the peer still reads.
  const char* const kLong[] = {"status", "help"};
  size_t answer_bytes[2];
  for (int i = 0; i < 2; ++i) {
    std::string got;
    ASSERT_TRUE(run.link.send_command("KAV0", kLong[i]) && run.link.send_line(kMarker));
    ASSERT_TRUE(station.radio().read_until(kMarkerAnswer, kDeadline, &got)) << station.report();
    answer_bytes[i] = got.size() - kMarkerAnswer.size();
  }
  // Commands with long answers, twenty a second, none of them read: the channel fills
  // within seconds and stays full.
  long long commands = 0;
  size_t answers_sent = 0;
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    for (int k = 0; k < 4; ++k) {
      ASSERT_TRUE(run.link.send_command("KAV0", kLong[commands % 2])) << station.report();
      answers_sent += answer_bytes[commands % 2];
      ++commands;
    }
    std::this_thread::sleep_for(Millis{200});
  }
  const double busy = run.busy_share();
  const soak::Pace slots = run.slots();
  // Reading again: what the channel held, then an answer to a new command.
  const size_t held = station.radio().read_quiet(Millis{500}).size();
  const bool answers = asks(run.link, station.radio(), "uptime");
  const soak::Memory memory_end = soak::memory_of(station.pid());
  const bool running = station.running();

  soak::Figures figures(GetParam() ? "radio_peer_full_named_terminal" : "radio_peer_full");
  figures.add("seconds", static_cast<long long>(length.count()))
      .add("commands_unread", commands)
      .add("answer_bytes_due", static_cast<long long>(answers_sent))
      .add("bytes_held_by_channel", static_cast<long long>(held))
      .add("answers_after", static_cast<long long>(answers ? 1 : 0))
      .add("slots", slots.intervals)
      .add("slots_on_time", slots.on_time)
      .add("slots_missed", slots.missed)
      .add("cpu_share", busy)
      .add_memory(run.memory_start, memory_end)
      .add("crashed", static_cast<long long>(running ? 0 : 1));
  figures.print();

  EXPECT_TRUE(running) << station.report();
  EXPECT_TRUE(answers) << figures.line() << station.report();
  // The channel did fill: most of what was due could not be sent.
  EXPECT_LT(held, answers_sent / 2) << figures.line();
  EXPECT_GE(slots.intervals, length.count() / kInterval - 1) << figures.line();
  EXPECT_EQ(slots.on_time, slots.intervals) << figures.line() << station.report();
  EXPECT_LT(busy, kBusyShare) << figures.line();
  EXPECT_LE(memory_end.anon_kib - run.memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
  EXPECT_LE(memory_end.rss_kib - run.memory_start.rss_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

INSTANTIATE_TEST_SUITE_P(Channel, RadioPeerStopsReading, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "NamedTerminal" : "DaemonsPseudoTerminal";
                         });

}  // namespace
