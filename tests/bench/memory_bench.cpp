// The daemon's resident memory over a simulated day of work: four sensors measured at the
// shortest interval, one of them answering with a bad checksum every time, so that the
// 300-entry history ring and the 32-entry event ring both fill up (the history takes 300
// cycles of 15 s: 75 minutes). Prints the resident and anonymous memory once a minute.
// Run by hand: station-bench memory [--minutes M].
#include <cstdio>
#include <string>
#include <thread>

#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
#include "tests/e2e/sensing_station.hpp"

namespace bench {

int memory_bench(const Options& options) {
  e2e::SensingStation sensing(4);
  sensing.station().write_config(
      "sampling_interval = 15\ntx_slot = 10\nsensors_active = 4\nlog_interval = 15\n");
  sensing.sim().apply("sensor 3 fault bad_checksum");
  if (!sensing.boot(e2e::calendar_text(e2e::kIntervalStart + 598))) {
    std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n", sensing.report().c_str());
    return 1;
  }
  const pid_t pid = sensing.station().pid();
  note("memory: four sensors every 15 s, history entry every cycle, one sensor failing (" +
       daemon_name() + ")");
  std::printf("minute  meas_sal  VmRSS_KiB  RssAnon_KiB\n");
  ProcessUse first = process_use(pid);
  ProcessUse last = first;
  for (int minute = 0; minute <= options.minutes; minute++) {
    last = process_use(pid);
    if (!last.ok) {
      std::fprintf(stderr, "station-bench: the daemon has ended\n%s\n", sensing.report().c_str());
      return 1;
    }
    std::printf("%6d  %8zu  %9llu  %11llu\n", minute, sensing.measure_requests(),
                static_cast<unsigned long long>(last.rss_kib),
                static_cast<unsigned long long>(last.rss_anon_kib));
    std::fflush(stdout);
    if (minute < options.minutes) {
      std::this_thread::sleep_for(std::chrono::minutes(1));
    }
  }
  report("resident memory after " + std::to_string(options.minutes) + " minutes",
         static_cast<double>(last.rss_kib), "KiB", "at the start",
         static_cast<double>(first.rss_kib));
  report("anonymous resident memory after " + std::to_string(options.minutes) + " minutes",
         static_cast<double>(last.rss_anon_kib), "KiB", "at the start",
         static_cast<double>(first.rss_anon_kib));
  return 0;
}

}  // namespace bench
