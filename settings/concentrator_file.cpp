// The measurement data file. One line is one write of a file opened for appending, so a
// reader never sees two writers' bytes interleave, nor a line in pieces from this writer.
// A line is stored whole or not at all: shuttle reads the file as lines, and a piece of one
// left by a full medium would join the next record into a line that is neither.
#include "settings/concentrator_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board/clock.hpp"
#include "sensing/measurement.hpp"
#include "settings/data_file_name.hpp"
#include "settings/settings.hpp"
#include "support/board_paths.hpp"

namespace {

constexpr mode_t DATA_FILE_MODE = 0644;

}  // namespace

// The file's name, built at the first append and kept until the process ends, so a later
// change of location or identifier does not move the records to another file. A name that
// does not fit stays empty, and the open that follows reports it.
static char data_file_name[DATA_FILE_LINE_SIZE] = "";

static void data_file_build_name() {
  data_file_name_build(station_config, board_root(), data_file_name, sizeof data_file_name);
}

// Writes the line at the end of the open file, whole or not at all. Where the file system
// can, the room is reserved first, so that a full medium refuses the line before any of it
// is written; where it cannot (it lacks the call), a write that stopped short is taken
// back to the size the file had. 0, or -1 when the line is not in the file.
static int data_file_write_line(int fd, const char* line, int length) {
  struct stat status;
  if (fstat(fd, &status) != 0) {
    return -1;
  }
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, status.st_size, length) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    return -1;
  }
  ssize_t written = write(fd, line, static_cast<size_t>(length));
  if (written == length) {
    return 0;
  }
  if (written > 0) {
    // Should the truncation fail as well, the piece stays: nothing more can be done here.
    int ignored = ftruncate(fd, status.st_size);
    (void)ignored;
  }
  return -1;
}

void data_file_append() {
  const SensorReading& reading = measurement_table.sensors[0];
  char line[DATA_FILE_LINE_SIZE];
  int length =
      snprintf(line, sizeof line, "%lu %.1f %.1f %.0f %.1f %i %i\n",
               static_cast<unsigned long>(static_cast<uint32_t>(clock_now())),
               static_cast<double>(reading.oxygen), static_cast<double>(reading.temperature),
               static_cast<double>(reading.depth), static_cast<double>(reading.salinity),
               reading.valid[0], reading.injection_state);
  if (data_file_name[0] == '\0') {
    data_file_build_name();
  }
  if (length <= 0 || length >= static_cast<int>(sizeof line)) {
    fputs("Bad message length\n", stderr);
    return;
  }
  int fd = open(data_file_name, O_WRONLY | O_CREAT | O_APPEND, DATA_FILE_MODE);
  if (fd < 0) {
    fputs("Error opening data file\n", stderr);
    return;
  }
  if (data_file_write_line(fd, line, length) != 0) {
    fputs("Error writing to data file\n", stderr);
  }
  close(fd);
}

void data_file_init() {
  data_file_name[0] = '\0';
}
