// Child processes of the simulation: started so that none of them can outlive the program
// that started them, stopped in order, and short helper runs whose output is wanted.
//
// Every child is started in a session of its own (a Ctrl-C or a hang-up of the operator's
// terminal reaches the console alone, which then stops the children in order), with its
// standard input on /dev/null, the default signal dispositions and an empty signal mask
// (both are inherited through exec otherwise), and a parent-death signal: when the process
// that started it ends in any way, SIGKILL included, the kernel sends the child its death
// signal. The parent-death signal is tied to the thread that forked, so start children
// from the main thread only.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

struct LaunchRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string cwd;                // working directory; "" keeps the parent's
  std::string log_path;           // standard output and error appended here; "" for /dev/null
  int death_signal = SIGTERM;     // sent when the parent ends
};

// Starts a child as described above. Returns its pid, or -1 with the reason in *error (the
// program could not be run: exec's error is reported back before this returns).
pid_t process_spawn(const LaunchRequest& launch, std::string* error);

// Whether pid, a child of this process, has ended; reaps it and stores its wait status.
bool process_ended(pid_t pid, int* wait_status);

// Ends a child: SIGTERM, then SIGKILL when it has not ended after grace_ms. Returns its wait
// status (it is reaped).
int process_stop(pid_t pid, int grace_ms);

// "exit status 0", "killed by signal 9 (Killed)".
std::string process_status_text(int wait_status);

struct RunResult {
  int wait_status = -1;  // -1 when the program could not be started
  std::string output;    // standard output and error, interleaved
  bool timed_out = false;

  bool ok() const;  // ended by itself with exit status 0
};

// Runs a helper program to its end with its output captured (a child as process_spawn makes
// them); after timeout_ms it is stopped and timed_out set.
RunResult process_run(const std::vector<std::string>& argv, int timeout_ms,
                      const std::string& cwd = "");
