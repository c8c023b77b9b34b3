// End-to-end harness for shuttle: runs the real build/host/bin/shuttle in a temporary
// directory of its own (the host build's board root "." makes its default configuration
// file etc/marlune.cfg there), with standard output and standard error collected by a
// thread, so that a test can wait for lines, append to the data file, and read back the
// configuration file.
//
//   e2e::Shuttle shuttle;
//   shuttle.write_file("etc/marlune.cfg", "oxygen_low_1 = 7.00\n");
//   shuttle.write_file("pen1_oxygen_7_0.dat", "1001 7.9 14.5 2 33.0 1 2\n");
//   ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(port), "pen1_oxygen_7_0.dat"}));
//   EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace e2e {

// The path of the shuttle binary of this build.
const char* shuttle_binary();

class Shuttle {
 public:
  // A fresh temporary directory; nothing runs yet.
  Shuttle();
  // Kills a shuttle that still runs and removes the directory.
  ~Shuttle();
  Shuttle(const Shuttle&) = delete;
  Shuttle& operator=(const Shuttle&) = delete;

  const std::string& dir() const {
    return dir_;
  }
  // Files relative to the directory (folders are made as needed).
  void write_file(const std::string& relative_path, const std::string& text);
  // Appends text with one write, as the daemon appends its lines.
  void append_file(const std::string& relative_path, const std::string& text);
  std::string read_file(const std::string& relative_path) const;
  bool file_exists(const std::string& relative_path) const;

  // Starts shuttle with these arguments (argv[0] is the binary's path) in the directory.
  bool start(const std::vector<std::string>& args);
  // Waits for shuttle to end; its exit status (128 + signal when a signal ended it), or
  // kStillRunning when the deadline passed.
  int wait_exit(Millis deadline = kDeadline);
  // Ends shuttle (SIGTERM, then SIGKILL) when it still runs.
  void stop();
  // Kills shuttle at once (SIGKILL, as a power cut or the system would) and waits for it.
  void kill_now();
  bool running() const {
    return pid_ > 0;
  }

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Occurrences of text in standard output.
  size_t count_stdout(std::string_view text) const;
  // Waits until standard output holds text count times.
  bool wait_stdout(std::string_view text, size_t count = 1, Millis deadline = kDeadline);
  // The arguments, the exit status and both streams, for a failing test.
  std::string report() const;

 private:
  void reader_loop(int out_fd, int err_fd);

  std::string dir_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int exit_status_ = kStillRunning;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  std::thread reader_;
};

}  // namespace e2e
