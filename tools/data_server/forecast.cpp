#include "tools/data_server/forecast.hpp"

#include <algorithm>
#include <cmath>

#include "sensing/saturation_formula.hpp"
#include "tools/data_server/request.hpp"

namespace data_server {

namespace {

constexpr double kSecondsPerHour = 3600.0;
// A slope within this many standard errors of 0 is noise, not a trend.
constexpr double kSignificantErrors = 3.0;
// Below this share of the readings' variance explained by the line, the fit is poor: the
// water does something a line does not describe (a bend, a jump, scatter).
constexpr double kLeastFit = 0.6;

// Rates below these are steady water for a farm: 0.1 mg/l per hour is about 1 % saturation.
double steady_rate(ForecastUnit unit) {
  return unit == ForecastUnit::kMgPerLitre ? 0.1 : 1.0;
}

// Readings that scatter about the line by more than this (standard deviation) are no water a
// line can follow: a sensor going bad, a pen being worked in. A good sensor's readings scatter
// by 0.1 mg/l or less.
double most_scatter(ForecastUnit unit) {
  return unit == ForecastUnit::kMgPerLitre ? 0.25 : 2.5;
}

struct Reading {
  int64_t time;
  int64_t order_time;  // the earlier of station time and arrival
  double value;
};

std::optional<double> value_of(const OxygenRecord& record, ForecastUnit unit) {
  if (record.status != 1 || !record.oxygen || *record.oxygen < 0) {
    return std::nullopt;
  }
  if (unit == ForecastUnit::kMgPerLitre) {
    return *record.oxygen;
  }
  if (!record.temperature || !record.salinity) {
    return std::nullopt;
  }
  double saturation =
      oxygen_saturation(static_cast<float>(*record.oxygen), static_cast<float>(*record.temperature),
                        static_cast<float>(*record.salinity));
  if (!std::isfinite(saturation)) {
    return std::nullopt;
  }
  return saturation;
}

// The record time of the last change of the injection state; nullopt when none is seen.
std::optional<int64_t> last_state_change(std::vector<StateRecord> states) {
  std::erase_if(states, [](const StateRecord& s) { return !s.record_time; });
  std::stable_sort(states.begin(), states.end(), [](const StateRecord& a, const StateRecord& b) {
    return *a.record_time < *b.record_time;
  });
  for (size_t i = states.size(); i-- > 1;) {
    if (states[i].state != states[i - 1].state) {
      return *states[i].record_time;
    }
  }
  return std::nullopt;
}

// The good readings, oldest first, each once however many copies of it came.
std::vector<Reading> distinct_readings(const std::vector<OxygenRecord>& records,
                                       ForecastUnit unit) {
  std::vector<const OxygenRecord*> good;
  for (const OxygenRecord& record : records) {
    if (value_of(record, unit)) {
      good.push_back(&record);
    }
  }
  std::stable_sort(good.begin(), good.end(),
                   [](const OxygenRecord* a, const OxygenRecord* b) { return a->time < b->time; });
  std::vector<Reading> readings;
  const OxygenRecord* previous = nullptr;  // the last record seen, copy or not
  for (const OxygenRecord* record : good) {
    bool copy = previous != nullptr && record->time - previous->time < kReadingCopyGap &&
                same_reading(*record, *previous);
    previous = record;
    if (!copy) {
      readings.push_back({record->time, record_order_time(*record), *value_of(*record, unit)});
    }
  }
  return readings;
}

std::string rate_text(const Forecast& forecast) {
  double rounded = std::round(forecast.rate_per_hour * 10.0) / 10.0;
  std::string sign = rounded > 0 ? "+" : (rounded < 0 ? "-" : "");
  return sign + decimal_text(std::fabs(rounded)) + " " + forecast_unit_text(forecast.unit) +
         " per hour";
}

std::string level_text(const Forecast& forecast) {
  return decimal_text(std::round(forecast.low * 10.0) / 10.0) +
         (forecast.unit == ForecastUnit::kSaturation ? " %" : "");
}

std::string duration_text(int64_t seconds) {
  int64_t minutes = std::max<int64_t>(1, (seconds + 30) / 60);
  if (minutes < 60) {
    return std::to_string(minutes) + " min";
  }
  std::string text = std::to_string(minutes / 60) + " h";
  return minutes % 60 == 0 ? text : text + " " + std::to_string(minutes % 60) + " min";
}

}  // namespace

const char* forecast_unit_text(ForecastUnit unit) {
  return unit == ForecastUnit::kMgPerLitre ? "mg/l" : "%";
}

std::optional<Forecast> forecast_make(const std::vector<OxygenRecord>& records,
                                      const std::vector<StateRecord>& states, double low,
                                      ForecastUnit unit, int64_t now) {
  std::vector<Reading> all = distinct_readings(records, unit);
  if (all.empty()) {
    return std::nullopt;
  }
  const Reading newest = all.back();
  int64_t start = newest.time - kForecastLongestSpan;
  if (std::optional<int64_t> change = last_state_change(states)) {
    start = std::max(start, *change);
  }
  std::vector<Reading> used;
  for (const Reading& reading : all) {
    if (reading.time >= start) {
      used.push_back(reading);
    }
  }
  if (static_cast<int>(used.size()) < kForecastFewestReadings) {
    return std::nullopt;
  }
  int64_t age = now - newest.order_time;
  int64_t span = newest.time - used.front().time;
  if (span < kForecastShortestSpan || age > kForecastStaleAfter) {
    return std::nullopt;
  }

  // Least squares in hours from the newest reading, so the intercept is the line there.
  double n = static_cast<double>(used.size());
  double mean_t = 0;
  double mean_v = 0;
  for (const Reading& r : used) {
    mean_t += static_cast<double>(r.time - newest.time) / kSecondsPerHour;
    mean_v += r.value;
  }
  mean_t /= n;
  mean_v /= n;
  double sxx = 0;
  double sxy = 0;
  double syy = 0;
  for (const Reading& r : used) {
    double dt = static_cast<double>(r.time - newest.time) / kSecondsPerHour - mean_t;
    double dv = r.value - mean_v;
    sxx += dt * dt;
    sxy += dt * dv;
    syy += dv * dv;
  }
  double slope = sxy / sxx;
  double residual = std::max(0.0, syy - slope * sxy);
  double scatter = std::sqrt(residual / (n - 2));
  double slope_error = scatter / std::sqrt(sxx);
  if (scatter > most_scatter(unit)) {
    return std::nullopt;
  }

  Forecast forecast;
  forecast.unit = unit;
  forecast.rate_per_hour = slope;
  forecast.low = low;
  forecast.latest = mean_v - slope * mean_t;
  forecast.readings = static_cast<int>(used.size());
  forecast.span = span;
  forecast.made_at = now;
  forecast.steady = syy == 0 || std::fabs(slope) < steady_rate(unit) ||
                    std::fabs(slope) < kSignificantErrors * slope_error;
  if (forecast.steady) {
    return forecast;
  }
  if (1.0 - residual / syy < kLeastFit) {
    return std::nullopt;
  }
  if (slope < 0 && forecast.latest > low) {
    // Seconds after the newest reading; the reading is age seconds old by now.
    double ahead = (forecast.latest - low) / -slope * kSecondsPerHour;
    if (ahead <= static_cast<double>(kForecastHorizon)) {
      forecast.low_at = now - age + static_cast<int64_t>(std::llround(ahead));
    }
  }
  return forecast;
}

std::optional<int64_t> forecast_reaches_low_in(const Forecast& forecast, int64_t at) {
  if (!forecast.low_at) {
    return std::nullopt;
  }
  return std::max<int64_t>(0, *forecast.low_at - at);
}

std::string forecast_text(const Forecast& forecast, int64_t at) {
  if (forecast.steady) {
    return "steady";
  }
  std::string text = rate_text(forecast);
  if (std::optional<int64_t> in = forecast_reaches_low_in(forecast, at)) {
    return text + ", reaches " + level_text(forecast) +
           (*in == 0 ? " about now" : " in about " + duration_text(*in));
  }
  if (forecast.rate_per_hour < 0 && forecast.latest <= forecast.low) {
    return text + ", below " + level_text(forecast);
  }
  return text;
}

void forecast_write_json(JsonWriter& json, const std::optional<Forecast>& forecast, int64_t at) {
  if (!forecast) {
    json.null();
    return;
  }
  json.begin_object()
      .key("rate_per_hour")
      .value(std::round(forecast->rate_per_hour * 100.0) / 100.0)
      .key("unit")
      .value(forecast_unit_text(forecast->unit))
      .key("reaches_low_in")
      .value(forecast_reaches_low_in(*forecast, at))
      .key("text")
      .value(forecast_text(*forecast, at))
      .end_object();
}

}  // namespace data_server
