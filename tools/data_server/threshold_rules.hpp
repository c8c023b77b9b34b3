// The rules a sensor's thresholds must keep before they are stored, the same for the
// command line and the web page. The station itself takes open and close in any order;
// the server insists on open below close, since the other order makes the valve chatter.
#pragma once

#include <optional>
#include <string>

#include "tools/data_server/storage.hpp"

namespace data_server {

// Thresholds are mg/l or percent saturation: anything above is a typing error.
constexpr double kThresholdMax = 1000.0;

// A valve that lets more oxygen through per hour is a typing error too.
constexpr double kFlowRateMax = 1000.0;

// A threshold typed by a person: a finite decimal number from 0 to kThresholdMax, nothing
// before or after it.
std::optional<double> parse_threshold_text(const std::string& text);
// Whether text names one of the units of a sensor's levels (kUnitOxygen, kUnitSaturation).
bool is_unit_name(const std::string& text);
// What is wrong with a set of thresholds (with their unit and flow rate); empty when they may
// be stored.
std::string threshold_problem(const Thresholds& thresholds);

}  // namespace data_server
