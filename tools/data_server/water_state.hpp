// How the water of a pen stands, from its sensor's latest reading against the sensor's own
// thresholds, read in the sensor's unit: the one rule by which the overview colours a tile
// and the alarms compare a reading with a level.
#pragma once

#include <optional>
#include <string>

#include "tools/data_server/storage.hpp"

namespace data_server {

enum class Water {
  kLow,      // below the low level
  kUnknown,  // the last reading failed, there is none, or the station is late
  kWatch,    // at or below the open threshold: the station injects
  kNormal,   // above the open threshold
};

// "low", "unknown", "watch", "normal".
const char* water_name(Water water);

// The percent saturation of a good reading, to a tenth, from the station's own formula;
// nullopt for a failed reading or one without temperature or salinity.
std::optional<double> reading_saturation(const OxygenRecord& record);

// The value of a good reading that the sensor's levels are compared with: its oxygen (mg/l)
// or, for kUnitSaturation, its saturation. nullopt for a failed reading.
std::optional<double> compared_value(const OxygenRecord& record, const std::string& unit);

// The water by the latest record (nullopt: none yet); late: the station is silent.
Water water_state(const std::optional<OxygenRecord>& latest, const Thresholds& thresholds,
                  bool late);

// How a level reads for people in the unit: "5.0" for mg/l, "50.0 %" for saturation.
std::string level_text(double level, const std::string& unit);

}  // namespace data_server
