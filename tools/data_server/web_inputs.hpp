// The inputs of the web port's API, taken apart before a handler uses them: the sensor a
// request names, the range of a records request (JSON, CSV or states), the thresholds form,
// and the alarms' kind, pause and history start. Every text comes from whoever can reach the
// port; each function takes the parameter texts as the request had them and returns the
// values or the refusal that the port answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/data_server/injection_use.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

// A query or form parameter as the request had it; nullopt when it was not there at all.
using WebParam = std::optional<std::string>;

// A request that cannot be served as asked: its HTTP status and the reason shown to the user.
struct Refusal {
  int status;
  std::string reason;
};

template <typename T>
using WebInput = std::variant<T, Refusal>;

// Seconds since 1970, from and to included.
struct WebRange {
  int64_t from;
  int64_t to;
};

// The sensor of location, logger and sensor. 400 unless the location is there (at most
// kNameMax bytes, empty allowed) and logger and sensor are whole numbers within int32.
WebInput<StationKey> web_station_key(const WebParam& location, const WebParam& logger,
                                     const WebParam& sensor);

// A sensor's key for the pages: its location's bytes percent-encoded (all but letters, digits
// and "-._~"), then "/logger/sensor": "%2Fetc%2Fpen%F8/7/0". Lossless where the shown
// location is not (bytes that are not UTF-8 are shown as U+FFFD), so the pages name a sensor
// by it in every link, request and form.
std::string web_sensor_key_text(const StationKey& key);
// The part of web_sensor_key_text before the sensor's number, alike for a station's
// sensors: "%2Fpen1/7".
std::string web_station_key_text(const StationKey& key);

// The sensor of a key made by web_sensor_key_text. 400 unless it is one (any other byte, a
// stray '%', a location beyond kNameMax bytes, logger or sensor not whole numbers).
WebInput<StationKey> web_sensor_key(const WebParam& key);

// The range of a records request: to is now unless given, from a day before to unless given.
// 400 when either is given but not a whole number (within int64), when from is after to, or
// when the range spans more than max_range seconds.
WebInput<WebRange> web_range(const WebParam& from, const WebParam& to, int64_t now,
                             int64_t max_range);

// The thresholds form: low, high, open and close each a number from 0 to kThresholdMax as
// parse_threshold_text reads it, blanks trimmed and a decimal comma taken as a point (400
// naming the first that is not), the mode "auto" when absent; the unit and the flow rate (kg
// of oxygen per hour, empty for none) kept as they are in kept when absent, so that a script
// that sends only the levels does not lose them; then the rules of threshold_problem, the
// mode one of kThresholdModes (400 with its reason).
WebInput<Thresholds> web_threshold_form(const WebParam& low, const WebParam& high,
                                        const WebParam& open, const WebParam& close,
                                        const WebParam& mode, const WebParam& unit,
                                        const WebParam& flow_rate, const Thresholds& kept);

// Most days one request of a sensor's injection use may ask for.
constexpr size_t kInjectionDaysMax = 100;

// The days of an injection use request from the starts of the page's local days and the end
// of the last: "t0,t1,...,tn" gives the n days [t0, t1) ... [tn-1, tn). 400 unless they are 2
// to kInjectionDaysMax + 1 whole numbers (within int64) separated by commas, each after the
// one before, spanning at most max_range seconds.
WebInput<std::vector<DaySpan>> web_day_starts(const WebParam& starts, int64_t max_range);

// An alarm's kind: empty when absent or empty (every kind, where the action allows it), 400
// when it names no kind.
WebInput<std::string> web_alarm_kind(const WebParam& kind);

// A pause's length from its minutes, in seconds. 409 when minutes is not a whole number
// (within int64); a product beyond int64 is held at its end, a pause far too long (or
// negative) for AlarmMonitor::pause to refuse, never one that wraps round into range.
WebInput<int64_t> web_pause_seconds(const WebParam& minutes);

// The start of the alarm history: from when it is a whole number, else a week before now.
int64_t web_history_from(const WebParam& from, int64_t now);

}  // namespace data_server
