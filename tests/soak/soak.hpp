// What the soaks share: the length of a run (short in the test command, long behind
// MARLUNE_SOAK=long), the upload soaks' station configuration, the daemon's memory from
// /proc, and the figures line each soak ends with.
//
// Every soak prints one line
//   figures: <soak> key=value key=value ...
// on standard output (CTest keeps it in its log), so that RELIABILITY.md can quote the last
// run and a reader can grep for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace soak {

using Seconds = std::chrono::seconds;

// True when MARLUNE_SOAK is "long": the long form of every soak.
bool long_form();
// short_form or long_form_length, as the run asks.
Seconds run_length(Seconds short_form, Seconds long_form_length);
// "short" or "long".
const char* form_name();

// The station "KAV7" at "pen1" that the upload soaks drive: records every 15 s, one retry of
// a silent sensor, and these.
struct StationShape {
  int sensors_active = 0;
  int tx_slot = 0;
  int retransmissions = 0;  // attempts in each transmit slot
};
// Its configuration file.
std::string station_config(const StationShape& shape);

// How long an upload soak waits at its end for the server to have every record: long enough
// for shuttle's pause of 10 s between two passes and the upload behind it.
constexpr std::chrono::milliseconds kUploadCatchUp{90000};

// The random source of a soak: seeded from MARLUNE_SOAK_SEED when it is set (to replay a
// run), else from the system; the seed goes into the figures.
class Random {
 public:
  Random();
  uint64_t seed() const {
    return seed_;
  }
  // A whole number from low to high, both included.
  int between(int low, int high);
  // true with the given chance (0 to 1).
  bool chance(double p);
  std::mt19937_64& engine() {
    return engine_;
  }

 private:
  uint64_t seed_;
  std::mt19937_64 engine_;
};

// A process's resident memory in KiB (VmRSS) and its anonymous part (RssAnon: heap, stack,
// written data; what a leak makes grow); -1 when unknown.
struct Memory {
  long rss_kib = -1;
  long anon_kib = -1;
};
Memory memory_of(pid_t pid);

// The growth a soak allows between the memory after its warm-up and at its end. The daemon
// has no heap: whatever it holds is there after the first cycle. The bound is generous
// (stdio buffers, a page of stack touched late) yet far below what a leak of a few bytes per
// command or cycle adds over a run.
constexpr long kMemoryGrowthBoundKib = 256;

// How events that a schedule owes every interval fell into the intervals that lay wholly
// between two calendar times.
struct Pace {
  long long intervals = 0;
  long long on_time = 0;   // intervals with the events owed, each within the bound
  long long off_time = 0;  // intervals whose events came, but not within the bound
  long long missed = 0;    // intervals with fewer or more events than owed
};

// per_interval events (calendar seconds in times) are owed in every interval of interval
// seconds from from to to, at positions first, first + 1, ...; each may come up to
// late_after seconds behind its position and still be on time.
Pace pace_of(const std::vector<long>& times, long from, long to, int interval, int first,
             int per_interval, int late_after);

// The calendar times at the start of the record lines of a data file.
std::vector<long> record_times(const std::string& data_file_text);

// The figures line of one soak, built key by key.
class Figures {
 public:
  explicit Figures(std::string soak);
  Figures& add(const std::string& key, long long value);
  Figures& add(const std::string& key, double value);
  Figures& add(const std::string& key, const std::string& value);
  // Adds the memory at the start and at the end: rss_start_kib, rss_end_kib, anon_start_kib
  // and anon_end_kib.
  Figures& add_memory(const Memory& start, const Memory& end);
  // "figures: <soak> form=short key=value ...", the keys in the order they were added.
  std::string line() const;
  // Prints line() on standard output.
  void print() const;

 private:
  std::string soak_;
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace soak
