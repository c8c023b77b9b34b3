// The station's benchmarks, one function per figure group; station-bench's main chooses.
#pragma once

#include <string>

namespace bench {

struct Options {
  int runs = 3;          // repeated runs; figures are the medians of the runs
  int commands = 1000;   // radio round trips per command and run
  double seconds = 10;   // length of one idle window
  int records = 100000;  // shuttle's backlog
  int passes = 20;       // passes of the loop watched on the board emulator
  int minutes = 75;      // the memory benchmark's length
};

// The daemon the benchmarks run, for the notes.
std::string daemon_name();

int radio_bench(const Options& options);
int idle_bench(const Options& options);
int panel_bench(const Options& options);
int catchup_bench(const Options& options);
int memory_bench(const Options& options);

// Reference loops that the benchmarks run as children of their own.
int second_loop_main();
int tick_loop_main();

}  // namespace bench
