// The data file's place made unusable and its disk filled up while the daemon runs: the
// daemon says so at every attempt, carries on (its schedule, its shell), and appends again
// once there is room, leaving a file of whole record lines; the configuration file and the
// EEPROM image stay whole when a write fails for lack of room.
//
// The tests run as root, where permission bits do not stop a write, so the place is made
// unusable by a folder in the file's place or by a read-only mount; the disk is a small
// tmpfs mounted on the board root's etc/, filled by a file of the test's own. Where no
// tmpfs can be mounted the cases that need one are skipped with the reason.
//
// Each round waits for one transmit slot (three attempts) with the place unusable and one
// with the place usable again. The daemon's data file is <root>/etc/pen1_oxygen_7_0.dat.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/sensing_station.hpp"
#include "tests/e2e/shuttle_harness.hpp"
#include "tests/e2e/tmpfs_mount.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/fakes/scripted_server.hpp"
#include "tests/soak/soak.hpp"

namespace {

using e2e::fill_up;
using e2e::TmpfsMount;
using Clock = std::chrono::steady_clock;
using e2e::Millis;

constexpr int kAttemptsPerSlot = 3;
constexpr const char kDataFile[] = "etc/pen1_oxygen_7_0.dat";
constexpr const char kConfigFile[] = "etc/marlune.cfg";
constexpr const char kEepromImage[] = "etc/marlune/internal_eeprom.img";
constexpr const char kOpenError[] = "Error opening data file\n";
constexpr const char kWriteError[] = "Error writing to data file\n";
// Long enough for the next slot of a 15 s interval and its three attempts.
constexpr Millis kSlotDeadline{45000};

const std::string kConfig =
    soak::station_config({.sensors_active = 1, .tx_slot = 5, .retransmissions = 3});

size_t count_in(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Whether every line of a data file is a whole record line (seven words, the first a time)
// and the times grow from line to line; the first bad line in *bad.
bool whole_lines(const std::string& text, std::string* bad) {
  if (!text.empty() && text.back() != '\n') {
    *bad = "no line feed at the end: " + text.substr(text.rfind('\n') + 1);
    return false;
  }
  long long previous = 0;
  for (const std::string& line : e2e::complete_lines(text)) {
    std::vector<std::string> words = e2e::split(line, ' ');
    if (words.size() != 7 || words[0].size() != 10 || std::stoll(words[0]) <= previous) {
      *bad = line;
      return false;
    }
    previous = std::stoll(words[0]);
  }
  return true;
}

// What one transmit slot did: its attempts that appended a line and those that were refused
// with the daemon's message.
struct SlotOutcome {
  size_t appended = 0;
  size_t refused = 0;
  bool complete = false;
};

class DataPlace : public testing::Test {
 protected:
  void SetUp() override {
    s_.set_station_id("KAV7");
    SimSettings sim = s_.sim().settings();
    sim.retries = 1;
    s_.sim().set_settings(sim);
  }

  e2e::Station& daemon() {
    return s_.station();
  }
  std::string path(const std::string& relative) {
    return daemon().root() + "/" + relative;
  }
  size_t data_lines() {
    return e2e::complete_lines(daemon().read_file(kDataFile)).size();
  }
  size_t refusals() {
    std::string err = daemon().stderr_text();
    return count_in(err, kOpenError) + count_in(err, kWriteError);
  }

  // Waits for the next slot whose three attempts all come after now.
  SlotOutcome next_slot() {
    size_t slots = daemon().count_stdout("Transceiver ON");
    SlotOutcome outcome;
    if (!daemon().wait_stdout("Transceiver ON", kSlotDeadline, 0, slots + 1)) {
      return outcome;
    }
    size_t lines = data_lines();
    size_t refused = refusals();
    outcome.complete = e2e::wait_until(
        [&] { return data_lines() - lines + refusals() - refused >= kAttemptsPerSlot; },
        kSlotDeadline);
    outcome.appended = data_lines() - lines;
    outcome.refused = refusals() - refused;
    return outcome;
  }

  // The station answers a command with its framed reply.
  bool answers() {
    return s_.framed("current").rfind("DATA ", 0) == 0;
  }

  std::string report() {
    return s_.report() + "\n===== data file =====\n" + daemon().read_file(kDataFile);
  }

  e2e::SensingStation s_;
};

// A folder where the data file would be: every attempt fails to open it and says so; once
// the folder is gone the records go on in the file as before.
TEST_F(DataPlace, FolderInThePlaceOfTheDataFile) {
  const soak::Seconds length = soak::run_length(soak::Seconds{0}, soak::Seconds{600});
  daemon().write_config(kConfig);
  ASSERT_TRUE(s_.boot(e2e::fake_time_before(0, 3))) << report();
  SlotOutcome first = next_slot();
  ASSERT_TRUE(first.complete) << report();
  ASSERT_EQ(first.appended, 3u) << report();

  long long rounds = 0;
  long long refused = 0;
  long long appended = 0;
  long long commands = 0;
  std::string bad;
  const auto end = Clock::now() + length;
  do {
    ++rounds;
    // The file goes aside and a folder takes its name.
    ASSERT_EQ(rename(path(kDataFile).c_str(), path("etc/aside.dat").c_str()), 0);
    ASSERT_EQ(mkdir(path(kDataFile).c_str(), 0755), 0);
    SlotOutcome blocked = next_slot();
    ASSERT_TRUE(blocked.complete) << report();
    EXPECT_EQ(blocked.refused, 3u) << report();
    refused += static_cast<long long>(blocked.refused);
    EXPECT_TRUE(answers()) << report();
    ++commands;
    ASSERT_EQ(rmdir(path(kDataFile).c_str()), 0);
    ASSERT_EQ(rename(path("etc/aside.dat").c_str(), path(kDataFile).c_str()), 0);
    SlotOutcome again = next_slot();
    ASSERT_TRUE(again.complete) << report();
    EXPECT_EQ(again.appended, 3u) << report();
    appended += static_cast<long long>(again.appended);
    EXPECT_TRUE(whole_lines(daemon().read_file(kDataFile), &bad)) << bad << report();
  } while (Clock::now() < end);
  const bool running = daemon().running();

  soak::Figures("data_place_folder")
      .add("rounds", rounds)
      .add("attempts_refused", refused)
      .add("records_appended_after", appended)
      .add("commands_answered", commands)
      .add("lines_cut", static_cast<long long>(bad.empty() ? 0 : 1))
      .add("crashed", static_cast<long long>(running ? 0 : 1))
      .print();
  EXPECT_TRUE(running) << report();
}

// The data file's file system remounted read-only and back.
TEST_F(DataPlace, ReadOnlyMount) {
  const soak::Seconds length = soak::run_length(soak::Seconds{0}, soak::Seconds{600});
  TmpfsMount etc(path("etc"), "1m");
  if (!etc.mounted() && etc.refused()) {
    GTEST_SKIP() << etc.why();
  }
  ASSERT_TRUE(etc.mounted()) << etc.why();
  daemon().write_config(kConfig);
  ASSERT_TRUE(s_.boot(e2e::fake_time_before(0, 3))) << report();
  SlotOutcome first = next_slot();
  ASSERT_TRUE(first.complete) << report();
  ASSERT_EQ(first.appended, 3u) << report();

  long long rounds = 0;
  long long refused = 0;
  long long appended = 0;
  long long commands = 0;
  std::string bad;
  const auto end = Clock::now() + length;
  do {
    ++rounds;
    ASSERT_TRUE(etc.remount(true)) << std::strerror(errno);
    const std::string before = daemon().read_file(kDataFile);
    SlotOutcome blocked = next_slot();
    ASSERT_TRUE(blocked.complete) << report();
    EXPECT_EQ(blocked.refused, 3u) << report();
    refused += static_cast<long long>(blocked.refused);
    EXPECT_EQ(daemon().read_file(kDataFile), before) << report();
    EXPECT_TRUE(answers()) << report();
    ++commands;
    ASSERT_TRUE(etc.remount(false)) << std::strerror(errno);
    SlotOutcome again = next_slot();
    ASSERT_TRUE(again.complete) << report();
    EXPECT_EQ(again.appended, 3u) << report();
    appended += static_cast<long long>(again.appended);
    EXPECT_TRUE(whole_lines(daemon().read_file(kDataFile), &bad)) << bad << report();
  } while (Clock::now() < end);
  // The configuration file on the same file system was read all along without a word.
  const long long config_messages = static_cast<long long>(daemon().count_stdout("marlune.cfg"));
  const bool running = daemon().running();

  soak::Figures("data_place_read_only")
      .add("rounds", rounds)
      .add("attempts_refused", refused)
      .add("records_appended_after", appended)
      .add("commands_answered", commands)
      .add("lines_cut", static_cast<long long>(bad.empty() ? 0 : 1))
      .add("config_messages", config_messages)
      .add("crashed", static_cast<long long>(running ? 0 : 1))
      .print();
  EXPECT_EQ(config_messages, 0) << report();
  EXPECT_TRUE(running) << report();
}

// The disk full: records that do not fit are refused whole, the configuration file that
// shuttle rewrites and the EEPROM image that the comment command writes stay whole, and
// the records go on once there is room. Every round starts a fresh data file (as an
// operator who takes the old one away) whose first page records of an earlier run fill to
// 35 bytes short of its end, then fills the disk: the slot's first record fits in that
// page, the second and third need a page that is not there and must not be cut.
TEST_F(DataPlace, FullDisk) {
  const soak::Seconds length = soak::run_length(soak::Seconds{0}, soak::Seconds{600});
  TmpfsMount etc(path("etc"), "64k");
  if (!etc.mounted() && etc.refused()) {
    GTEST_SKIP() << etc.why();
  }
  ASSERT_TRUE(etc.mounted()) << etc.why();
  daemon().write_config(kConfig);
  const std::string config_before = daemon().read_file(kConfigFile);
  // The image as the board keeps it: erased cells, the comment at address 108.
  std::string image(188, '\xFF');
  const std::string old_comment = "pen one, north side";
  image.replace(108, old_comment.size() + 1, old_comment + '\0');
  daemon().write_file(kEepromImage, image);
  std::string earlier;
  for (int i = 0; i < 131; ++i) {
    earlier += std::to_string(1600000000 + i) + " 7.0 14.0 2 33.0 1 2\n";
  }
  ASSERT_EQ(earlier.size(), 4061u);
  auto fresh_file_and_full_disk = [&] {
    unlink(path(kDataFile).c_str());
    daemon().write_file(kDataFile, earlier);
    return fill_up(path("etc/filler")) > 0;
  };
  ASSERT_TRUE(fresh_file_and_full_disk());
  ASSERT_TRUE(s_.boot(e2e::fake_time_before(0, 3))) << report();

  long long rounds = 0;
  long long refused = 0;
  long long appended_full = 0;
  long long appended_after = 0;
  bool config_refused = false;
  size_t image_size = 0;
  bool image_empty = false;
  std::string bad;
  const auto end = Clock::now() + length;
  do {
    ++rounds;
    if (rounds > 1) {
      ASSERT_TRUE(fresh_file_and_full_disk());
    }
    SlotOutcome full = next_slot();
    ASSERT_TRUE(full.complete) << report();
    EXPECT_EQ(full.appended, 1u) << report();
    EXPECT_EQ(full.refused, 2u) << report();
    refused += static_cast<long long>(full.refused);
    appended_full += static_cast<long long>(full.appended);
    EXPECT_TRUE(whole_lines(daemon().read_file(kDataFile), &bad)) << bad << report();
    EXPECT_TRUE(answers()) << report();
    if (rounds == 1) {
      // shuttle rewrites the configuration file for new thresholds: the new file cannot be
      // written, the old one stays as it was and no half-written one is left beside it.
      ScriptedServer server([](const std::string& request) {
        if (request.find("/last") != std::string::npos) {
          return ScriptedReply::answer("{\"timestamp\": 0}");
        }
        if (request.find("/configuration/") != std::string::npos) {
          return ScriptedReply::answer(
              "{\"low\": 4.0, \"high\": 11.0, \"open\": 5.5, \"close\": 6.5, "
              "\"operationmode\": \"auto\"}");
        }
        return ScriptedReply::answer("{\"result\": \"stored\"}");
      });
      ASSERT_TRUE(server.ok());
      daemon().write_file("feed/pen9_oxygen_1_0.dat", "1000 7.5 14.5 2 33.0 1 2\n");
      e2e::Shuttle shuttle;
      ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), "-c", path(kConfigFile),
                                 path("feed/pen9_oxygen_1_0.dat")}));
      shuttle.wait_exit();
      config_refused = shuttle.stderr_text().find("No space left on device") != std::string::npos;
      EXPECT_TRUE(config_refused) << shuttle.report();
      EXPECT_EQ(daemon().read_file(kConfigFile), config_before) << shuttle.report();
      EXPECT_FALSE(daemon().file_exists(std::string(kConfigFile) + ".new"));
      EXPECT_EQ(s_.framed("minmax"), "MINMAX 7.0 8.0") << report();

      // The comment goes over the old one in cells the image already has.
      EXPECT_EQ(s_.ask("comment pen one, south side"), "") << report();
      EXPECT_EQ(s_.ask("comment"), "pen one, south side\r\n") << report();
      image_size = daemon().read_file(kEepromImage).size();
      EXPECT_EQ(image_size, 188u) << report();
      // Without an image, the first cell needs room that is not there: refused, said so.
      ASSERT_EQ(unlink(path(kEepromImage).c_str()), 0);
      fill_up(path("etc/filler"));
      const size_t stdout_mark = daemon().stdout_mark();
      EXPECT_EQ(s_.ask("comment pen two"), "Error with command\r\n") << report();
      EXPECT_TRUE(daemon().wait_stdout("Error writing eeprom image", e2e::kDeadline, stdout_mark))
          << report();
      image_empty = daemon().read_file(kEepromImage).empty();
      EXPECT_TRUE(image_empty) << report();
    }
    // Room again.
    ASSERT_EQ(unlink(path("etc/filler").c_str()), 0);
    SlotOutcome room = next_slot();
    ASSERT_TRUE(room.complete) << report();
    EXPECT_EQ(room.appended, 3u) << report();
    appended_after += static_cast<long long>(room.appended);
    EXPECT_TRUE(whole_lines(daemon().read_file(kDataFile), &bad)) << bad << report();
  } while (Clock::now() < end);
  EXPECT_EQ(s_.ask("comment pen two"), "") << report();
  EXPECT_EQ(s_.ask("comment"), "pen two\r\n") << report();
  const bool running = daemon().running();

  soak::Figures("data_place_full_disk")
      .add("rounds", rounds)
      .add("attempts_refused", refused)
      .add("records_appended_while_full", appended_full)
      .add("records_appended_after", appended_after)
      .add("lines_cut", static_cast<long long>(bad.empty() ? 0 : 1))
      .add("config_write_refused", static_cast<long long>(config_refused ? 1 : 0))
      .add("config_intact",
           static_cast<long long>(daemon().read_file(kConfigFile) == config_before ? 1 : 0))
      .add("eeprom_image_bytes", static_cast<long long>(image_size))
      .add("eeprom_refused_left_empty", static_cast<long long>(image_empty ? 1 : 0))
      .add("crashed", static_cast<long long>(running ? 0 : 1))
      .print();
  EXPECT_TRUE(running) << report();
}

}  // namespace
