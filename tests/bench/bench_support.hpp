// What the station's benchmarks share: figures and their medians, child processes that play
// the references, and what /proc and strace tell about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds on the monotonic clock, for intervals.
double now_seconds();

// The value at fraction p (0 to 1) of the sorted values (nearest rank); 0 for none.
double percentile(std::vector<double> values, double p);
double median(std::vector<double> values);

// One line of the results: the figure, its value, the reference measured beside it (or
// none), and their ratio. Printed as "| figure | value unit | reference | ratio |" so that
// scripts/bench can collect the lines into a table.
void report(const std::string& figure, double value, const std::string& unit,
            const std::string& reference_name = "", double reference = 0.0);
// A line of text among the results ("# ..."), for what a figure needs said with it.
void note(const std::string& text);

// What a process has used, from /proc/<pid>: processor time (schedstat, nanoseconds),
// voluntary and involuntary context switches (status), resident anonymous memory (status).
struct ProcessUse {
  double cpu_seconds = 0;
  uint64_t voluntary = 0;
  uint64_t involuntary = 0;
  uint64_t rss_anon_kib = 0;
  uint64_t rss_kib = 0;
  bool ok = false;
};
ProcessUse process_use(pid_t pid);

// strace -c attached to a process, counting its system calls until strace_stop.
struct StraceRun {
  pid_t tracer = -1;
  std::string folder;
  double started = 0;
};
// Attaches; tracer is -1 when strace is not installed or cannot start.
StraceRun strace_start(pid_t pid);
// Detaches; the system calls counted (-1 when unknown) and the seconds they took, with
// strace's table in *summary.
long strace_stop(StraceRun* run, double* seconds, std::string* summary);
// The calls of one system call in strace's table; 0 when it is not listed.
long strace_calls_of(const std::string& summary, const std::string& name);
// The system calls a process makes a second over seconds; -1 when unknown.
double syscalls_per_second(pid_t pid, double seconds, std::string* summary);

// A child process running fn; it ends with fn's return.
pid_t spawn(const std::function<int()>& fn);
// Ends a child started here (SIGTERM, then SIGKILL) and reaps it.
void end_child(pid_t pid);

// A pseudo-terminal pair: the master for the side that plays the station, the slave's path
// for the side that plays the concentrator. Both raw.
struct PtyPair {
  int master = -1;
  std::string slave;
};
PtyPair make_pty_pair();
// Sets a terminal raw (no echo, no translation, 8 bits).
void make_raw(int fd);

// Sends line (a command line with its carriage return) in one write and reads until
// line_ends "\r\n" have come: the seconds from the write's return to the read that brought
// the last byte, or -1 when nothing came for a second.
double round_trip(int fd, const std::string& line, int line_ends);
// Reads until nothing has come for quiet seconds; what came.
std::string read_quiet(int fd, double quiet);
// The "\r\n" in text.
int count_line_ends(const std::string& text);

// A fresh temporary folder; "" on failure.
std::string make_temp_dir(const std::string& stem);
void remove_tree(const std::string& path);

}  // namespace bench
