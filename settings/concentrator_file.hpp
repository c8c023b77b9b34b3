// The measurement data file that shuttle follows: in the transmit slot the station appends
// sensor 0's latest reading as one line, "%lu %.1f %.1f %.0f %.1f %i %i\n": time of the
// append, oxygen, temperature, depth, salinity, reading status (1 good, 0 failed) and
// injection state. The file is named by data_file_name_build (settings/data_file_name.hpp)
// from the settings at the first append of the process, and keeps that name until it ends.
#pragma once

// Longest record line, line feed included, and longest file name.
constexpr int DATA_FILE_LINE_SIZE = 200;

// Appends one record line of sensor 0's current reading with a single write to the file
// opened for appending (created with mode 644), whole or not at all: a line that does not
// fit on the medium leaves the file as it was. "Bad message length", "Error opening data
// file" or "Error writing to data file" on standard error; the station carries on.
void data_file_append();

// Module state at its program-start value: no file name made yet. Start-up calls it
// first; no I/O.
void data_file_init();
