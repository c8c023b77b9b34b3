// The measurement data files that shuttle follows: in the transmit slot the station appends
// each active sensor's latest reading as one line to that sensor's file, "%lu %.1f %.1f %.0f
// %.1f %i %i\n": time of the append, oxygen, temperature, depth, salinity, reading status
// (1 good, 0 failed) and injection state. The files are named by data_file_name_build_sensor
// (settings/data_file_name.hpp) from the settings at the first append of the process, all
// together, and keep those names until it ends. Without a location only sensor 0 has a file.
//
// No file grows past data_file_bound() (settings/data_file_bound.hpp): when a line would
// take it past, the file is renamed to "<name>.1", replacing the generation before, and
// started again, so a sensor's records stand in at most two generations.
#pragma once

// Longest record line, line feed included, and longest file name.
constexpr int DATA_FILE_LINE_SIZE = 200;

// Appends one record line of each active sensor's current reading (sensors 0 to
// sensors_active - 1 that have a file) with a single write to its file opened for appending
// (created with mode 644), whole or not at all: a line that does not fit on the medium
// leaves the file as it was. Per sensor, "Bad message length", "Error opening data file" or
// "Error writing to data file" (also when a full file cannot be renamed to make room) on
// standard error; the station carries on.
void data_file_append();

// Module state at its program-start value: no file names made yet. Start-up calls it
// first; no I/O.
void data_file_init();
