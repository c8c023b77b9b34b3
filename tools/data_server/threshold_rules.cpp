#include "tools/data_server/threshold_rules.hpp"

#include <charconv>
#include <cmath>

#include "tools/data_server/request.hpp"

namespace data_server {

std::optional<double> parse_threshold_text(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || value < 0 || value > kThresholdMax) {
    return std::nullopt;
  }
  return value;
}

bool is_unit_name(const std::string& text) {
  return text == kUnitOxygen || text == kUnitSaturation;
}

std::string threshold_problem(const Thresholds& t) {
  for (double value : {t.low, t.high, t.open, t.close}) {
    if (!std::isfinite(value) || value < 0 || value > kThresholdMax) {
      return "thresholds must be numbers from 0 to 1000";
    }
  }
  if (!(t.open < t.close)) {
    return "open must be below close (injection starts at open and stops above close)";
  }
  if (!(t.low <= t.high)) {
    return "low must not be above high";
  }
  if (!is_mode_text(t.mode)) {
    return "mode must be 1 to 32 letters, digits, '_' or '-'";
  }
  if (!is_unit_name(t.unit)) {
    return std::string("unit must be ") + kUnitOxygen + " (mg/l) or " + kUnitSaturation +
           " (% saturation)";
  }
  if (t.flow_rate &&
      (!std::isfinite(*t.flow_rate) || *t.flow_rate <= 0 || *t.flow_rate > kFlowRateMax)) {
    return "flow rate must be a number above 0 and at most 1000 kg of oxygen per hour";
  }
  return "";
}

}  // namespace data_server
