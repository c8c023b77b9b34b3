// How long a sensor's valve was open per day, and the oxygen that cost: from the sensor's
// injection states, each in force from the time of the record it follows until the next
// state, but at most three reporting intervals, since what a silent station did in its gap
// is not known (it is not counted as injecting). The days are the caller's: the page sends
// the starts of its local days, so a day of a clock change is 23 or 25 hours long.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace data_server {

// A state counts for at most this many reporting intervals after its time.
constexpr int64_t kInjectionUseIntervals = 3;

// One injection state: the time it took effect and whether the valve was open then.
struct InjectionMark {
  int64_t time = 0;
  bool injecting = false;
};

// A flow rate in force from at on: kg of oxygen per hour of open valve; nullopt: not set.
struct FlowRateChange {
  int64_t at = 0;
  std::optional<double> kg_per_hour;
};

// One day of the caller's: from start (included) to end (not included).
struct DaySpan {
  int64_t start = 0;
  int64_t end = 0;
};

// What one day cost. kg is nullopt when no flow rate was in force at any moment of the day;
// seconds injected while none was in force add nothing to kg.
struct DayUse {
  DaySpan day;
  int64_t seconds = 0;
  std::optional<double> kg;
};

// Whether the sensor drives a valve on this board: sensors 0 and 1 do; the others report the
// state their thresholds call for, so their hours are the station's decisions, not oxygen.
inline bool injection_use_has_valve(int32_t sensor) {
  return sensor == 0 || sensor == 1;
}

// Whether a state the station sends means its valve is open: "injecting" by its thresholds
// or "injection_manual_on" by a person.
bool injection_use_is_injecting(std::string_view state);

// The use of each day, in the order of days. marks need not be sorted (marks of one time
// keep their order: the later one holds); flow likewise. Nothing after now counts: the
// latest state does not run on into the future. An interval below one second counts
// nothing, since no state can be given a length.
std::vector<DayUse> injection_use_days(std::span<const InjectionMark> marks, int64_t interval,
                                       std::span<const DaySpan> days,
                                       std::span<const FlowRateChange> flow, int64_t now);

}  // namespace data_server
