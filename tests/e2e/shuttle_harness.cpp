/*
 * Drives one child process at a time in a directory of its own and keeps what it prints. start()
 * forks the child with both streams going into pipes, and a reader thread appends their text to
 * two strings under mutex_ while the test polls them. A positive pid_ means a child that has not
 * been reaped yet. wait_exit() reaps it and then joins the reader, and stop() and kill_now() go
 * through it, so the output is complete once the child's end was seen.
 */
#include "tests/e2e/shuttle_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef SHUTTLE_BINARY
#error "SHUTTLE_BINARY must name the shuttle built by this tree"
#endif

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Millis kStopGrace{3000};

// An exit code comes back as it is, a signal as 128 plus its number: SIGKILL, signal 9, gives 137.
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

const char* shuttle_binary() {
  return SHUTTLE_BINARY;
}

// mkdtemp() writes the real name over the X's in base, so dir_ is taken from base afterwards. When
// it fails dir_ stays empty, which start() refuses and the destructor reads as nothing to remove.
Shuttle::Shuttle() {
  std::string base = (std::filesystem::temp_directory_path() / "shuttle-e2e-XXXXXX").string();
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    return;
  }
  dir_ = base;
  std::filesystem::create_directories(dir_ + "/etc");
}

Shuttle::~Shuttle() {
  stop();
  if (reader_.joinable()) {
    reader_.join();
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void Shuttle::write_file(const std::string& relative_path, const std::string& text) {
  std::filesystem::path path = std::filesystem::path(dir_) / relative_path;
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Shuttle::append_file(const std::string& relative_path, const std::string& text) {
  std::string path = dir_ + "/" + relative_path;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) {
    std::perror("append_file");
    return;
  }
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

std::string Shuttle::read_file(const std::string& relative_path) const {
  std::ifstream in(std::filesystem::path(dir_) / relative_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Shuttle::file_exists(const std::string& relative_path) const {
  return std::filesystem::exists(std::filesystem::path(dir_) / relative_path);
}

// A run may follow another once the earlier child was reaped: wait_exit() has then joined the old
// reader, so a new thread can be assigned. The texts of earlier runs are kept, and counts and
// waits on standard output include them.
bool Shuttle::start(const std::vector<std::string>& args) {
  if (dir_.empty() || pid_ > 0) {
    return false;
  }
  args_ = args;
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    return false;
  }
  // Everything exec needs is built before fork.
  std::vector<std::string> words = {SHUTTLE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child < 0) {
    return false;
  }
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    if (chdir(dir_.c_str()) != 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    // _exit() skips the exit handlers and stdio buffers copied from the test process; 127 is what
    // a shell reports for a command it cannot find.
    _exit(127);
  }
  // With a write end still open here the reader would never see the end of the streams, and
  // joining it would hang.
  close(out_pipe[1]);
  close(err_pipe[1]);
  pid_ = child;
  reader_ = std::thread(&Shuttle::reader_loop, this, out_pipe[0], err_pipe[0]);
  return true;
}

void Shuttle::reader_loop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // poll() ignores a negative descriptor, so a finished stream can stay in its slot. A hang-up
      // may come without POLLIN; read() then returns 0 and the stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char chunk[4096];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        (i == 0 ? stdout_ : stderr_).append(chunk, static_cast<size_t>(n));
      }
      changed_.notify_all();
    }
  }
}

int Shuttle::wait_exit(Millis deadline) {
  if (pid_ <= 0) {
    return exit_status_;
  }
  Clock::time_point end = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = decode_status(status);
      pid_ = -1;
      // The streams end with the process: let the reader take in the last bytes.
      if (reader_.joinable()) {
        reader_.join();
      }
      return exit_status_;
    }
    // Past the deadline pid_ is kept, so a later call can go on waiting for the same child; a
    // deadline of zero checks once.
    if (Clock::now() >= end) {
      return kStillRunning;
    }
    std::this_thread::sleep_for(Millis(10));
  }
}

void Shuttle::stop() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  if (wait_exit(kStopGrace) == kStillRunning) {
    kill(pid_, SIGKILL);
    wait_exit(kDeadline);
  }
}

void Shuttle::kill_now() {
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGKILL);
  wait_exit(kDeadline);
}

std::string Shuttle::stdout_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stdout_;
}

std::string Shuttle::stderr_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stderr_;
}

size_t Shuttle::count_stdout(std::string_view text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (size_t at = stdout_.find(text); at != std::string::npos;
       at = stdout_.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

bool Shuttle::wait_stdout(std::string_view text, size_t count, Millis deadline) {
  Clock::time_point end = Clock::now() + deadline;
  while (count_stdout(text) < count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count was taken before this lock, so a notification can slip in between; waking at least
    // every 100 ms bounds that delay.
    if (changed_.wait_until(lock, std::min(end, Clock::now() + Millis(100))) ==
            std::cv_status::timeout &&
        Clock::now() >= end) {
      // count_stdout() takes mutex_ itself, and a std::mutex must not be locked twice by one
      // thread.
      lock.unlock();
      return count_stdout(text) >= count;
    }
  }
  return true;
}

std::string Shuttle::report() const {
  std::ostringstream out;
  out << "shuttle";
  for (const std::string& arg : args_) {
    out << ' ' << arg;
  }
  out << "\nexit status: " << exit_status_ << "\n--- stdout ---\n"
      << stdout_text() << "--- stderr ---\n"
      << stderr_text() << "--------------\n";
  return out.str();
}

}  // namespace e2e
