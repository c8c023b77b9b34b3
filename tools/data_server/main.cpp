// data-server: the farm's data server. Its stations upload their records to it and fetch
// their oxygen thresholds; command-line options below set thresholds and list the records.
// Everything is in the data_server library (command_line.hpp describes the commands).
#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/data_server/command_line.hpp"

int main(int argc, char** argv) {
  // serve waits for these with sigwait: block them before any thread starts, so that every
  // thread inherits the mask and none is interrupted instead.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  return data_server::run_command_line(args, std::cout, std::cerr);
}
