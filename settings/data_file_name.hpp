// The measurement data file's name: "/etc/<location>_oxygen_<station_id from its 4th
// character>_0.dat" under the board root, or "kav_measurements.dat" in the working directory
// when the station has no location. shuttle takes the location, logger and sensor back out
// of this name, so the data server files the records under the station's own key.
//
// A pure rule over the settings record: the daemon's data file and the simulation kit take
// the name from here.
#pragma once

#include <cstddef>

#include "settings/settings.hpp"

// Writes the name for config's location and station_id into out (size bytes with the NUL),
// with root in front of the located form; the name without a location takes no root.
// Returns 0, or -1 when the name does not fit or out is null; out then holds the empty text
// (if any).
int data_file_name_build(const StationConfig& config, const char* root, char* out, size_t size);
