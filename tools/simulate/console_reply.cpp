/*
 * Puts a station's terse numeric reply into a sentence for the person at the console. The reply is
 * split into words, the fields after the first are parsed as numbers, and the first word picks the
 * explanation. Each explainer checks that the number of fields fits its form before it reads them.
 * Text that is not understood gives an empty string, so the caller can tell that there is nothing
 * to add.
 */
#include "tools/simulate/console_reply.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/simulate/console_text.hpp"

namespace {

// The reply's fields after its word, all numbers; false when one is not.
bool numbers(const std::vector<std::string>& words, std::vector<double>* values) {
  // Starts at 1 to leave out the reply's word. A word with no fields succeeds with no values,
  // which is why the explainers test for empty.
  for (size_t i = 1; i < words.size(); i++) {
    double value = 0;
    if (!console_text_number(words[i], &value)) {
      return false;
    }
    values->push_back(value);
  }
  return true;
}

std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The injection controller's decision, as the station records it for each sensor.
std::string injection_state(double state) {
  // The cast drops any fraction, so istate_explained first refuses states that are not whole;
  // otherwise 2.5 would read as state 2.
  switch (static_cast<int>(state)) {
    case 0:
      return "no decision yet";
    case 1:
      return "injection off, valve closed";
    case 2:
      return "above its high limit, valve closed";
    case 3:
      return "at or below its low limit, valve open";
    default:
      return "unknown state " + one_decimal(state);
  }
}

bool whole(double value) {
  // A fraction is lost on the way through the integer, so 3.0 compares equal and 3.5 does not.
  return value == static_cast<double>(static_cast<long long>(value));
}

std::string measured_at(double time) {
  // Time 0 stands for no measurement and is not shown as a date in 1970.
  return time == 0 ? "no measurement yet"
                   : "measured " + console_reply_local_time(static_cast<long long>(time));
}

// "DATA time (oxygen temperature)...": the last measurement of each active sensor.
std::string data_explained(const std::vector<double>& v) {
  // One time and a pair per sensor make an odd count: 5 values are two sensors, while 4 would
  // leave one without its temperature.
  if (v.empty() || v.size() % 2 != 1 || !whole(v[0])) {
    return "";
  }
  // A reply of nothing but zeros is told apart here, so it does not appear as sensors measuring
  // 0.0 mg/l at 0.0 °C.
  bool all_zero = true;
  for (double value : v) {
    all_zero = all_zero && value == 0;
  }
  if (all_zero) {
    return "no measurement yet (the station reads its sensors at second 0 of its interval)";
  }
  std::string out = measured_at(v[0]) + ":";
  for (size_t i = 1; i + 1 < v.size(); i += 2) {
    // Pairs start at the odd indexes after the time, so i = 1 is sensor 0 and i = 3 is sensor 1.
    out += (i == 1 ? " " : "; ") + std::string("sensor ") + std::to_string(i / 2) + " " +
           one_decimal(v[i]) + " mg/l, " + one_decimal(v[i + 1]) + " °C";
  }
  return out;
}

// "ISTATE time state...": the injection controller's decision for each active sensor.
std::string istate_explained(const std::vector<double>& v) {
  if (v.empty() || !whole(v[0])) {
    return "";
  }
  std::string out = "injection, " + measured_at(v[0]) + ":";
  for (size_t i = 1; i < v.size(); i++) {
    // One state with a fraction discards the whole explanation, including the sensors already
    // written.
    if (!whole(v[i])) {
      return "";
    }
    // The time takes index 0, so sensor numbers lag the index by one.
    out += (i == 1 ? " " : "; ") + std::string("sensor ") + std::to_string(i - 1) + " " +
           injection_state(v[i]);
  }
  return out;
}

// The limits are in mg/l, or in % saturation once "usesat 1" has been given.
constexpr const char kLimitUnit[] = " in mg/l (% saturation under usesat 1)";

// "MINMAX (low high)...": each active sensor's limits.
std::string minmax_explained(const std::vector<double>& v) {
  // There is no time field here, so the count must be even: 4 values are the low and high limits
  // of sensors 0 and 1.
  if (v.empty() || v.size() % 2 != 0) {
    return "";
  }
  std::string out = "limits";
  out += kLimitUnit;
  out += ":";
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    out += (i == 0 ? " " : "; ") +
           console_reply_sensor_limits(static_cast<int>(i / 2), v[i], v[i + 1], 1);
  }
  return out;
}

// "minimum limit..." and "maximum limit...": one kind of limit of each active sensor.
std::string limit_explained(const std::vector<double>& v, bool low) {
  // Sensors are numbered by position. "minimum 7 7.5" ends in "sensor 0 7.0, sensor 1 7.5".
  if (v.empty()) {
    return "";
  }
  std::string out = low ? "low limits, the valve opens at or below them"
                        : "high limits, the valve closes above them";
  out += kLimitUnit;
  out += ":";
  for (size_t i = 0; i < v.size(); i++) {
    out += (i == 0 ? " " : ", ") + std::string("sensor ") + std::to_string(i) + " " +
           one_decimal(v[i]);
  }
  return out;
}

}  // namespace

// Both limits get the same number of decimals; MINMAX replies use one.
std::string console_reply_sensor_limits(int sensor, double low, double high, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "sensor %d valve opens at or below %.*f, closes above %.*f",
                sensor, decimals, low, decimals, high);
  return text;
}

std::string console_reply_local_time(long long seconds) {
  time_t t = static_cast<time_t>(seconds);
  // The result is in the time zone of the machine running the console, and %Z names it.
  // localtime_r fills this local tm, not a buffer shared between threads.
  tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return text;
}

std::string console_reply_explained(const std::string& text) {
  std::vector<std::string> words = console_text_words(text);
  std::vector<double> v;
  // A single field that is not a number ends the attempt, so ordinary prose that happens to begin
  // with a known word is left alone.
  if (words.empty() || !numbers(words, &v)) {
    return "";
  }
  const std::string& word = words[0];
  if (word == "DATA") {
    return data_explained(v);
  }
  if (word == "ISTATE") {
    return istate_explained(v);
  }
  if (word == "MINMAX") {
    return minmax_explained(v);
  }
  if (word == "minimum" || word == "maximum") {
    return limit_explained(v, word == "minimum");
  }
  // The kinds that carry a list have returned by now; what remains takes exactly one value, so
  // v[0] exists below.
  if (v.size() != 1) {
    return "";
  }
  if (word == "fixedtemp") {
    return "fixed temperature " + one_decimal(v[0]) + " °C (kept; the measurement does not use it)";
  }
  if (word == "salinity") {
    return "salinity " + one_decimal(v[0]) + " PSU (used for the saturation and calibration)";
  }
  // A zone with a fraction falls through to the empty result. Negative hours bring their own sign,
  // so -3 gives UTC-3, while 0 and 2 get a plus: UTC+0 and UTC+2.
  if (word == "zone" && whole(v[0])) {
    long long hours = static_cast<long long>(v[0]);
    return "the station's time zone: UTC" + std::string(hours < 0 ? "" : "+") +
           std::to_string(hours) + " (for its panel's clock; its records keep UTC)";
  }
  return "";
}
