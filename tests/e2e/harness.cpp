#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/fixture/board_tree.hpp"

#ifndef MARLUNE_BINARY
#error "MARLUNE_BINARY must name the daemon built by this tree"
#endif
#ifndef FAKETIME_LIBRARY
#error "FAKETIME_LIBRARY must name libfaketime (empty when it is not installed)"
#endif
#ifndef QEMU_MIPS
#error "QEMU_MIPS must name qemu's user-mode emulator for the board's processor"
#endif
#ifndef MIPS_SYSROOT
#error "MIPS_SYSROOT must name the root of the board's C library for qemu"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char kConfigPath[] = "etc/marlune.cfg";
constexpr const char kSerialPortsPath[] = "etc/marlune/serial_ports.cfg";
constexpr const char kButtonPath[] = "sys/devices/virtual/gpio/gpio11/value";

// How long stop() lets the daemon end on SIGTERM before it kills it.
constexpr Millis kStopGrace{3000};

void make_raw(int fd) {
  termios settings;
  if (tcgetattr(fd, &settings) != 0) {
    return;
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &settings);
}

size_t count_in(const std::string& text, std::string_view what, size_t from) {
  if (what.empty()) {
    return 0;
  }
  size_t count = 0;
  for (size_t at = text.find(what, from); at != std::string::npos;
       at = text.find(what, at + what.size())) {
    ++count;
  }
  return count;
}

int decode_status(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return kStillRunning;
}

}  // namespace

std::string calendar_text(time_t seconds) {
  tm parts;
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string fake_time_before(int position, int lead) {
  return calendar_text(kIntervalStart + position - lead);
}

// ---------------------------------------------------------------------------------------
// Station: the sandbox

Station::Station() {
  std::string base = std::filesystem::temp_directory_path().string() + "/marlune-e2e-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = base;
  for (const BoardTreeEntry& entry : kBoardTree) {
    if (entry.kind == BoardTreeKind::Folder) {
      std::filesystem::create_directories(root_ + "/" + entry.path);
    } else {
      write_file(entry.path, entry.content);
    }
  }
}

Station::~Station() {
  if (pid_ > 0 && exit_status_ == kStillRunning) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  radio_.close();
  sensor_.close();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void Station::write_file(const std::string& relative_path, const std::string& text) {
  std::filesystem::path path = root_ + "/" + relative_path;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string Station::read_file(const std::string& relative_path) const {
  std::ifstream in(root_ + "/" + relative_path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool Station::file_exists(const std::string& relative_path) const {
  struct stat info;
  return stat((root_ + "/" + relative_path).c_str(), &info) == 0;
}

void Station::remove_file(const std::string& relative_path) {
  std::error_code ignored;
  std::filesystem::remove(root_ + "/" + relative_path, ignored);
}

void Station::make_folder(const std::string& relative_path) {
  std::filesystem::create_directories(root_ + "/" + relative_path);
}

void Station::set_file_time(const std::string& relative_path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, (root_ + "/" + relative_path).c_str(), times, 0);
}

void Station::write_file_same_time(const std::string& relative_path, const std::string& text) {
  std::string path = root_ + "/" + relative_path;
  struct stat before;
  bool existed = stat(path.c_str(), &before) == 0;
  write_file(relative_path, text);
  if (existed) {
    timespec times[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
}

void Station::write_config(const std::string& text) {
  // Written beside the file and renamed over it, as shuttle writes it: the daemon, which
  // may look at any moment, sees the old file or the new one, never a part.
  std::string path = root_ + "/" + kConfigPath;
  std::string fresh = std::string(kConfigPath) + ".harness";
  struct stat before;
  bool existed = stat(path.c_str(), &before) == 0;
  write_file(fresh, text);
  struct stat after;
  // A rewrite within the same second as the last one would look unchanged to a watch of
  // whole seconds: move the time on by one second at least.
  if (existed && stat((root_ + "/" + fresh).c_str(), &after) == 0 &&
      after.st_mtim.tv_sec <= before.st_mtim.tv_sec) {
    set_file_time(fresh, before.st_mtim.tv_sec + 1);
  }
  std::rename((root_ + "/" + fresh).c_str(), path.c_str());
}

void Station::write_serial_ports(const std::string& text) {
  write_file(kSerialPortsPath, text);
}

void Station::press_button(bool held) {
  write_file(kButtonPath, held ? "1" : "0");
}

std::string Station::own_terminal(int uart, bool raw_slave) {
  if (uart != 0 && uart != 3) {
    return "";
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) {
    return "";
  }
  char slave[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave)) {
    ::close(master);
    return "";
  }
  if (raw_slave) {
    // The settings of a pseudo terminal live as long as its master: set them once here and
    // they hold when the daemon opens the slave.
    int fd = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      make_raw(fd);
      ::close(fd);
    }
  }
  (uart == 3 ? radio_ : sensor_).adopt(master);
  own_slave_[uart] = slave;
  return slave;
}

// ---------------------------------------------------------------------------------------
// Station: the daemon

bool Station::start(const StartOptions& options) {
  if (pid_ > 0) {
    return false;
  }
  if (options.own_terminals) {
    for (int uart : {0, 3}) {
      if (own_slave_[uart].empty() && own_terminal(uart).empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        log_ += "[harness] cannot make a pseudo-terminal pair\n";
        return false;
      }
    }
    write_serial_ports(own_slave_[0] + "\npts\npts\n" + own_slave_[3] + "\n");
  }

  // Everything exec needs is built before fork: the child only calls what is safe there.
  std::vector<std::string> environment = {"TZ=UTC"};
  fake_start_ = 0;
  if (!options.fake_time.empty()) {
    if (std::string(FAKETIME_LIBRARY).empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      log_ += "[harness] libfaketime is not installed (Debian package libfaketime)\n";
      return false;
    }
    environment.push_back(std::string("LD_PRELOAD=") + FAKETIME_LIBRARY);
    environment.push_back("FAKETIME=@" + options.fake_time);
    // Only the calendar clock is moved; the monotonic clock stays real. The interval timer,
    // nanosleep and select keep real durations either way (libfaketime scales them only
    // when a speed factor is given, and none is).
    environment.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    // A daemon built with AddressSanitizer: its allocator reads the monotonic clock on its
    // first allocations (to pace giving memory back to the system), which libstdc++ makes
    // before libfaketime has set itself up; libfaketime then allocates from inside that
    // allocation and the process hangs before main. Without the pacing the allocator never
    // reads the clock. Other daemons ignore the variable.
    environment.push_back("ASAN_OPTIONS=allocator_release_to_os_interval_ms=-1");
    tm parts{};
    if (strptime(options.fake_time.c_str(), "%Y-%m-%d %H:%M:%S", &parts) != nullptr) {
      fake_start_ = timegm(&parts);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> command =
      options.program.empty() ? daemon_command() : std::vector<std::string>{options.program};
  program_ = command;
  std::vector<char*> argv;
  for (std::string& word : command) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    return false;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return false;
  }
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  started_ = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    if (chdir(root_.c_str()) != 0) {
      _exit(126);
    }
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(argv[0], argv.data(), envp.data());
    const char message[] = "[harness] exec of the daemon failed\n";
    ssize_t ignored = ::write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (options.stdout_reader_closed) {
    // The child holds the only writing end: its writes now fail with EPIPE (and raise
    // SIGPIPE, which a daemon that does not ignore it dies of).
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    log_ += "[harness] standard output goes to a pipe nobody reads\n";
  }
  if (null_in >= 0) {
    ::close(null_in);
  }
  if (child < 0) {
    if (out_pipe[0] >= 0) {
      ::close(out_pipe[0]);
    }
    ::close(err_pipe[0]);
    return false;
  }
  pid_ = child;
  exit_status_ = kStillRunning;
  reader_ = std::thread(&Station::reader_loop, this, out_pipe[0], err_pipe[0]);
  return true;
}

std::vector<std::string> daemon_command() {
  const char* board = getenv(kBoardDaemonVariable);
  if (board == nullptr || *board == '\0') {
    return {MARLUNE_BINARY};
  }
  // The board's daemon under qemu: -L names the root of the board's C library; libfaketime,
  // preloaded into qemu itself, moves the calendar clock qemu serves to the guest, and -U
  // keeps it out of the guest's environment, where a MIPS process could not load it.
  return {QEMU_MIPS, "-L", MIPS_SYSROOT, "-U", "LD_PRELOAD", board};
}

bool Station::boot(const StartOptions& options) {
  if (!start(options)) {
    return false;
  }
  if (options.stdout_reader_closed) {
    // No announcement can be read: the channels are the harness's own pairs.
    return options.own_terminals && radio_.read_until("Booting ", kDeadline);
  }
  // "Transceiver ON" follows the opening of both channels.
  if (!wait_stdout("Transceiver ON")) {
    return false;
  }
  for (int uart : {3, 0}) {
    if (uart == 0 && !options.sensor_peer) {
      continue;
    }
    SerialPeer& peer = uart == 3 ? radio_ : sensor_;
    if (!peer.is_open() && !terminal_path(uart).empty() && !open_peer(uart)) {
      return false;
    }
  }
  return true;
}

bool Station::restart(const StartOptions& options) {
  if (pid_ <= 0 || exit_status_ == kStillRunning) {
    return false;
  }
  if (reader_.joinable()) {
    reader_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stdout_.clear();
    stderr_.clear();
    streams_closed_ = false;
    log_ += "[harness] restart in the same sandbox\n";
  }
  // The daemon's own pseudo terminals ended with it; pairs the harness made stay.
  if (own_slave_[3].empty()) {
    radio_.close();
  }
  if (own_slave_[0].empty()) {
    sensor_.close();
  }
  pid_ = -1;
  return boot(options);
}

void Station::reader_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // A closed standard output (out_fd -1) is skipped by poll.
  int open_count = out_fd >= 0 ? 2 : 1;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
      if (i == 1) {
        log_ += "[stderr] ";
      }
      log_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  streams_closed_ = true;
  changed_.notify_all();
}

bool Station::running() {
  if (pid_ <= 0 || exit_status_ != kStillRunning) {
    return false;
  }
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

void Station::reap(int status) {
  exit_status_ = decode_status(status);
  // The daemon has ended: let the reader take the rest of its output.
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, Millis{2000}, [this] { return streams_closed_; });
}

time_t Station::calendar_now() const {
  if (pid_ <= 0) {
    return 0;
  }
  if (fake_start_ == 0) {
    return time(nullptr);
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_);
  return fake_start_ + static_cast<time_t>(elapsed.count());
}

int Station::interval_position(int interval) const {
  return static_cast<int>(calendar_now() % interval);
}

bool Station::open_peer(int uart) {
  std::string path = terminal_path(uart);
  if (path.empty()) {
    return false;
  }
  return (uart == 3 ? radio_ : sensor_).open(path);
}

std::string Station::terminal_path(int uart) const {
  std::string out = stdout_text();
  const std::string prefix = "Using pseudo terminal ";
  const std::string channel = " for UART " + std::to_string(uart) + " FD=";
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    size_t line_end = out.find('\n', at);
    std::string line = out.substr(at, line_end == std::string::npos ? line_end : line_end - at);
    size_t tail = line.find(channel);
    if (tail != std::string::npos) {
      return line.substr(prefix.size(), tail - prefix.size());
    }
  }
  return "";
}

std::string Station::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

std::string Station::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

size_t Station::stdout_mark() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_.size();
}

size_t Station::count_stderr(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_in(stderr_, text, 0);
}

size_t Station::count_stdout(std::string_view text, size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_in(stdout_, text, from);
}

bool Station::wait_stdout(std::string_view text, Millis deadline, size_t from, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return count_in(stdout_, text, from) >= count || streams_closed_;
  }) && count_in(stdout_, text, from) >= count;
}

bool Station::wait_stderr(std::string_view text, Millis deadline, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return count_in(stderr_, text, 0) >= count || streams_closed_;
  }) && count_in(stderr_, text, 0) >= count;
}

double Station::cpu_seconds() const {
  if (pid_ <= 0) {
    return -1;
  }
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat_line;
  std::getline(in, stat_line);
  // The command name in parentheses may hold blanks; the fields after it are plain.
  size_t name_end = stat_line.rfind(')');
  if (name_end == std::string::npos) {
    return -1;
  }
  std::istringstream fields(stat_line.substr(name_end + 1));
  std::string field;
  long user_ticks = -1;
  long system_ticks = -1;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) {
      user_ticks = std::stol(field);
    } else if (number == 15) {
      system_ticks = std::stol(field);
    }
  }
  if (user_ticks < 0 || system_ticks < 0) {
    return -1;
  }
  return static_cast<double>(user_ticks + system_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long Station::wakeups() const {
  if (pid_ <= 0) {
    return -1;
  }
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(key.size()));
    }
  }
  return -1;
}

int Station::wait_exit(Millis deadline) {
  if (pid_ <= 0) {
    return kStillRunning;
  }
  auto end = Clock::now() + deadline;
  while (exit_status_ == kStillRunning) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reap(status);
      break;
    }
    if (done < 0 || Clock::now() >= end) {
      break;
    }
    std::this_thread::sleep_for(Millis{10});
  }
  return exit_status_;
}

int Station::stop() {
  if (pid_ <= 0) {
    return kStillRunning;
  }
  if (exit_status_ != kStillRunning) {
    return exit_status_;
  }
  kill(pid_, SIGTERM);
  if (wait_exit(kStopGrace) == kStillRunning) {
    kill(pid_, SIGKILL);
    wait_exit(kDeadline);
  }
  return exit_status_;
}

std::string Station::report() {
  radio_.fill(Millis{0});
  sensor_.fill(Millis{0});
  std::ostringstream out;
  std::string command;
  for (const std::string& word : program_.empty() ? daemon_command() : program_) {
    command += (command.empty() ? "" : " ") + word;
  }
  out << "\n===== daemon: " << command << " =====\n";
  out << "\n===== daemon output (stdout and [stderr], as it came) =====\n";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out << log_;
  }
  out << "\n===== received on the radio channel (UART 3) =====\n"
      << terminal_peer_visible(radio_.transcript());
  out << "\n===== received on the sensor channel (UART 0) =====\n"
      << terminal_peer_visible(sensor_.transcript());
  out << "\n===== sandbox " << root_ << " =====\n";
  return out.str();
}

}  // namespace e2e
