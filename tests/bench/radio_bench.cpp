// Radio round trips: from the carriage return that ends a command line to the last byte of
// the station's reply, for short and long replies, next to two peers on pseudo-terminal
// pairs of their own that send the same reply bytes: one in a single write (what the
// machine allows), one a byte at a time with a write and a sync each (the serial layer's
// prescribed I/O, and nothing else).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
#include "tests/e2e/harness.hpp"

namespace bench {

namespace {

struct Command {
  std::string name;
  std::string line;   // what the concentrator sends, carriage return included
  std::string reply;  // what the station answered in the warm-up
  int line_ends = 0;  // "\r\n" in the reply: the round trip ends with the last of them
};

enum class PeerKind { kOneWrite, kByteAndSync };

// A reference station: reads command lines on the master side and answers each with the
// reply the real station gave to it, in one write or a byte at a time with a sync each.
int reference_peer(int master, PeerKind kind, const std::map<std::string, std::string>& replies) {
  std::string line;
  for (;;) {
    char chunk[256];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) {
      return 0;
    }
    for (ssize_t i = 0; i < n; i++) {
      line.push_back(chunk[i]);
      if (chunk[i] != '\r') {
        continue;
      }
      auto found = replies.find(line);
      line.clear();
      if (found == replies.end()) {
        continue;
      }
      const std::string& reply = found->second;
      if (kind == PeerKind::kOneWrite) {
        ssize_t ignored = write(master, reply.data(), reply.size());
        (void)ignored;
      } else {
        for (char c : reply) {
          ssize_t ignored = write(master, &c, 1);
          (void)ignored;
          fsync(master);
        }
      }
    }
  }
}

int open_client(const std::string& slave) {
  int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    make_raw(fd);
  }
  return fd;
}

struct Figures {
  std::vector<double> p50;
  std::vector<double> p99;
};

// count round trips of the command on fd; adds the run's p50 and p99 in milliseconds.
bool measure(int fd, const Command& c, int count, Figures* figures) {
  std::vector<double> times;
  times.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    double t = round_trip(fd, c.line, c.line_ends);
    if (t < 0) {
      std::fprintf(stderr, "station-bench: no whole answer to %s\n", c.name.c_str());
      return false;
    }
    times.push_back(t * 1000);
  }
  figures->p50.push_back(percentile(times, 0.50));
  figures->p99.push_back(percentile(times, 0.99));
  return true;
}

}  // namespace

int radio_bench(const Options& options) {
  e2e::Station station;
  // One sensor and an interval of an hour: no measurement holds the loop up while the
  // commands run; the calendar clock is set, so the panel shows the clock line.
  station.write_config("sampling_interval = 3600\ntx_slot = 3599\nsensors_active = 1\n");
  if (!station.boot({.fake_time = e2e::fake_time_before(0, 3000)}) ||
      !station.radio().read_until("Booting KAV0\r\n", e2e::kDeadline)) {
    std::fprintf(stderr, "station-bench: the daemon did not boot\n%s\n", station.report().c_str());
    return 1;
  }
  const int fd = station.radio().fd();
  read_quiet(fd, 1.0);

  std::vector<Command> commands = {{"uptime", "KAV0 uptime\r", "", 0},
                                   {"current", "KAV0 current\r", "", 0},
                                   {"ehelp", "KAV0 ehelp\r", "", 0}};
  std::map<std::string, std::string> replies;
  for (Command& c : commands) {
    if (write(fd, c.line.data(), c.line.size()) < 0) {
      return 1;
    }
    c.reply = read_quiet(fd, 0.5);
    c.line_ends = count_line_ends(c.reply);
    if (c.line_ends == 0) {
      std::fprintf(stderr, "station-bench: no answer to %s\n", c.name.c_str());
      return 1;
    }
    replies[c.line] = c.reply;
  }

  PtyPair one_write = make_pty_pair();
  PtyPair byte_sync = make_pty_pair();
  if (one_write.master < 0 || byte_sync.master < 0) {
    std::fprintf(stderr, "station-bench: no pseudo terminals\n");
    return 1;
  }
  pid_t one_write_peer =
      spawn([&] { return reference_peer(one_write.master, PeerKind::kOneWrite, replies); });
  pid_t byte_sync_peer =
      spawn([&] { return reference_peer(byte_sync.master, PeerKind::kByteAndSync, replies); });
  close(one_write.master);
  close(byte_sync.master);
  int one_write_fd = open_client(one_write.slave);
  int byte_sync_fd = open_client(byte_sync.slave);

  std::map<std::string, Figures> station_figures;
  std::map<std::string, Figures> one_write_figures;
  std::map<std::string, Figures> byte_sync_figures;
  bool ok = one_write_fd >= 0 && byte_sync_fd >= 0;
  for (int run = 0; ok && run < options.runs; run++) {
    for (const Command& c : commands) {
      ok = ok && measure(fd, c, options.commands, &station_figures[c.name]) &&
           measure(one_write_fd, c, options.commands, &one_write_figures[c.name]) &&
           measure(byte_sync_fd, c, options.commands, &byte_sync_figures[c.name]);
    }
  }

  // The system calls of one long reply, counted by strace over a burst of them.
  double ehelp_calls = -1;
  if (ok) {
    const Command& ehelp = commands.back();
    StraceRun trace = strace_start(station.pid());
    const int burst = 50;
    for (int i = 0; i < burst && ok; i++) {
      ok = round_trip(fd, ehelp.line, ehelp.line_ends) >= 0;
    }
    double seconds = 0;
    std::string summary;
    long calls = strace_stop(&trace, &seconds, &summary);
    ehelp_calls = calls < 0 ? -1 : static_cast<double>(calls) / burst;
  }
  end_child(one_write_peer);
  end_child(byte_sync_peer);
  close(one_write_fd);
  close(byte_sync_fd);
  if (!ok) {
    return 1;
  }

  note("radio round trips: " + std::to_string(options.commands) + " commands per run, " +
       std::to_string(options.runs) + " runs, medians of the runs' percentiles (" + daemon_name() +
       ")");
  for (const Command& c : commands) {
    const Figures& s = station_figures[c.name];
    const Figures& w = one_write_figures[c.name];
    const Figures& b = byte_sync_figures[c.name];
    std::string bytes = std::to_string(c.reply.size()) + " bytes";
    report("`" + c.name + "` round trip p50 (" + bytes + ")", median(s.p50), "ms", "one-write peer",
           median(w.p50));
    report("`" + c.name + "` round trip p50", median(s.p50), "ms", "byte+sync peer", median(b.p50));
    report("`" + c.name + "` round trip p99", median(s.p99), "ms", "one-write peer", median(w.p99));
    report("`" + c.name + "` round trip p99", median(s.p99), "ms", "byte+sync peer", median(b.p99));
  }
  if (ehelp_calls >= 0) {
    report("system calls per `ehelp` (" + std::to_string(commands.back().reply.size()) +
               " bytes), strace -c",
           ehelp_calls, "calls", "one write and one sync per byte",
           2.0 * static_cast<double>(commands.back().reply.size()));
  }
  return 0;
}

}  // namespace bench
