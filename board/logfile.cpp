// The station's log file. Each line is opened, appended in one formatted write and closed,
// so every event is on the board at once and other programs may read the file at any time.
// The time stamp is the calendar clock in UTC: the station's time zone is for its screens.
#include "board/logfile.hpp"

#include <cstdint>
#include <cstdio>

#include "board/clock.hpp"
#include "support/board_paths.hpp"
#include "support/microtime.hpp"

namespace {

constexpr int LOGFILE_STAMP_SIZE = 32;  // "Vie 06 Mar 2015 10:23:46" and room to spare

}  // namespace

void logfile_write(const char* message, int value) {
  char path[BOARD_PATH_MAX];
  board_path(BOARD_PATH_LOG, path, sizeof path);
  FILE* file = fopen(path, "a");
  if (file == nullptr) {
    fprintf(stderr, "Error opening log file %s\n", path);
    return;
  }
  int32_t now = clock_now();
  char stamp[LOGFILE_STAMP_SIZE] = "";
  microtime::ctime_r(&now, stamp);
  // The message is an argument, never a format: a percent sign in it is written as it is.
  fprintf(file, "%s: %s %i\n", stamp, message != nullptr ? message : "", value);
  fclose(file);
}
