// The panel's cost per pass, from the board emulator's counters: the levels written for the
// top line (uptime or clock) with the status icons and for the bottom line, next to the
// level changes that the bytes need (the edges: what any bus driver must write), and the
// time each takes through the emulator's file system. Then the daemon itself on the
// emulator: how long its once-a-second pass takes, and how long a radio command that
// arrives as the pass begins waits for it, next to the same command in the quiet part of
// the second; and the level writes a second over all the passes watched (periodic
// refreshes included), times a stated cost per write on the board, as the panel's share of
// the board's processor.
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "display/lcd.hpp"
#include "display/lcdio.hpp"
#include "display/userinterface.hpp"
#include "settings/settings.hpp"
#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/fixture/descriptors.hpp"
#include "tools/board_emu/board_emu.hpp"

namespace bench {

namespace {

uint64_t total(const std::array<uint64_t, LCD_LINE_COUNT>& per_line) {
  return std::accumulate(per_line.begin(), per_line.end(), uint64_t{0});
}

BoardEmuOptions emulator_options(const std::string& root) {
  BoardEmuOptions options;
  options.root = root;
  options.publish = false;
  options.control = false;
  return options;
}

struct Draw {
  const char* name;
  void (*draw)();
};

void top_uptime() {
  ui_uptime_line();
  ui_status_icons(UI_FLAG_TRANSCEIVER_ON);
}

void top_clock() {
  ui_clock_line();
  ui_status_icons(UI_FLAG_TRANSCEIVER_ON);
}

// The station's own drawing code on the emulator, in this process.
int panel_lines(const Options& options) {
  std::string root = make_temp_dir("station-bench-panel");
  BoardEmulator emulator(emulator_options(root));
  std::string message;
  if (emulator.start(&message) != BoardEmuStart::kMounted) {
    note("panel: the board emulator cannot mount here: " + message);
    remove_tree(root);
    return 0;
  }
  char previous[4096];
  if (getcwd(previous, sizeof previous) == nullptr || chdir(root.c_str()) != 0) {
    return 1;
  }
  settings_set_defaults();
  lcdio_init();
  const std::set<int> before_panel = open_descriptors();
  lcd_init();
  const Draw draws[] = {{"top line, uptime, and icons", top_uptime},
                        {"top line, clock, and icons", top_clock},
                        {"bottom line", ui_bottom_line}};
  const int repeats = 5 * options.runs;
  for (const Draw& d : draws) {
    d.draw();  // the first draw after another sets the data line's runs as they will be
    std::vector<double> levels;
    std::vector<double> edges;
    std::vector<double> milliseconds;
    for (int i = 0; i < repeats; i++) {
      BoardSnapshot before = emulator.snapshot();
      double start = now_seconds();
      d.draw();
      double took = now_seconds() - start;
      BoardSnapshot after = emulator.snapshot();
      levels.push_back(static_cast<double>(total(after.bus.levels) - total(before.bus.levels)));
      edges.push_back(static_cast<double>(total(after.bus.edges) - total(before.bus.edges)));
      milliseconds.push_back(took * 1000);
    }
    report(std::string("panel ") + d.name + ": levels written", median(levels), "writes",
           "level changes the bytes need", median(edges));
    report(std::string("panel ") + d.name + ": time through the emulator", median(milliseconds),
           "ms");
  }
  BoardSnapshot end = emulator.snapshot();
  note("panel: " + std::to_string(end.bus.partial_bytes) + " partial bytes, " +
       std::to_string(end.bus.command_bytes) + " command and " +
       std::to_string(end.bus.data_bytes) + " data bytes decoded");
  // The panel's value files stay open in the station; the emulator's files must be let go
  // before it stops.
  close_descriptors_since(before_panel);
  lcdio_state_init();
  if (chdir(previous) != 0) {
    return 1;
  }
  emulator.stop();
  remove_tree(root);
  return 0;
}

uint64_t levels_now(const BoardEmulator& emulator) {
  return total(emulator.snapshot().bus.levels);
}

// Waits until the bus has been quiet for quiet seconds; false after limit seconds.
bool wait_quiet(const BoardEmulator& emulator, double quiet, double limit) {
  double end = now_seconds() + limit;
  uint64_t seen = levels_now(emulator);
  double since = now_seconds();
  while (now_seconds() < end) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    uint64_t now = levels_now(emulator);
    if (now != seen) {
      seen = now;
      since = now_seconds();
    } else if (now_seconds() - since >= quiet) {
      return true;
    }
  }
  return false;
}

// The daemon's passes on the emulator.
int panel_passes(const Options& options) {
  e2e::Station station;
  station.write_config("sampling_interval = 3600\ntx_slot = 3599\nsensors_active = 1\n");
  BoardEmulator emulator(emulator_options(station.root()));
  std::string message;
  if (emulator.start(&message) != BoardEmuStart::kMounted) {
    note("panel: the board emulator cannot mount here: " + message);
    return 0;
  }
  if (!station.boot({.fake_time = e2e::calendar_text(e2e::kIntervalStart + 600)}) ||
      !station.radio().read_until("Booting KAV0\r\n", e2e::kDeadline)) {
    std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n", station.report().c_str());
    station.stop();
    emulator.stop();
    return 1;
  }
  const int fd = station.radio().fd();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  read_quiet(fd, 0.2);
  const std::string line = "KAV0 uptime\r";

  // Costs of one GPIO value-file write on the board's processor, low, middle and high.
  constexpr double kWriteMicroseconds[] = {5, 10, 20};
  const uint64_t levels_at_start = levels_now(emulator);
  const double watch_start = now_seconds();
  std::vector<double> pass_ms;
  std::vector<double> pass_levels;
  std::vector<double> behind_ms;
  std::vector<double> quiet_ms;
  for (int pass = 0; pass < options.passes; pass++) {
    if (!wait_quiet(emulator, 0.3, 5)) {
      break;
    }
    // The pass begins with the first level it writes: the command goes out then.
    uint64_t before = levels_now(emulator);
    double end = now_seconds() + 3;
    while (levels_now(emulator) == before && now_seconds() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double start = now_seconds();
    double behind = round_trip(fd, line, 1);
    // The pass ends with the last level before a quiet of 50 ms.
    uint64_t seen = levels_now(emulator);
    double last_change = now_seconds();
    while (now_seconds() - last_change < 0.05) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      uint64_t now = levels_now(emulator);
      if (now != seen) {
        seen = now;
        last_change = now_seconds();
      }
    }
    pass_ms.push_back((last_change - start) * 1000);
    pass_levels.push_back(static_cast<double>(seen - before));
    if (behind >= 0) {
      behind_ms.push_back(behind * 1000);
    }
    // The same command in the quiet part of the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double quiet = round_trip(fd, line, 1);
    if (quiet >= 0) {
      quiet_ms.push_back(quiet * 1000);
    }
  }
  const double levels_a_second =
      static_cast<double>(levels_now(emulator) - levels_at_start) / (now_seconds() - watch_start);
  station.stop();
  emulator.stop();
  note("panel passes of the daemon on the board emulator: " + std::to_string(pass_ms.size()) +
       " passes, clock line (" + daemon_name() + ")");
  report("once-a-second pass with the panel drawn", median(pass_ms), "ms");
  report("levels written per pass", median(pass_levels), "writes");
  report("`uptime` sent as a pass begins: round trip", median(behind_ms), "ms",
         "in the quiet of the second", median(quiet_ms));
  report("panel level writes a second, all passes watched", levels_a_second, "writes/s");
  for (double cost : kWriteMicroseconds) {
    char figure[96];
    std::snprintf(figure, sizeof figure, "board share of the panel at %.0f µs a write", cost);
    report(figure, levels_a_second * cost * 1e-6 * 100, "% of a core");
  }
  return 0;
}

}  // namespace

int panel_bench(const Options& options) {
  int status = panel_lines(options);
  if (status != 0) {
    return status;
  }
  return panel_passes(options);
}

}  // namespace bench
