/*
 * Gives the benchmarks their measuring tools: clock and statistics, result lines, counters from
 * /proc and strace, child processes, and raw pseudo-terminals for timed exchanges. A system call
 * count runs from strace_start() through a waiting time to strace_stop(), with the StraceRun
 * carrying the tracer's pid, folder and start time between them; syscalls_per_second() does the
 * whole sequence. A child from spawn() is ended and reaped with end_child(). Failures are reported
 * through return values such as -1, an empty string or ok left false.
 */
#include "tests/bench/bench_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace bench {

// The monotonic clock does not jump when the system's date is set, so differences stay valid; the
// value itself is no time of day.
double now_seconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sorts its own copy, so the caller's order stays.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  // Rounds p times the count to a rank from 1 and then makes it an index: 0.9 of 10 values gives
  // 9.5, cut to 9, so index 8, the ninth value. Rank 0 is taken as the first value.
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.5);
  at = at == 0 ? 0 : at - 1;
  return values[std::min(at, values.size() - 1)];
}

// An even count gives the mean of the middle two, so 1, 2, 3, 10 gives 2.5, where percentile() at
// 0.5 would pick the 2.
double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

namespace {

// Keeps about three significant digits at every size: 123.4 prints as 123, 12.34 as 12.3, 1.234 as
// 1.23 and 0.01234 as 0.0123.
std::string number(double value) {
  char text[64];
  double magnitude = value < 0 ? -value : value;
  if (magnitude >= 100 || value == 0) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else if (magnitude >= 0.1) {
    std::snprintf(text, sizeof text, "%.2f", value);
  } else {
    std::snprintf(text, sizeof text, "%.3g", value);
  }
  return text;
}

}  // namespace

// An empty reference_name means no reference, and both of its columns stay empty. A value of 30 us
// against 20 us gives the columns 30.0 us, 20.0 us with the name behind it, and 1.50.
void report(const std::string& figure, double value, const std::string& unit,
            const std::string& reference_name, double reference) {
  std::string ref =
      reference_name.empty() ? "" : number(reference) + " " + unit + " (" + reference_name + ")";
  // The ratio is taken from the unrounded values; a reference of 0 gets none, as there is nothing
  // to divide by.
  std::string ratio = reference_name.empty() || reference == 0 ? "" : number(value / reference);
  std::printf("| %s | %s %s | %s | %s |\n", figure.c_str(), number(value).c_str(), unit.c_str(),
              ref.c_str(), ratio.c_str());
  // Into a pipe stdout is buffered in blocks; the flush makes each line appear as soon as its
  // figure is known.
  std::fflush(stdout);
}

void note(const std::string& text) {
  std::printf("# %s\n", text.c_str());
  std::fflush(stdout);
}

// The counters are totals since the process started, so use over an interval is the difference of
// two calls.
ProcessUse process_use(pid_t pid) {
  ProcessUse use;
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  uint64_t run_ns = 0;
  // The first number is the time spent on the processor, in nanoseconds. If it cannot be read, for
  // instance because the process is gone, ok stays false.
  if (!(schedstat >> run_ns)) {
    return use;
  }
  use.cpu_seconds = static_cast<double>(run_ns) * 1e-9;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    auto value = [&](const char* key, uint64_t* out) {
      size_t n = std::char_traits<char>::length(key);
      // The key must stand at the start of the line; a search anywhere in it would also find
      // "voluntary_ctxt_switches:" inside the nonvoluntary line. strtoull then skips the blanks
      // and stops before a unit such as kB.
      if (line.compare(0, n, key) == 0) {
        *out = std::strtoull(line.c_str() + n, nullptr, 10);
      }
    };
    value("voluntary_ctxt_switches:", &use.voluntary);
    value("nonvoluntary_ctxt_switches:", &use.involuntary);
    value("RssAnon:", &use.rss_anon_kib);
    value("VmRSS:", &use.rss_kib);
  }
  use.ok = true;
  return use;
}

// The caller must pass the result to strace_stop(), which ends the tracer and removes the folder.
StraceRun strace_start(pid_t pid) {
  StraceRun run;
  if (access("/usr/bin/strace", X_OK) != 0) {
    return run;
  }
  run.folder = make_temp_dir("station-bench-strace");
  std::string file = run.folder + "/summary";
  std::fflush(stdout);
  pid_t tracer = fork();
  if (tracer == 0) {
    // strace's own messages would otherwise land among the result lines; the summary goes to the
    // file given with -o.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string target = std::to_string(pid);
    // -c collects counts instead of printing each call, and -f takes in threads and child
    // processes.
    execl("/usr/bin/strace", "strace", "-c", "-f", "-o", file.c_str(), "-p", target.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers.
    _exit(127);
  }
  run.tracer = tracer;
  // strace needs a moment to attach; the window is timed from after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.started = now_seconds();
  return run;
}

// The calls column of the row of strace -c's summary that ends in name ("% time  seconds
// usecs/call  calls  [errors]  name"), or missing where there is no such row.
static long strace_row_calls(const std::string& summary, const std::string& name, long missing) {
  std::istringstream lines(summary);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      fields.push_back(word);
    }
    // The errors column is blank for calls that never failed, so a row has five or six words. The
    // name is therefore taken from the back and the calls from index 3, which is the same in both.
    if (fields.size() >= 5 && fields.back() == name) {
      return std::stol(fields[3]);
    }
  }
  return missing;
}

// The time is taken first, so that strace's detaching and writing do not lengthen the window.
long strace_stop(StraceRun* run, double* seconds, std::string* summary) {
  *seconds = now_seconds() - run->started;
  summary->clear();
  // Also keeps kill() from getting -1, which would signal every process the user may signal.
  if (run->tracer <= 0) {
    *summary = "strace is not installed";
    return -1;
  }
  // On SIGINT strace lets go of the process and writes its table; waiting for its end ensures that
  // the file is complete before it is read.
  kill(run->tracer, SIGINT);
  waitpid(run->tracer, nullptr, 0);
  // A second stop then finds no tracer and cannot signal a pid that the system has since given to
  // another process.
  run->tracer = -1;
  std::ifstream in(run->folder + "/summary");
  std::stringstream text;
  text << in.rdbuf();
  *summary = text.str();
  remove_tree(run->folder);
  // The last line: "100.00  seconds  usecs/call  calls  [errors]  total".
  return strace_row_calls(*summary, "total", -1);
}

// strace lists only calls that were made, so a missing row means 0 here, while a missing total
// means unknown.
long strace_calls_of(const std::string& summary, const std::string& name) {
  return strace_row_calls(summary, name, 0);
}

// Divides by the measured time, not the requested one, as the sleep may run longer: 500 calls in
// 10 s give 50.
double syscalls_per_second(pid_t pid, double seconds, std::string* summary) {
  StraceRun run = strace_start(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double elapsed = 0;
  long calls = strace_stop(&run, &elapsed, summary);
  return calls < 0 || elapsed <= 0 ? -1 : static_cast<double>(calls) / elapsed;
}

// Returns -1 when fork fails, which end_child() ignores.
pid_t spawn(const std::function<int()>& fn) {
  // Text still in the buffer would be copied into the child and printed a second time if fn
  // flushes stdout.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // Leaves without the parent's exit handlers and without flushing stdio, so fn has to flush
    // what it prints.
    _exit(fn());
  }
  return pid;
}

void end_child(pid_t pid) {
  // kill() with 0 or a negative pid would reach whole groups of processes.
  if (pid <= 0) {
    return;
  }
  kill(pid, SIGTERM);
  // Up to 100 looks 20 ms apart give the child about two seconds to end by itself.
  for (int i = 0; i < 100; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows may block.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Sends line in one write and reads until line_ends line ends have come; the seconds from
// the write's return to the read that brought the last byte, or -1 after a second.
double round_trip(int fd, const std::string& line, int line_ends) {
  // A line written only in part counts as a failure, as the answer would not belong to the whole
  // command.
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return -1;
  }
  // Line ends already waiting in fd would be counted as the answer, so earlier output has to be
  // read away first, for example with read_quiet().
  const double start = now_seconds();
  int seen = 0;
  char previous = 0;
  while (seen < line_ends) {
    pollfd readable = {fd, POLLIN, 0};
    // The second is counted anew for each wait, so a slow answer that keeps coming may take longer
    // in total.
    if (poll(&readable, 1, 1000) <= 0) {
      return -1;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      continue;
    }
    for (ssize_t i = 0; i < n; i++) {
      // previous outlives the chunk, so a "\r" at the end of one read and a "\n" at the start of
      // the next still make one line end. Bytes behind the last line end in a chunk are dropped.
      if (previous == '\r' && chunk[i] == '\n') {
        seen++;
      }
      previous = chunk[i];
    }
  }
  return now_seconds() - start;
}

// Reads until nothing has come for quiet seconds.
std::string read_quiet(int fd, double quiet) {
  std::string got;
  for (;;) {
    pollfd readable = {fd, POLLIN, 0};
    // The wait starts again after each read, so the call lasts at least quiet seconds; 0.25
    // becomes 250 ms.
    if (poll(&readable, 1, static_cast<int>(quiet * 1000)) <= 0) {
      return got;
    }
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
    }
  }
}

int count_line_ends(const std::string& text) {
  int count = 0;
  // Goes on behind both characters of a match; a lone "\r" or "\n" does not count.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    count++;
  }
  return count;
}

// Changes the current settings instead of building new ones, so the speed stays; a descriptor that
// is no terminal is left as it is.
void make_raw(int fd) {
  termios settings;
  if (tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
  }
}

PtyPair make_pty_pair() {
  PtyPair pair;
  // O_NOCTTY keeps the terminal from becoming the controlling one of this process, whose signals
  // would then depend on it.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    return pair;
  }
  // On Linux, settings made through the master apply to the pair's terminal side, so the slave is
  // raw before anyone opens its path.
  make_raw(master);
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    close(master);
    return pair;
  }
  // Filled in only after every step has worked, so a master of -1 tells the caller of a failure.
  // The caller owns the descriptor and closes it.
  pair.master = master;
  pair.slave = name;
  return pair;
}

std::string make_temp_dir(const std::string& stem) {
  std::string base = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place with a unique ending, so base holds the real path
  // afterwards. The folder stays until remove_tree() is called on it.
  if (mkdtemp(base.data()) == nullptr) {
    return "";
  }
  return base;
}

void remove_tree(const std::string& path) {
  // The overload with an error code does not throw on a failed removal, so tidying up cannot end a
  // benchmark.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace bench
