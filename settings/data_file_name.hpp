// The measurement data files' names: "/etc/<location>_oxygen_<station_id from its 4th
// character>_<sensor>.dat" under the board root, one per sensor, or "kav_measurements.dat"
// in the working directory when the station has no location, which carries sensor 0 alone.
// shuttle takes the location, logger and sensor back out of this name, so the data server
// files the records under the station's own key.
//
// A pure rule over the settings record: the daemon's data files and the simulation kit take
// the names from here.
#pragma once

#include <cstddef>

#include "settings/settings.hpp"

// How many sensors have a data file under config's location: every sensor of the station
// (SETTINGS_SENSOR_COUNT) with a location, sensor 0 alone without one.
int data_file_name_sensors(const StationConfig& config);

// Writes sensor's file name for config's location and station_id into out (size bytes with
// the NUL), with root in front of the located form; the name without a location takes no
// root. Returns 0, or -1 when the sensor has no file (see data_file_name_sensors), the name
// does not fit, or out is null; out then holds the empty text (if any).
int data_file_name_build_sensor(const StationConfig& config, const char* root, int sensor,
                                char* out, size_t size);

// Sensor 0's name: data_file_name_build_sensor with sensor 0.
int data_file_name_build(const StationConfig& config, const char* root, char* out, size_t size);
