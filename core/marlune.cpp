// The station daemon: start-up, then the main loop, which never returns. The process ends
// only by an exit in the board layer (status 1 on a fatal device error, 0 on reboot).
#include <csignal>
#include <cstdio>

#include "core/main_loop.hpp"
#include "core/startup.hpp"

// Standard output's buffer, given here so that the C library takes none from the heap.
static char marlune_stdout_buffer[BUFSIZ];

int main() {
  // A supervisor or a test reads the diagnostics line by line as they are printed.
  setvbuf(stdout, marlune_stdout_buffer, _IOLBF, sizeof marlune_stdout_buffer);
  // Whatever reads the diagnostics may go away (a log collector that restarts); a write to
  // its closed pipe then fails and is ignored instead of ending the station.
  signal(SIGPIPE, SIG_IGN);
  startup_run();
  main_loop_run();
}
