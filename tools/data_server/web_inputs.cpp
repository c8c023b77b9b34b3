/*
 * Turns the raw texts of a request's parameters into checked values, or into a Refusal with the
 * status and reason to answer with. Whole numbers go through integer_of and differences of times
 * through saturated_difference, so values near the ends of int64 do not wrap on their way to a
 * range check. web_sensor_key_text and web_sensor_key are a pair, one escaping a location's bytes
 * and the other undoing it, and must agree on which bytes stand unescaped. Nothing is kept between
 * calls: the current time, the longest range and the thresholds to fall back on come in as
 * arguments.
 */
#include "tools/data_server/web_inputs.hpp"

#include <cctype>
#include <charconv>
#include <limits>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/request.hpp"
#include "tools/data_server/threshold_rules.hpp"

namespace data_server {

namespace {

constexpr int64_t kDefaultRange = 24 * 3600;
constexpr int64_t kHistoryDefault = 7 * 86400;

// A whole decimal number and nothing else: no blank, no plus sign, no fraction.
template <typename T>
std::optional<T> integer_of(const WebParam& text) {
  if (!text || text->empty()) {
    return std::nullopt;
  }
  T value{};
  // from_chars skips no blanks and takes no plus sign, reports a value outside T as an error, and
  // stops at the first byte that does not belong: for "7.5" end is left at the point, short of the
  // text's end, so the text is refused.
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

// a - b, held at int64's ends instead of overflowing.
int64_t saturated_difference(int64_t a, int64_t b) {
  int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) {
    // a - b can overflow upwards only when b is negative and downwards only when b is positive, so
    // b's sign tells which end to hold.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return difference;
}

}  // namespace

WebInput<StationKey> web_station_key(const WebParam& location, const WebParam& logger,
                                     const WebParam& sensor) {
  std::optional<int32_t> logger_number = integer_of<int32_t>(logger);
  std::optional<int32_t> sensor_number = integer_of<int32_t>(sensor);
  if (!location || location->size() > kNameMax || !logger_number || !sensor_number) {
    return Refusal{400, "location, logger and sensor are needed (logger and sensor whole numbers)"};
  }
  return StationKey{*location, *logger_number, *sensor_number};
}

std::string web_sensor_key_text(const StationKey& key) {
  return web_station_key_text(key) + "/" + std::to_string(key.sensor);
}

std::string web_station_key_text(const StationKey& key) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  // A slash inside the location is escaped too, so the first raw slash of a key is where its
  // location ends.
  for (char c : key.location) {
    // isalnum is undefined for a negative char other than EOF, and the digits below need a value
    // from 0 to 255: 0xF8 gives 15 and 8, "%F8".
    unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      text += c;
    } else {
      text += '%';
      text += digits[byte >> 4];
      text += digits[byte & 0xF];
    }
  }
  return text + "/" + std::to_string(key.logger);
}

WebInput<StationKey> web_sensor_key(const WebParam& key) {
  const Refusal refusal{400, "not a sensor's key"};
  if (!key) {
    return refusal;
  }
  size_t first = key->find('/');
  // Without a first slash, npos + 1 would be 0 and the search would start over, so npos is passed
  // on. A third slash lands in the sensor's text, where integer_of refuses it.
  size_t second = first == std::string::npos ? first : key->find('/', first + 1);
  if (second == std::string::npos) {
    return refusal;
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string location;
  for (size_t i = 0; i < first; ++i) {
    char c = (*key)[i];
    unsigned char byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      location += c;
      continue;
    }
    // Both digits must lie before the first slash. In "pen%F/7/0" the slash is at 5 and the
    // percent sign at 3, so 3 + 2 >= 5 refuses it.
    if (c != '%' || i + 2 >= first || hex((*key)[i + 1]) < 0 || hex((*key)[i + 2]) < 0) {
      return refusal;
    }
    location += static_cast<char>(hex((*key)[i + 1]) * 16 + hex((*key)[i + 2]));
    i += 2;
  }
  std::optional<int32_t> logger = integer_of<int32_t>(key->substr(first + 1, second - first - 1));
  std::optional<int32_t> sensor = integer_of<int32_t>(key->substr(second + 1));
  // The limit holds for the decoded bytes; the escaped text may be three times as long.
  if (location.size() > kNameMax || !logger || !sensor) {
    return refusal;
  }
  return StationKey{location, *logger, *sensor};
}

WebInput<WebRange> web_range(const WebParam& from, const WebParam& to, int64_t now,
                             int64_t max_range) {
  WebRange range{saturated_difference(now, kDefaultRange), now};
  if (to) {
    std::optional<int64_t> value = integer_of<int64_t>(to);
    if (!value) {
      return Refusal{400, "to must be seconds since 1970"};
    }
    range.to = *value;
    // The default start follows the given end: to = 1000 gives from = 1000 - 86400 = -85400. A
    // given from replaces it below.
    range.from = saturated_difference(range.to, kDefaultRange);
  }
  if (from) {
    std::optional<int64_t> value = integer_of<int64_t>(from);
    if (!value) {
      return Refusal{400, "from must be seconds since 1970"};
    }
    range.from = *value;
  }
  if (range.from > range.to) {
    return Refusal{400, "from must not be after to"};
  }
  // to - from cannot be negative here; held at int64's end it is still longer than any bound.
  if (saturated_difference(range.to, range.from) > max_range) {
    return Refusal{400, "a range is at most " + std::to_string(max_range / 86400) + " days"};
  }
  return range;
}

WebInput<Thresholds> web_threshold_form(const WebParam& low, const WebParam& high,
                                        const WebParam& open, const WebParam& close,
                                        const WebParam& mode, const WebParam& unit,
                                        const WebParam& flow_rate, const Thresholds& kept) {
  struct Field {
    const char* name;
    const WebParam& text;
    double Thresholds::*value;
  };
  // The order here decides which field a refusal names when several are wrong.
  const Field fields[] = {{"low", low, &Thresholds::low},
                          {"high", high, &Thresholds::high},
                          {"open", open, &Thresholds::open},
                          {"close", close, &Thresholds::close}};
  Thresholds thresholds;
  for (const Field& field : fields) {
    std::optional<double> value = parse_threshold_text(field.text.value_or(""));
    if (!value) {
      return Refusal{400, std::string(field.name) + " must be a number from 0 to " +
                              decimal_text(kThresholdMax)};
    }
    thresholds.*field.value = *value;
  }
  thresholds.mode = mode.value_or("auto");
  thresholds.unit = unit.value_or(kept.unit);
  thresholds.flow_rate = kept.flow_rate;
  if (flow_rate) {
    // Cleared first, so that a field sent empty means no flow rate, while an absent one keeps the
    // old.
    thresholds.flow_rate = std::nullopt;
    if (!flow_rate->empty()) {
      std::optional<double> value = parse_threshold_text(*flow_rate);
      if (!value || *value <= 0 || *value > kFlowRateMax) {
        return Refusal{400, "flow rate must be a number above 0 and at most " +
                                decimal_text(kFlowRateMax) + " kg of oxygen per hour, or empty"};
      }
      thresholds.flow_rate = value;
    }
  }
  std::string problem = threshold_problem(thresholds);
  if (!problem.empty()) {
    return Refusal{400, problem};
  }
  return thresholds;
}

WebInput<std::vector<DaySpan>> web_day_starts(const WebParam& starts, int64_t max_range) {
  const Refusal refusal{400, "days must be 2 to " + std::to_string(kInjectionDaysMax + 1) +
                                 " day starts (seconds since 1970) in order, separated by commas"};
  if (!starts) {
    return refusal;
  }
  std::vector<int64_t> times;
  size_t at = 0;
  // Stops after kInjectionDaysMax + 2 = 102 starts, one more than allowed: enough to refuse,
  // however long the list goes on.
  while (times.size() <= kInjectionDaysMax + 1) {
    size_t comma = starts->find(',', at);
    // After the last comma, comma is npos and substr cuts the count at the text's end. A trailing
    // comma leaves an empty piece, which is refused.
    std::optional<int64_t> time = integer_of<int64_t>(starts->substr(at, comma - at));
    if (!time || (!times.empty() && *time <= times.back())) {
      return refusal;
    }
    times.push_back(*time);
    if (comma == std::string::npos) {
      break;
    }
    at = comma + 1;
  }
  if (times.size() < 2 || times.size() > kInjectionDaysMax + 1) {
    return refusal;
  }
  if (saturated_difference(times.back(), times.front()) > max_range) {
    return Refusal{400, "days span at most " + std::to_string(max_range / 86400) + " days"};
  }
  std::vector<DaySpan> days;
  for (size_t i = 0; i + 1 < times.size(); ++i) {
    days.push_back({times[i], times[i + 1]});
  }
  return days;
}

WebInput<std::string> web_alarm_kind(const WebParam& kind) {
  std::string text = kind.value_or("");
  if (!text.empty() && !is_alarm_kind(text)) {
    return Refusal{400, "unknown alarm kind"};
  }
  return text;
}

WebInput<int64_t> web_pause_seconds(const WebParam& minutes) {
  std::optional<int64_t> value = integer_of<int64_t>(minutes);
  if (!value) {
    return Refusal{409, "minutes must be a whole number"};
  }
  int64_t seconds = 0;
  if (__builtin_mul_overflow(*value, int64_t{60}, &seconds)) {
    return *value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return seconds;
}

int64_t web_history_from(const WebParam& from, int64_t now) {
  std::optional<int64_t> value = integer_of<int64_t>(from);
  // Unreadable text gets the default here, not a refusal.
  return value ? *value : saturated_difference(now, kHistoryDefault);
}

}  // namespace data_server
