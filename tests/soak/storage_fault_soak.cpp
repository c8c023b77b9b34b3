// The data server's disk fails while the station uploads: the daemon appends ten records
// per slot, shuttle uploads them to the real data server, and the server's SQLite database
// lives on a small tmpfs of the test's own, which at random moments is filled up and later
// freed, or remounted read-only and later read-write. In the end the server holds every
// record line of the data file once and as written: a record that could not be stored
// must come again, and one that was stored must not be stored a second time.
//
// Among the daemon's lines the test puts one by hand that the server refuses for its
// content (an oxygen word of 33 characters, one more than a value may have). It must not
// stop the uploads behind it, and where the server keeps refused records apart it must be
// there once, however often shuttle sends it again.
//
// The kernel does not remount a file system read-only while a file in it is open for
// writing, and the server holds its database open while it works. A read-only fault
// therefore starts with a full disk: once the server has failed on it and let go of its
// files, the disk is freed and remounted read-only at once, before the server opens the
// database again (tried again while the kernel says a file is open for writing). The tests
// run as root, whom file modes do not stop, so a read-only mount is the way to refuse
// writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tmpfs_mount.hpp"
#include "tests/e2e/uplink_station.hpp"
#include "tests/soak/soak.hpp"
#include "tests/soak/uplink_tally.hpp"
#include "tools/data_server/command_line.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::Millis;

const std::string kConfig =
    soak::station_config({.sensors_active = 1, .tx_slot = 3, .retransmissions = 10});

// A slot's ten attempts take ten seconds of the 15-s interval: a slot is whole when the file
// holds a multiple of ten lines, and the next one starts some five seconds after its last.
constexpr int kInterval = 15;
constexpr size_t kAttemptsPerSlot = 10;
// An oxygen word of 33 characters: a value may have 32 at most.
constexpr const char kOverlongOxygen[] = "7.0000000000000000000000000000000";
// How long a read-only fault waits for the server to fail on the full disk first.
constexpr Millis kFailureDeadline{30000};

// A folder of the test's own outside the board root, removed at the end.
struct ScratchFolder {
  ScratchFolder() {
    std::string base = std::filesystem::temp_directory_path().string() + "/marlune-db-XXXXXX";
    if (mkdtemp(base.data()) != nullptr) {
      path = base;
    }
  }
  ~ScratchFolder() {
    if (!path.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
  std::string path;
};

// The rows of `data-server list refused` that hold the record of station time time, and the
// count of the first such row. rows is -1 where the server has no such list.
struct RefusedRows {
  long long rows = -1;
  long long count = 0;
};

// The fields of one CSV line, quotes taken off.
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

RefusedRows refused_rows(const std::string& database, long long time) {
  std::ostringstream out;
  std::ostringstream err;
  RefusedRows found;
  if (data_server::run_command_line({"--database", database, "list", "refused"}, out, err) != 0) {
    return found;
  }
  found.rows = 0;
  std::vector<std::string> lines = e2e::complete_lines(out.str());
  if (lines.empty()) {
    return found;
  }
  // The header names the columns: take the record time and the count by name.
  std::vector<std::string> header = csv_fields(lines[0]);
  size_t time_column = header.size();
  size_t count_column = header.size();
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == "record_time") {
      time_column = i;
    } else if (header[i] == "count") {
      count_column = i;
    }
  }
  for (size_t l = 1; l < lines.size(); ++l) {
    std::vector<std::string> fields = csv_fields(lines[l]);
    if (time_column < fields.size() && fields[time_column] == std::to_string(time)) {
      if (++found.rows == 1 && count_column < fields.size()) {
        found.count = std::atoll(fields[count_column].c_str());
      }
    }
  }
  return found;
}

TEST(StorageFaultSoak, EveryRecordOnceThroughAFullAndAReadOnlyDisk) {
  const soak::Seconds length = soak::run_length(soak::Seconds{80}, soak::Seconds{600});
  soak::Random random;
  // The mount comes first: the server's thread, which the station starts, must see it.
  ScratchFolder folder;
  ASSERT_FALSE(folder.path.empty()) << std::strerror(errno);
  e2e::TmpfsMount disk(folder.path, "8m");
  if (!disk.mounted() && disk.refused()) {
    GTEST_SKIP() << disk.why();
  }
  ASSERT_TRUE(disk.mounted()) << disk.why();
  const std::string filler = folder.path + "/filler";
  e2e::UplinkStation up(1, folder.path + "/farm.db");
  SimSettings sim = up.station().sim().settings();
  sim.retries = 1;
  up.station().sim().set_settings(sim);
  up.daemon().write_config(kConfig);
  ASSERT_TRUE(up.server_running()) << up.report();
  ASSERT_TRUE(up.station().boot(e2e::fake_time_before(0, 3))) << up.report();
  ASSERT_TRUE(up.wait_data_lines(1)) << up.report();
  const soak::Memory memory_start = soak::memory_of(up.daemon().pid());
  ASSERT_TRUE(up.start_shuttle()) << up.report();

  // The refused line goes in after the first or the second slot, with good ones on both sides.
  const size_t refused_after = static_cast<size_t>(random.between(1, 2)) * kAttemptsPerSlot;
  long long refused_time = 0;
  std::string refused_line;
  auto put_refused_line = [&] {
    std::vector<std::string> lines = up.data_lines();
    if (refused_time != 0 || lines.size() < refused_after || lines.size() % kAttemptsPerSlot != 0) {
      return;
    }
    // A second after the slot's last record, seconds before the next slot's first.
    std::vector<std::string> words = e2e::split(lines.back(), ' ');
    refused_time = std::stoll(words[0]) + 1;
    words[0] = std::to_string(refused_time);
    words[1] = kOverlongOxygen;
    for (const std::string& word : words) {
      refused_line += (refused_line.empty() ? "" : " ") + word;
    }
    // Appended as the daemon appends, so that shuttle, which follows the file, reads on.
    const std::string bytes = refused_line + "\n";
    int fd = open(up.data_path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  };
  // Waits until done holds or for at most deadline, putting the refused line in meanwhile.
  auto pause_until = [&](const std::function<bool()>& done, Millis deadline) {
    const auto until = Clock::now() + deadline;
    while (!done()) {
      put_refused_line();
      if (Clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(Millis{100});
    }
    return true;
  };
  auto pause = [&](int ms) { pause_until([] { return false; }, Millis{ms}); };

  long long disk_full = 0;
  long long read_only = 0;
  long long read_only_busy = 0;    // remounts the kernel refused: a file open for writing
  long long read_only_missed = 0;  // read-only faults for which the server never let go
  const auto end = Clock::now() + length;
  while (Clock::now() < end) {
    // The water changes now and then, so that the records differ.
    up.station().sim().set_oxygen(0, random.between(50, 95) / 10.0);
    pause(random.between(1000, 6000));
    ASSERT_GT(e2e::fill_up(filler), 0) << std::strerror(errno);
    if (random.chance(0.5)) {
      ++disk_full;
      pause(random.between(1000, 12000));
      ASSERT_EQ(unlink(filler.c_str()), 0) << std::strerror(errno);
      continue;
    }
    const uint64_t failures = up.counters().storage_errors;
    bool failed =
        pause_until([&] { return up.counters().storage_errors > failures; }, kFailureDeadline);
    ASSERT_EQ(unlink(filler.c_str()), 0) << std::strerror(errno);
    bool remounted = false;
    for (int attempt = 0; failed && !remounted && attempt < 100; ++attempt) {
      remounted = disk.remount(true);
      if (!remounted) {
        ASSERT_EQ(errno, EBUSY) << std::strerror(errno);
        ++read_only_busy;
        std::this_thread::sleep_for(Millis{20});
      }
    }
    if (!remounted) {
      ++read_only_missed;
      continue;
    }
    ++read_only;
    pause(random.between(1000, 12000));
    ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
  }
  // The disk is whole again; the daemon stops appending and shuttle uploads the rest.
  const soak::Memory memory_end = soak::memory_of(up.daemon().pid());
  const bool daemon_ran = up.daemon().running();
  up.daemon().stop();
  std::vector<std::string> good;
  for (const std::string& line : up.data_lines()) {
    if (line != refused_line) {
      good.push_back(line);
    }
  }
  e2e::wait_until([&] { return soak::tally_records(good, up.records(), up.key()).lost == 0; },
                  soak::kUploadCatchUp);
  up.shuttle().stop();
  up.stop_server();

  const soak::RecordTally tally = soak::tally_records(good, up.records(), up.key());
  const RefusedRows refused = refused_rows(up.database(), refused_time);
  const data_server::ServerCounters counters = up.counters();
  soak::Figures figures("storage_faults");
  figures.add("seed", std::to_string(random.seed()))
      .add("seconds", static_cast<long long>(length.count()))
      .add("disk_full", disk_full)
      .add("read_only", read_only)
      .add("read_only_busy", read_only_busy)
      .add("read_only_missed", read_only_missed)
      .add("records_in_file", tally.in_file)
      .add("records_at_server", tally.at_server)
      .add("lost", tally.lost)
      .add("twice", tally.twice)
      .add("differing", tally.differing)
      .add("extra", tally.extra)
      .add("refused_line_time", refused_time)
      .add("refused_rows", refused.rows)
      .add("refused_count", refused.count)
      .add("server_requests", static_cast<long long>(counters.requests))
      .add("server_duplicates", static_cast<long long>(counters.duplicates))
      .add("server_storage_errors", static_cast<long long>(counters.storage_errors))
      .add_memory(memory_start, memory_end)
      .add("crashed", static_cast<long long>(daemon_ran ? 0 : 1));
  figures.print();

  EXPECT_TRUE(daemon_ran) << up.report();
  EXPECT_GE(tally.in_file,
            length.count() / kInterval * static_cast<long long>(kAttemptsPerSlot) - 10)
      << figures.line();
  EXPECT_NE(refused_time, 0) << figures.line();
  // The faults must have reached the server, or the run proves nothing about them.
  EXPECT_GT(disk_full + read_only, 0) << figures.line();
  EXPECT_GT(counters.storage_errors, 0u) << figures.line();
  EXPECT_EQ(tally.first_problem, "") << figures.line() << up.report();
  EXPECT_EQ(tally.lost, 0) << figures.line();
  EXPECT_EQ(tally.twice, 0) << figures.line();
  EXPECT_EQ(tally.differing, 0) << figures.line();
  EXPECT_EQ(tally.extra, 0) << figures.line();
  // Where the server keeps refused records apart, the refused line is there once.
  if (refused.rows >= 0) {
    EXPECT_EQ(refused.rows, 1) << figures.line();
    EXPECT_GE(refused.count, 1) << figures.line();
  }
  EXPECT_LE(memory_end.anon_kib - memory_start.anon_kib, soak::kMemoryGrowthBoundKib)
      << figures.line();
}

}  // namespace
