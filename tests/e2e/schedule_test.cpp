// The schedule of the real daemon, with its calendar clock set a few seconds before the
// positions under test: the transceiver at the slot, the awake time-out, slots that never
// come, configuration reloads, and a radio that hangs up: a peer on the station's own pseudo
// terminal, and a real device.
//
// Every configuration here reads one sensor with no attempts, so that a measurement at
// position 0 queries nobody and never holds the loop up, and writes the record once per
// slot, so that the station is idle again at the pass after the slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e/harness.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::Station;

// Longer than one sampling interval of the tests, for facts of the next interval.
constexpr Millis kNextInterval{35000};

std::string schedule_config(int interval, int slot, int awake) {
  return "sampling_interval = " + std::to_string(interval) + "\ntx_slot = " + std::to_string(slot) +
         "\nawake_timeout = " + std::to_string(awake) +
         "\nretransmissions = 1\nsensors_active = 1\nsmart_sensor_retries = 0\n";
}

// Sleeps until the daemon's calendar clock has reached seconds.
void sleep_until_calendar(const Station& station, time_t seconds) {
  while (station.calendar_now() < seconds) {
    std::this_thread::sleep_for(Millis{100});
  }
}

TEST(Schedule, TransceiverSwitchesOnAtTheSlotOfEveryInterval) {
  Station station;
  station.write_config(schedule_config(15, 5, 0));
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(5, 2)})) << station.report();

  EXPECT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
  EXPECT_TRUE(station.wait_stdout("Transceiver ON\n", kNextInterval, 0, 3)) << station.report();
  // Always on: no announcement, no switch-off.
  EXPECT_EQ(station.count_stdout("Transceiver OFF"), 0u) << station.report();
  EXPECT_EQ(station.radio().take_pending().find("DOWN"), std::string::npos) << station.report();
}

// tx_slot 3 and awake_timeout 10: "KAV0 DOWN" at position 13, the switch-off at 14. While
// the transceiver is off the shell still runs, but every byte of its answer is refused.
TEST(Schedule, AwakeTimeoutAnnouncesDownThenSwitchesTheTransceiverOff) {
  Station station;
  station.write_config(schedule_config(20, 3, 10));
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(3, 2)})) << station.report();

  ASSERT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
  std::string got;
  ASSERT_TRUE(station.radio().read_until("KAV0 DOWN\r\n", kDeadline, &got)) << station.report();
  EXPECT_EQ(got, "\r\n\r\nBooting KAV0\r\nKAV0 DOWN\r\n") << station.report();
  size_t off_mark = station.stdout_mark();
  EXPECT_EQ(station.count_stdout("Transceiver OFF"), 0u)
      << "off before the announcement" << station.report();
  ASSERT_TRUE(station.wait_stdout("Transceiver OFF\n", kDeadline, off_mark)) << station.report();

  size_t mark = station.stdout_mark();
  const std::string answer = "KAV0 nothing: command not found\r\n";
  ASSERT_TRUE(station.radio().send("KAV0 nothing\r"));
  // Every byte of the answer is refused: one warning, and the repeats of the same second
  // counted into one line that the next second brings.
  const std::string warning = "Warning: Trying to transmit over disabled UART 3\n";
  EXPECT_TRUE(station.wait_stdout("last message repeated ", kDeadline, mark)) << station.report();
  EXPECT_EQ(station.radio().read_quiet(Millis{1000}), "") << station.report();
  std::string out = station.stdout_text().substr(mark);
  size_t refused = station.count_stdout(warning, mark);
  std::smatch repeated;
  for (auto it = out.cbegin(); std::regex_search(
           it, out.cend(), repeated, std::regex("last message repeated ([0-9]+) times\n"));
       it = repeated[0].second) {
    refused += std::stoul(repeated[1].str());
  }
  EXPECT_EQ(refused, answer.size()) << station.report();
}

// Near the end of the interval: the announcement and the switch-off happen only at
// positions that exist. The next interval's slot closes the observation.
struct AwakeEdge {
  const char* name;
  int awake;       // with interval 15 and slot 6
  bool announces;  // "KAV0 DOWN" at position 6 + awake
};

class ScheduleAwakeEdge : public ::testing::TestWithParam<AwakeEdge> {};

TEST_P(ScheduleAwakeEdge, NoSwitchOffBeyondTheInterval) {
  const AwakeEdge& c = GetParam();
  Station station;
  station.write_config(schedule_config(15, 6, c.awake));
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(6, 2)})) << station.report();

  ASSERT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
  ASSERT_TRUE(station.wait_stdout("Transceiver ON\n", kNextInterval, 0, 3)) << station.report();
  std::string radio = station.radio().take_pending();
  EXPECT_EQ(radio.find("KAV0 DOWN\r\n") != std::string::npos, c.announces) << station.report();
  EXPECT_EQ(station.count_stdout("Transceiver OFF"), 0u) << station.report();
}

INSTANTIATE_TEST_SUITE_P(Interval15Slot6, ScheduleAwakeEdge,
                         ::testing::Values(AwakeEdge{"DownAtTheLastPositionOffNever", 8, true},
                                           AwakeEdge{"DownAndOffBeyondTheInterval", 9, false}),
                         [](const ::testing::TestParamInfo<AwakeEdge>& info) {
                           return info.param.name;
                         });

// A slot of 0 (position 0 measures) or at or above the interval never transmits. After
// the positions where it would have, a changed file with a slot a few seconds ahead shows
// that the loop was running all along.
struct DeadSlot {
  const char* name;
  int slot;  // with interval 15
};

class ScheduleDeadSlot : public ::testing::TestWithParam<DeadSlot> {};

TEST_P(ScheduleDeadSlot, NeverSwitchesTheTransceiverOn) {
  Station station;
  station.write_config(schedule_config(15, GetParam().slot, 0));
  // Positions 14, 0, 1, ... 6: position 0 and the slot modulo the interval (0 and 3).
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(0, 2)})) << station.report();

  sleep_until_calendar(station, e2e::kIntervalStart + 7);
  EXPECT_EQ(station.count_stdout("Transceiver ON"), 1u) << station.report();

  station.write_config(schedule_config(15, station.interval_position(15) + 3, 0));
  EXPECT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
}

INSTANTIATE_TEST_SUITE_P(Interval15, ScheduleDeadSlot,
                         ::testing::Values(DeadSlot{"SlotZero", 0},
                                           DeadSlot{"SlotEqualToTheInterval", 15},
                                           DeadSlot{"SlotBeyondTheInterval", 18}),
                         [](const ::testing::TestParamInfo<DeadSlot>& info) {
                           return info.param.name;
                         });

// The first pass reads the configuration file once more, even when its modification time is
// the one start-up saw: a slot written in between, with the old time, is taken.
TEST(Schedule, FirstPassReadsTheFileAgain) {
  Station station;
  station.write_config(schedule_config(20, 0, 0));
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(4, 3)})) << station.report();
  // boot() returns at "Transceiver ON", a second before the first pass.
  station.write_file_same_time("etc/marlune.cfg", schedule_config(20, 4, 0));
  EXPECT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
}

// A file changed while the daemon runs is read at the next pass and the limits are applied
// again: an interval of 5 becomes 60, so the slot 46 comes at position 46 of the minute.
TEST(Schedule, ChangedFileIsReadAtTheNextPassWithTheLimits) {
  Station station;
  station.write_config(schedule_config(20, 3, 0));
  // Calendar second 41 of a minute: position 1 of the 20 s interval.
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(41, 0)})) << station.report();
  ASSERT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();

  station.write_config(schedule_config(5, 46, 0));
  EXPECT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 3)) << station.report();
  EXPECT_TRUE(station.running()) << station.report();
}

// A radio peer that closes its end of the pseudo terminal: the daemon neither spins nor
// stops. It keeps its schedule on little CPU time, and serves a peer that opens the
// terminal again, in both directions.
TEST(Schedule, RadioPeerThatHangsUpIsServedWhenItComesBack) {
  Station station;
  station.write_config(schedule_config(20, 5, 6));
  ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(5, 4)})) << station.report();
  ASSERT_TRUE(station.radio().read_until("Booting KAV0\r\n", kDeadline)) << station.report();

  station.radio().close();
  station.sensor().close();
  auto closed_at = std::chrono::steady_clock::now();
  double cpu_at_close = station.cpu_seconds();
  long wakeups_at_close = station.wakeups();
  ASSERT_GE(cpu_at_close, 0) << station.report();
  ASSERT_GE(wakeups_at_close, 0) << station.report();

  // The slot comes while nobody listens.
  ASSERT_TRUE(station.wait_stdout("Transceiver ON\n", kDeadline, 0, 2)) << station.report();
  double cpu = station.cpu_seconds() - cpu_at_close;
  long wakeups = station.wakeups() - wakeups_at_close;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
  // A loop that spins on the hang-up takes a whole processor.
  EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s" << station.report();
  // Resting, it wakes for its passes and little else; looking at the dead line every 20 ms
  // was 50 wakeups a second.
  EXPECT_LT(wakeups, 10 * wall) << wakeups << " wakeups in " << wall << " s" << station.report();

  ASSERT_TRUE(station.open_peer(3)) << station.report();
  ASSERT_TRUE(station.radio().send("KAV0 nothing\r"));
  EXPECT_TRUE(station.radio().read_until("KAV0 nothing: command not found\r\n", kDeadline))
      << station.report();
  EXPECT_TRUE(station.radio().read_until("KAV0 DOWN\r\n", kDeadline)) << station.report();
  EXPECT_TRUE(station.running()) << station.report();
}

// Points the symbolic link at target in one step, as a device node that comes back.
void point_link(const std::string& link, const std::string& target) {
  std::string fresh = link + ".new";
  unlink(fresh.c_str());
  ASSERT_EQ(symlink(target.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(std::rename(fresh.c_str(), link.c_str()), 0);
}

// A radio on a USB serial adapter that is pulled out and plugged in again. The serial ports
// file names a symbolic link that the test points at a pseudo terminal of its own; closing
// its master hangs the line up, as the adapter's removal does. The daemon neither spins
// nor stops, says once that the line is down, opens the device again every few seconds,
// and serves the new terminal that the link points at later as it served the first.
TEST(Schedule, RealRadioDeviceThatHangsUpIsOpenedAgainWhenItComesBack) {
  Station station;
  std::string first = station.own_terminal(3);
  ASSERT_FALSE(first.empty());
  const std::string link = station.root() + "/ttyUSB0";
  point_link(link, first);
  station.write_serial_ports("pts\npts\npts\n" + link + "\n");
  station.write_config(schedule_config(20, 5, 0));
  ASSERT_TRUE(station.boot()) << station.report();
  ASSERT_TRUE(station.radio().read_until("Booting KAV0\r\n", kDeadline)) << station.report();

  station.radio().close();
  auto closed_at = std::chrono::steady_clock::now();
  double cpu_at_close = station.cpu_seconds();
  long wakeups_at_close = station.wakeups();
  ASSERT_GE(cpu_at_close, 0) << station.report();
  ASSERT_GE(wakeups_at_close, 0) << station.report();
  const std::string down = "Serial device " + link + " is down, opening it again every 3 seconds\n";
  ASSERT_TRUE(station.wait_stdout(down)) << station.report();
  // Long enough for an attempt to open the dead terminal again.
  std::this_thread::sleep_for(Millis{4000});
  double cpu = station.cpu_seconds() - cpu_at_close;
  long wakeups = station.wakeups() - wakeups_at_close;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
  // A loop that spins on the hang-up takes a whole processor.
  EXPECT_LT(cpu, 0.25 * wall) << "CPU " << cpu << " s in " << wall << " s" << station.report();
  // Between the attempts to open it again the station rests: one wakeup a pass, where a
  // look at the dead line every 20 ms was 50 a second.
  EXPECT_LT(wakeups, 10 * wall) << wakeups << " wakeups in " << wall << " s" << station.report();

  std::string second = station.own_terminal(3);
  ASSERT_FALSE(second.empty());
  point_link(link, second);
  // What reaches the device before the station has opened it again is thrown away with
  // the stale input, as at start-up: ask until the station answers.
  bool answered = false;
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!answered && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(station.radio().send("KAV0 nothing\r"));
    answered = station.radio().read_until("KAV0 nothing: command not found\r\n", Millis{500});
  }
  EXPECT_TRUE(answered) << station.report();
  EXPECT_TRUE(station.wait_stdout("Serial device " + link + " is back\n")) << station.report();
  EXPECT_EQ(station.count_stdout(down), 1u) << station.report();
  EXPECT_EQ(station.count_stdout(" is back"), 1u) << station.report();
  EXPECT_TRUE(station.running()) << station.report();
}

}  // namespace
