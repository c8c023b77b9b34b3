// Where a pen's oxygen is heading: a straight line fitted by least squares to the last 30 to
// 60 minutes of the sensor's good readings gives the rate ("-0.8 mg/l per hour") and, when
// the water is falling, when the line reaches the sensor's low level ("reaches 5.0 in about
// 25 min").
//
// A straight line rather than a fit of the logarithm: over one hour of readings and half an
// hour ahead, an exponential night-time decline bends too little to tell the two apart, and
// where the decline slows the straight line warns early rather than late. It is also what
// the farm's people work out by hand, and it holds for % saturation and near 0 alike.
//
// The readings that go into the fit:
//   - good ones only: a failed reading (status 0, oxygen -1.0) is left out, not read as a drop;
//   - the copies of one reading that a station writes at every attempt of its transmit slot
//     (the same values, times a second or so apart) count once, at the first copy's time;
//   - from the last change of the injection state on, since an opened or closed valve
//     changes the slope;
//   - within kForecastLongestSpan of the newest good one.
// They must be at least kForecastFewestReadings spanning at least kForecastShortestSpan.
//
// No trend where the fit is poor (the readings scatter about the line); "steady" where the
// rate is too small to tell from the readings' noise. Pure: no storage, no clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/data_server/json.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

// Records of one sensor closer than this with the same values are copies of one reading sent
// again in the station's transmit slot (a station's interval is at least 15 s).
constexpr int64_t kReadingCopyGap = 10;

constexpr int64_t kForecastLongestSpan = 3600;   // seconds of readings the fit looks back over
constexpr int64_t kForecastShortestSpan = 1800;  // ... and needs at least
constexpr int kForecastFewestReadings = 6;
// Readings older than this (by the server's clock) tell nothing about the water now.
constexpr int64_t kForecastStaleAfter = 1800;
// How far ahead the line is followed to the low level: an hour of readings says little about
// the water three hours on.
constexpr int64_t kForecastHorizon = 3 * 3600;

// What the thresholds compare: the oxygen in mg/l, or the saturation in % (a station that
// reads its open and close as % saturation).
enum class ForecastUnit { kMgPerLitre, kSaturation };
// "mg/l" or "%".
const char* forecast_unit_text(ForecastUnit unit);

struct Forecast {
  ForecastUnit unit = ForecastUnit::kMgPerLitre;
  double rate_per_hour = 0;  // the fitted slope, in unit per hour
  bool steady = false;       // the rate cannot be told from the noise, or is too small to matter
  double low = 0;            // the low level it was compared with
  double latest = 0;         // the fitted line at the newest reading
  // The server's time at which the line reaches low; none when steady, rising, already
  // below low or beyond kForecastHorizon.
  std::optional<int64_t> low_at;
  int readings = 0;     // distinct good readings in the fit
  int64_t span = 0;     // seconds from the first to the newest of them
  int64_t made_at = 0;  // the server's time of the fit
};

// The forecast from a sensor's records and injection states (any order; states by the time
// of the record they follow) against low in unit, at the server's time now. nullopt when the
// readings are too few, too short a stretch, stale, or the fit is poor.
std::optional<Forecast> forecast_make(const std::vector<OxygenRecord>& records,
                                      const std::vector<StateRecord>& states, double low,
                                      ForecastUnit unit, int64_t now);

// Seconds from at until the line reaches the low level (0 once that time has passed);
// nullopt when it is not forecast to.
std::optional<int64_t> forecast_reaches_low_in(const Forecast& forecast, int64_t at);

// For people, at the server's time at: "-0.8 mg/l per hour, reaches 5.0 in about 25 min",
// "+0.4 mg/l per hour", "steady".
std::string forecast_text(const Forecast& forecast, int64_t at);

// The forecast as the API gives it: {"rate_per_hour", "unit", "reaches_low_in" (seconds or
// null), "text"}, or null when there is none.
void forecast_write_json(JsonWriter& json, const std::optional<Forecast>& forecast, int64_t at);

}  // namespace data_server
