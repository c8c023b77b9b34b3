// The daemon's cost while it waits: wakeups (context switches), system calls (strace -c)
// and processor time (schedstat) a second, idle with the uptime line, idle with the clock
// line, with the radio down (a real device that went away, and the station's own pseudo
// terminal whose peer closed it), and while it measures four simulated sensors, next to a
// bare once-a-second loop (and, for what a 10 ms tick alone costs, a bare tick loop), all
// measured in the same run.
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/sensing_station.hpp"

#ifndef FAKETIME_LIBRARY
#error "FAKETIME_LIBRARY must name libfaketime"
#endif

namespace bench {

namespace {

// 2000-01-01 00:10:00 UTC: a calendar clock that was never set (the panel shows the
// uptime), ten minutes into an hour.
constexpr time_t kUnsetClock = 946685400;

struct Window {
  double wakeups = 0;   // context switches a second
  double cpu = 0;       // percent of one core
  double syscalls = 0;  // a second; -1 unknown
  double writes = 0;    // of those, write calls (the panel's levels when the radio is quiet)
  double polls = 0;     // of those, poll calls (the waits for input)
};

// runs windows of seconds each on process pid: medians of wakeups and processor time; then
// one window under strace for the system calls.
Window watch(pid_t pid, const Options& options, double seconds) {
  std::vector<double> wakeups;
  std::vector<double> cpu;
  for (int run = 0; run < options.runs; run++) {
    ProcessUse before = process_use(pid);
    double start = now_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ProcessUse after = process_use(pid);
    double elapsed = now_seconds() - start;
    if (!before.ok || !after.ok) {
      break;
    }
    wakeups.push_back(static_cast<double>(after.voluntary + after.involuntary - before.voluntary -
                                          before.involuntary) /
                      elapsed);
    cpu.push_back((after.cpu_seconds - before.cpu_seconds) / elapsed * 100);
  }
  Window w;
  w.wakeups = median(wakeups);
  w.cpu = median(cpu);
  StraceRun trace = strace_start(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = 0;
  std::string summary;
  long calls = strace_stop(&trace, &elapsed, &summary);
  w.syscalls = calls < 0 ? -1 : static_cast<double>(calls) / elapsed;
  w.writes = static_cast<double>(strace_calls_of(summary, "write")) / elapsed;
  w.polls = static_cast<double>(strace_calls_of(summary, "poll")) / elapsed;
  return w;
}

// A reference loop: this program again, with the same preloaded calendar clock as the
// daemon, so that both pay for it alike.
pid_t start_reference(const char* which) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (std::string(FAKETIME_LIBRARY).empty()) {
      unsetenv("LD_PRELOAD");
    } else {
      setenv("LD_PRELOAD", FAKETIME_LIBRARY, 1);
      setenv("FAKETIME", ("@" + e2e::calendar_text(kUnsetClock)).c_str(), 1);
      setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    }
    execl("/proc/self/exe", "station-bench", which, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void report_window(const std::string& what, const Window& w, const Window& reference) {
  report(what + ": wakeups", w.wakeups, "/s", "bare once-a-second loop", reference.wakeups);
  if (w.syscalls >= 0) {
    report(what + ": system calls", w.syscalls, "/s", "bare once-a-second loop",
           reference.syscalls);
    report(what + ": system calls but the writes (the panel's levels)", w.syscalls - w.writes, "/s",
           "bare once-a-second loop", reference.syscalls - reference.writes);
  }
  report(what + ": processor time", w.cpu, "% of a core", "bare once-a-second loop", reference.cpu);
}

bool boot_station(e2e::Station* station, time_t calendar) {
  // No measurement or transmission in the hour the windows are in.
  station->write_config("sampling_interval = 3600\ntx_slot = 3599\nsensors_active = 1\n");
  if (!station->boot({.fake_time = e2e::calendar_text(calendar)}) ||
      !station->radio().read_until("Booting KAV0\r\n", e2e::kDeadline)) {
    std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n", station->report().c_str());
    return false;
  }
  // The boot's own work (splash, first passes) is over before the windows start.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return true;
}

enum class DeadRadio { kDeviceGone, kPeerClosed };

// Boots a station whose radio then goes down and stays down: a device named in the serial
// ports file (a link to a pseudo terminal of this program's, whose master is closed, as a
// USB adapter pulled out), or the station's own pseudo terminal, whose one peer closes it.
bool boot_dead_radio(e2e::Station* station, DeadRadio how) {
  station->write_config("sampling_interval = 3600\ntx_slot = 3599\nsensors_active = 1\n");
  std::string link;
  if (how == DeadRadio::kDeviceGone) {
    std::string device = station->own_terminal(3);
    link = station->root() + "/ttyUSB0";
    if (device.empty() || symlink(device.c_str(), link.c_str()) != 0) {
      std::fprintf(stderr, "station-bench: no pseudo terminal for the radio\n");
      return false;
    }
    station->write_serial_ports("pts\npts\npts\n" + link + "\n");
  }
  if (!station->boot({.fake_time = e2e::calendar_text(e2e::kIntervalStart + 600)}) ||
      !station->radio().read_until("Booting KAV0\r\n", e2e::kDeadline)) {
    std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n", station->report().c_str());
    return false;
  }
  station->radio().close();
  if (how == DeadRadio::kDeviceGone &&
      !station->wait_stdout("Serial device " + link + " is down")) {
    std::fprintf(stderr, "station-bench: the radio was not seen down\n%s\n",
                 station->report().c_str());
    return false;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return true;
}

}  // namespace

int second_loop_main() {
  // A relative sleep to the next second: libfaketime's wrapper of an absolute one does not
  // sleep at all.
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec rest = {0, 1000000000L - now.tv_nsec};
    nanosleep(&rest, nullptr);
    volatile time_t calendar = time(nullptr);
    (void)calendar;
  }
}

namespace {
volatile sig_atomic_t tick_count = 0;
void tick_handler(int) {
  tick_count = tick_count + 1;
}
}  // namespace

int tick_loop_main() {
  struct sigaction action = {};
  action.sa_handler = tick_handler;
  sigaction(SIGALRM, &action, nullptr);
  itimerval timer = {{0, 10000}, {0, 10000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  for (;;) {
    pause();
  }
}

int idle_bench(const Options& options) {
  const double seconds = options.seconds;
  note("idle windows: " + std::to_string(options.runs) + " of " + std::to_string(seconds) +
       " s each (medians), then one under strace -c; wakeups are context switches (" +
       daemon_name() + ")");

  pid_t second_loop = start_reference("second-loop");
  pid_t tick_loop = start_reference("tick-loop");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Window second_reference = watch(second_loop, options, seconds);
  Window tick_reference = watch(tick_loop, options, seconds);
  end_child(second_loop);
  end_child(tick_loop);

  Window unset;
  {
    e2e::Station station;
    if (!boot_station(&station, kUnsetClock)) {
      return 1;
    }
    unset = watch(station.pid(), options, seconds);
  }
  Window set;
  {
    e2e::Station station;
    if (!boot_station(&station, e2e::kIntervalStart + 600)) {
      return 1;
    }
    set = watch(station.pid(), options, seconds);
  }
  Window device_gone;
  {
    e2e::Station station;
    if (!boot_dead_radio(&station, DeadRadio::kDeviceGone)) {
      return 1;
    }
    device_gone = watch(station.pid(), options, seconds);
  }
  Window peer_closed;
  {
    e2e::Station station;
    if (!boot_dead_radio(&station, DeadRadio::kPeerClosed)) {
      return 1;
    }
    peer_closed = watch(station.pid(), options, seconds);
  }
  Window measuring;
  {
    // Four sensors measured every 15 s: a window of 15 s holds a whole cycle.
    e2e::SensingStation sensing(4);
    sensing.station().write_config("sampling_interval = 15\ntx_slot = 10\nsensors_active = 4\n");
    if (!sensing.boot(e2e::calendar_text(e2e::kIntervalStart + 598))) {
      std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n",
                   sensing.report().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    measuring = watch(sensing.station().pid(), options, seconds < 15 ? 15 : seconds);
  }

  report_window("idle, uptime line", unset, second_reference);
  report_window("idle, clock line", set, second_reference);
  report_window("radio down, its device gone", device_gone, second_reference);
  report_window("radio down, its own pseudo terminal closed by the peer", peer_closed,
                second_reference);
  report_window("measuring four sensors every 15 s", measuring, second_reference);
  report("bare 10 ms tick loop: wakeups", tick_reference.wakeups, "/s", "bare once-a-second loop",
         second_reference.wakeups);
  if (tick_reference.syscalls >= 0) {
    report("bare 10 ms tick loop: system calls", tick_reference.syscalls, "/s",
           "bare once-a-second loop", second_reference.syscalls);
  }
  report("bare 10 ms tick loop: processor time", tick_reference.cpu, "% of a core",
         "bare once-a-second loop", second_reference.cpu);
  return 0;
}

}  // namespace bench
