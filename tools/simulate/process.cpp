/*
 * Starts child programs, watches them end and collects their status. Both ways in share one fork
 * and exec path, in which a close-on-exec pipe tells the parent whether exec worked. process_spawn
 * hands the caller a pid that must later be reaped through process_ended or process_stop, while
 * process_run captures the output and reaps the child itself, within a time limit. A wait status
 * of -1 stands for one that could not be learned.
 */
#include "tools/simulate/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// In the child, between fork and exec: only async-signal-safe calls. Reports a failure as
// errno on report_fd and ends the child.
[[noreturn]] void child_fail(int report_fd) {
  // Read first, since write may change errno. _exit then skips the exit handlers and stdio buffers
  // copied from the parent.
  int code = errno;
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void child_exec(const LaunchRequest& launch, char* const* argv, pid_t parent,
                             int output_fd, int report_fd) {
  // Linux sends this signal when the thread that forked ends, not only the whole process, so
  // launches belong on a thread that lives as long as the child should.
  if (prctl(PR_SET_PDEATHSIG, launch.death_signal) != 0) {
    child_fail(report_fd);
  }
  // The parent may have ended before the death signal was armed: then nobody sends it.
  if (getppid() != parent) {
    _exit(1);
  }
  // A session of its own keeps the terminal's Ctrl-C from reaching the child directly.
  setsid();
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals and the blocked mask survive exec. Without this reset a child would inherit,
  // for example, a parent's ignored SIGPIPE.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; signal_number++) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) {
      sigaction(signal_number, &default_action, nullptr);
    }
  }
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
    child_fail(report_fd);
  }
  // The copies made by dup2 do not carry close-on-exec, so they stay open in the new program while
  // the log or pipe descriptor they came from closes.
  int out = output_fd >= 0 ? output_fd : null_fd;
  if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0) {
    child_fail(report_fd);
  }
  // A relative argv[0] is resolved after this change of folder, but a relative log_path was
  // already opened from the parent's folder.
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) {
    child_fail(report_fd);
  }
  execv(argv[0], argv);
  child_fail(report_fd);
}

// Forks and runs the launch request with output to output_fd (-1: its log_path or
// /dev/null).
pid_t spawn_with_output(const LaunchRequest& launch, int output_fd, std::string* error) {
  if (launch.argv.empty()) {
    *error = "no program given";
    return -1;
  }
  int log_fd = -1;
  if (output_fd < 0 && !launch.log_path.empty()) {
    log_fd = ::open(launch.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      *error = "cannot open " + launch.log_path + ": " + std::strerror(errno);
      return -1;
    }
    output_fd = log_fd;
  }
  // Built before the fork because allocating memory in the child is not async-signal-safe. The
  // pointers borrow from launch.argv.
  std::vector<char*> argv;
  for (const std::string& word : launch.argv) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    if (log_fd >= 0) {
      ::close(log_fd);
    }
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    child_exec(launch, argv.data(), parent, output_fd, report[1]);
  }
  ::close(report[1]);
  if (log_fd >= 0) {
    ::close(log_fd);
  }
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return -1;
  }
  // The report pipe closes at a successful exec (close-on-exec) and carries errno otherwise.
  int code = 0;
  ssize_t n;
  do {
    // Blocks until the child execs or fails. It can see the end of the pipe only because the
    // parent has closed its own write end above.
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof code)) {
    // A child that failed before exec is reaped here, so the caller gets -1 and no zombie is left.
    waitpid(pid, nullptr, 0);
    *error = "cannot run " + launch.argv[0] + ": " + std::strerror(code);
    return -1;
  }
  return pid;
}

}  // namespace

pid_t process_spawn(const LaunchRequest& launch, std::string* error) {
  return spawn_with_output(launch, -1, error);
}

bool process_ended(pid_t pid, int* wait_status) {
  int status = 0;
  pid_t result = waitpid(pid, &status, WNOHANG);
  if (result == pid) {
    *wait_status = status;
    return true;
  }
  // No such child to wait for, for instance because it was already reaped: reported as ended, so
  // that callers stop waiting.
  if (result < 0 && errno == ECHILD) {
    *wait_status = -1;
    return true;
  }
  return false;
}

int process_stop(pid_t pid, int grace_ms) {
  int status = 0;
  if (process_ended(pid, &status)) {
    return status;
  }
  // The check above found the child not yet reaped, so its pid cannot have been reused and the
  // signal reaches the right process.
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid, &status)) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // May block without a limit, since SIGKILL cannot be caught or ignored.
  waitpid(pid, &status, 0);
  return status;
}

std::string process_status_text(int wait_status) {
  if (wait_status < 0) {
    return "status unknown";
  }
  if (WIFEXITED(wait_status)) {
    return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    return "killed by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
           strsignal(WTERMSIG(wait_status)) + ")";
  }
  return "wait status " + std::to_string(wait_status);
}

bool RunResult::ok() const {
  return !timed_out && wait_status >= 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

RunResult process_run(const std::vector<std::string>& argv, int timeout_ms,
                      const std::string& cwd) {
  RunResult result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  LaunchRequest launch;
  launch.argv = argv;
  launch.cwd = cwd;
  std::string error;
  pid_t pid = spawn_with_output(launch, out[1], &error);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    result.output = error;
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Worked out anew each round, so interruptions and a steady trickle of output do not extend
    // the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd fd = {out[0], POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // On a timeout the next round finds no time left and sets timed_out.
    if (ready <= 0) {
      continue;
    }
    char chunk[4096];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The end comes once every copy of the write end is closed, so a descendant that keeps the
    // output open holds this loop until the deadline.
    if (n <= 0) {
      break;
    }
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // After the end of its output the helper is about to exit: give it the time that is left.
  while (!result.timed_out && std::chrono::steady_clock::now() < deadline) {
    if (process_ended(pid, &result.wait_status)) {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached when time ran out, either while reading or while waiting for the exit. The stop can
  // add about a second of grace to timeout_ms, and output read so far is kept.
  result.timed_out = true;
  result.wait_status = process_stop(pid, 1000);
  return result;
}
