/*
 * Reduces a sensor's latest record to one of four water states. water_state gets its number from
 * compared_value, which takes the oxygen or, through reading_saturation, a computed percentage; a
 * record that yields no number ends as kUnknown, never as a low level.
 */
#include "tools/data_server/water_state.hpp"

#include <cmath>

#include "sensing/saturation_formula.hpp"
#include "tools/data_server/request.hpp"

namespace data_server {

const char* water_name(Water water) {
  switch (water) {
    case Water::kLow:
      return "low";
    case Water::kWatch:
      return "watch";
    case Water::kNormal:
      return "normal";
    case Water::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<double> reading_saturation(const OxygenRecord& record) {
  if (record.status != 1 || !record.oxygen || !record.temperature || !record.salinity) {
    return std::nullopt;
  }
  double value =
      oxygen_saturation(static_cast<float>(*record.oxygen), static_cast<float>(*record.temperature),
                        static_cast<float>(*record.salinity));
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  // 84.23 becomes 84.2. Levels are compared with this rounded value, so 79.96 counts as 80.0 and
  // is not below a low level of 80.
  return std::round(value * 10.0) / 10.0;
}

std::optional<double> compared_value(const OxygenRecord& record, const std::string& unit) {
  if (record.status != 1 || !record.oxygen) {
    return std::nullopt;
  }
  return unit == kUnitSaturation ? reading_saturation(record) : record.oxygen;
}

Water water_state(const std::optional<OxygenRecord>& latest, const Thresholds& thresholds,
                  bool late) {
  if (!latest || late) {
    return Water::kUnknown;
  }
  std::optional<double> value = compared_value(*latest, thresholds.unit);
  if (!value) {
    return Water::kUnknown;
  }
  // Low is tested first and strictly. With low 5.0 and open 6.5, a value of 4.9 is low, 5.0 and
  // 6.5 are watch, and 6.6 is normal.
  if (*value < thresholds.low) {
    return Water::kLow;
  }
  return *value <= thresholds.open ? Water::kWatch : Water::kNormal;
}

std::string level_text(double level, const std::string& unit) {
  return decimal_text(level) + (unit == kUnitSaturation ? " %" : "");
}

}  // namespace data_server
