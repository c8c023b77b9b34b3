// Fuzz target for shuttle's build of the configuration file: it reads whatever file the
// station holds and writes it back whole, passing the "valve_type" line through. No file
// may crash it, and what it writes must read back to the same record.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/configuration_file.hpp"
#include "settings/settings.hpp"

namespace {

// A text read back keeps no white space at its end (the reader trims the line), so a cut
// that left a blank last is compared without it.
bool same_text(const char* a, const char* b) {
  size_t la = strlen(a);
  size_t lb = strlen(b);
  while (la > 0 && isspace(static_cast<unsigned char>(a[la - 1]))) {
    --la;
  }
  while (lb > 0 && isspace(static_cast<unsigned char>(b[lb - 1]))) {
    --lb;
  }
  return la == lb && memcmp(a, b, la) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/shuttle-config-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    return 0;
  }
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  StationConfig first;
  memset(&first, 0, sizeof first);
  if (config_file_read(path, &first) == 1) {
    if (config_file_write(path, &first) != 1) {
      abort();
    }
    StationConfig second;
    memset(&second, 0, sizeof second);
    if (config_file_read(path, &second) != 1) {
      abort();
    }
    // The texts and the integer fields survive a write and a read (reals are written with
    // one or two decimals), the valve type through the line passed on.
    if (!same_text(first.station_id, second.station_id) ||
        !same_text(first.location, second.location) ||
        first.sampling_interval != second.sampling_interval || first.tx_slot != second.tx_slot ||
        first.valve_type != second.valve_type ||
        first.smart_sensor_retries != second.smart_sensor_retries) {
      abort();
    }
  }
  unlink(path);
  return 0;
}
