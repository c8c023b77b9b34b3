// station-bench: the station's benchmarks, each next to its reference measured in the same
// run. scripts/bench runs them all; tests never assert their figures.
//
//   station-bench radio|idle|panel|catchup|memory [--runs N] [--commands N] [--seconds S]
//                 [--records N] [--passes N] [--minutes M]
//
// Each prints its figures as table rows "| figure | value | reference | ratio |" and notes
// as lines beginning "# ".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/bench/bench_main.hpp"
#include "tests/e2e/harness.hpp"

namespace bench {

std::string daemon_name() {
  return e2e::daemon_command().back();
}

}  // namespace bench

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: station-bench radio|idle|panel|catchup|memory [--runs N] [--commands N]"
               " [--seconds S] [--records N] [--passes N] [--minutes M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return usage();
  }
  const std::string which = argv[1];
  if (which == "second-loop") {
    return bench::second_loop_main();
  }
  if (which == "tick-loop") {
    return bench::tick_loop_main();
  }
  bench::Options options;
  for (int i = 2; i < argc; i++) {
    const std::string word = argv[i];
    if (i + 1 >= argc) {
      return usage();
    }
    const char* value = argv[++i];
    if (word == "--runs") {
      options.runs = std::max(1, std::atoi(value));
    } else if (word == "--commands") {
      options.commands = std::max(1, std::atoi(value));
    } else if (word == "--seconds") {
      options.seconds = std::max(1.0, std::atof(value));
    } else if (word == "--records") {
      options.records = std::max(1, std::atoi(value));
    } else if (word == "--passes") {
      options.passes = std::max(1, std::atoi(value));
    } else if (word == "--minutes") {
      options.minutes = std::max(1, std::atoi(value));
    } else {
      return usage();
    }
  }
  if (which == "radio") {
    return bench::radio_bench(options);
  }
  if (which == "idle") {
    return bench::idle_bench(options);
  }
  if (which == "panel") {
    return bench::panel_bench(options);
  }
  if (which == "catchup") {
    return bench::catchup_bench(options);
  }
  if (which == "memory") {
    return bench::memory_bench(options);
  }
  return usage();
}
