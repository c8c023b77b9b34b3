// The measurement data files. One line is one write of a file opened for appending, so a
// reader never sees two writers' bytes interleave, nor a line in pieces from this writer.
// A line is stored whole or not at all: shuttle reads the file as lines, and a piece of one
// left by a full medium would join the next record into a line that is neither.
#include "settings/concentrator_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/clock.hpp"
#include "sensing/measurement.hpp"
#include "settings/data_file_bound.hpp"
#include "settings/data_file_name.hpp"
#include "settings/settings.hpp"
#include "support/board_paths.hpp"

namespace {

constexpr mode_t DATA_FILE_MODE = 0644;

// The generation before the current one is the file's name with this behind it.
constexpr const char DATA_FILE_OLDER_SUFFIX[] = ".1";

}  // namespace

// Every sensor's file name, built together at the first append and kept until the process
// ends, so a later change of location or identifier moves none of the records to another
// file, and a sensor that becomes active later appends to the file named at the start. A
// name that does not fit stays empty, and the open that follows reports it.
static char data_file_names[SETTINGS_SENSOR_COUNT][DATA_FILE_LINE_SIZE];
// Sensors that have a file: 0 until the first append, then 1 (no location) or every sensor.
static int data_file_named = 0;

static void data_file_build_names() {
  data_file_named = data_file_name_sensors(station_config);
  for (int sensor = 0; sensor < data_file_named; sensor++) {
    data_file_name_build_sensor(station_config, board_root(), sensor, data_file_names[sensor],
                                sizeof data_file_names[sensor]);
  }
}

// Moves the full file aside as "<name>.1", replacing the generation before. The rename is
// atomic: a reader opening either name finds a whole generation. 0, or -1 when the file
// keeps its name.
static int data_file_rotate(const char* name) {
  char older[DATA_FILE_LINE_SIZE + sizeof DATA_FILE_OLDER_SUFFIX];
  int length = snprintf(older, sizeof older, "%s%s", name, DATA_FILE_OLDER_SUFFIX);
  if (length < 0 || static_cast<size_t>(length) >= sizeof older) {
    return -1;
  }
  return rename(name, older) == 0 ? 0 : -1;
}

// Writes the line at the end of the open file, whose size is size, whole or not at all.
// Where the file system can, the room is reserved first, so that a full medium refuses the
// line before any of it is written; where it cannot (it lacks the call), a write that
// stopped short is taken back to the size the file had. 0, or -1 when the line is not in
// the file.
static int data_file_write_line(int fd, off_t size, const char* line, int length) {
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, size, length) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    return -1;
  }
  ssize_t written = write(fd, line, static_cast<size_t>(length));
  if (written == length) {
    return 0;
  }
  if (written > 0) {
    // Should the truncation fail as well, the piece stays: nothing more can be done here.
    int ignored = ftruncate(fd, size);
    (void)ignored;
  }
  return -1;
}

// Appends one line to the file of that name, starting the file again first when the line
// would take it past the bound. An empty file is never started again: a line longer than
// the bound would otherwise replace the older generation by nothing.
static void data_file_append_line(const char* name, const char* line, int length) {
  int fd = open(name, O_WRONLY | O_CREAT | O_APPEND, DATA_FILE_MODE);
  if (fd < 0) {
    fputs("Error opening data file\n", stderr);
    return;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fputs("Error writing to data file\n", stderr);
    close(fd);
    return;
  }
  if (status.st_size > 0 &&
      static_cast<uintmax_t>(status.st_size) + static_cast<uintmax_t>(length) > data_file_bound()) {
    close(fd);
    if (data_file_rotate(name) != 0) {
      fputs("Error writing to data file\n", stderr);
      return;
    }
    fd = open(name, O_WRONLY | O_CREAT | O_APPEND, DATA_FILE_MODE);
    if (fd < 0) {
      fputs("Error opening data file\n", stderr);
      return;
    }
    status.st_size = 0;
  }
  if (data_file_write_line(fd, status.st_size, line, length) != 0) {
    fputs("Error writing to data file\n", stderr);
  }
  close(fd);
}

// Sensor's record line with the time of this attempt into line (DATA_FILE_LINE_SIZE
// bytes); snprintf's result.
static int data_file_format(const SensorReading& reading, uint32_t now, char* line) {
  return snprintf(line, DATA_FILE_LINE_SIZE, "%lu %.1f %.1f %.0f %.1f %i %i\n",
                  static_cast<unsigned long>(now), static_cast<double>(reading.oxygen),
                  static_cast<double>(reading.temperature), static_cast<double>(reading.depth),
                  static_cast<double>(reading.salinity), reading.valid[0], reading.injection_state);
}

void data_file_append() {
  uint32_t now = static_cast<uint32_t>(clock_now());
  if (data_file_named == 0) {
    data_file_build_names();
  }
  // Read at every attempt: a reload or the nsensors command changes it while the station
  // runs, and a sensor that has become active appends from its next slot on.
  int active = station_config.sensors_active;
  for (int sensor = 0; sensor < active && sensor < data_file_named; sensor++) {
    char line[DATA_FILE_LINE_SIZE];
    int length = data_file_format(measurement_table.sensors[sensor], now, line);
    if (length <= 0 || length >= DATA_FILE_LINE_SIZE) {
      fputs("Bad message length\n", stderr);
      continue;
    }
    data_file_append_line(data_file_names[sensor], line, length);
  }
}

void data_file_init() {
  data_file_named = 0;
  for (char* name : data_file_names) {
    name[0] = '\0';
  }
}
