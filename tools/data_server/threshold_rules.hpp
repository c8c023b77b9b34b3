// The rules a sensor's thresholds must keep before they are stored, the same for the
// command line and the web page. The station itself takes open and close in any order;
// the server insists on open below close, since the other order makes the valve chatter.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tools/data_server/storage.hpp"

namespace data_server {

// Thresholds are mg/l or percent saturation: anything above is a typing error.
constexpr double kThresholdMax = 1000.0;

// The operation modes a sensor's thresholds may carry, the first the default. The station
// is sent the mode with its thresholds but does not act on it (its uploader skips
// "operationmode"), so the list only keeps the farm's own word for it tidy. The page offers
// these and nothing else.
constexpr std::array<std::string_view, 2> kThresholdModes = {"auto", "manual"};

// A valve that lets more oxygen through per hour is a typing error too.
constexpr double kFlowRateMax = 1000.0;

// A value typed by a person without the blanks around it (space, tab, line ends, form feed,
// vertical tab: the page trims the same set).
std::string threshold_trimmed(std::string_view text);

// A threshold typed by a person: blanks around it trimmed, then digits with at most one
// decimal point or decimal comma ("6,8" is 6.8) between digits, from 0 to kThresholdMax.
std::optional<double> parse_threshold_text(const std::string& text);
// Whether mode is one of kThresholdModes.
bool threshold_mode_known(std::string_view mode);
// Whether text names one of the units of a sensor's levels (kUnitOxygen, kUnitSaturation).
bool is_unit_name(const std::string& text);
// What is wrong with a set of thresholds (with their unit and flow rate); empty when they may
// be stored.
std::string threshold_problem(const Thresholds& thresholds);

}  // namespace data_server
