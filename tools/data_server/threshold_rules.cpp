/*
 * Turns typed thresholds into numbers and judges a whole set of them. Parsing gives nullopt for
 * text that breaks the format or the range, while threshold_problem gives the first broken rule as
 * a sentence for people. The functions share no state, so they can be called in any order.
 */
#include "tools/data_server/threshold_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace data_server {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string threshold_trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return "";
  }
  size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::optional<double> parse_threshold_text(const std::string& text) {
  std::string number = threshold_trimmed(text);
  size_t separator = number.find_first_of(".,");
  // Without a separator the whole text is checked here. "6,8" passes with the separator at 1; ".5"
  // fails because it is at 0, and "-1" or "1e3" because of the character that is no digit.
  bool digits_before =
      separator != 0 && !number.empty() &&
      std::all_of(number.begin(), number.begin() + std::min(separator, number.size()), is_digit);
  // "5." fails because nothing follows the separator, "1.2.3" because the second point is no
  // digit.
  bool digits_after = separator == std::string::npos ||
                      (separator + 1 < number.size() &&
                       std::all_of(number.begin() + separator + 1, number.end(), is_digit));
  if (!digits_before || !digits_after) {
    return std::nullopt;
  }
  if (separator != std::string::npos) {
    // from_chars takes only a point, whatever the locale.
    number[separator] = '.';
  }
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value) ||
      value > kThresholdMax) {
    return std::nullopt;
  }
  return value;
}

bool threshold_mode_known(std::string_view mode) {
  return std::find(kThresholdModes.begin(), kThresholdModes.end(), mode) != kThresholdModes.end();
}

bool is_unit_name(const std::string& text) {
  return text == kUnitOxygen || text == kUnitSaturation;
}

std::string threshold_problem(const Thresholds& t) {
  // Checked first, so that the comparisons below never meet a NaN or an infinity.
  for (double value : {t.low, t.high, t.open, t.close}) {
    if (!std::isfinite(value) || value < 0 || value > kThresholdMax) {
      return "thresholds must be numbers from 0 to 1000";
    }
  }
  // Equal values are refused here, while low may equal high below.
  if (!(t.open < t.close)) {
    return "open must be below close (injection starts at open and stops above close)";
  }
  if (!(t.low <= t.high)) {
    return "low must not be above high";
  }
  if (!threshold_mode_known(t.mode)) {
    std::string list;
    for (std::string_view mode : kThresholdModes) {
      // Built from the list itself ("auto or manual"), so the message follows a change of
      // kThresholdModes.
      list += (list.empty() ? "" : " or ") + std::string(mode);
    }
    return "mode must be " + list;
  }
  if (!is_unit_name(t.unit)) {
    return std::string("unit must be ") + kUnitOxygen + " (mg/l) or " + kUnitSaturation +
           " (% saturation)";
  }
  // A missing flow rate is accepted; a rate of 0 is not.
  if (t.flow_rate &&
      (!std::isfinite(*t.flow_rate) || *t.flow_rate <= 0 || *t.flow_rate > kFlowRateMax)) {
    return "flow rate must be a number above 0 and at most 1000 kg of oxygen per hour";
  }
  return "";
}

}  // namespace data_server
