// Fuzz target for the data server's web inputs: the query parameters of the API (the sensor,
// the range of the records, CSV and states, the injection's days, the alarms' kind, pause and
// history start) and
// the thresholds form come from anyone who can reach the web port. No texts may crash their
// parsing or overflow its arithmetic, and what is accepted must be what the texts say, within
// the bounds: checked against a plain reading of the numbers in 128 bits.
//
// Input: the parameter texts separated by line feeds, in the order from, to, location,
// logger, sensor, low, high, open, close, mode, kind, minutes, days; a text of the one byte 0xFF,
// and every text past the input's end, is a parameter the request does not have.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/request.hpp"
#include "tools/data_server/threshold_rules.hpp"
#include "tools/data_server/web_inputs.hpp"

namespace {

using data_server::Refusal;
using data_server::WebInput;
using data_server::WebParam;

constexpr int64_t kNow = 1700000000;
constexpr int64_t kMaxRange = 93 * 24 * 3600;
constexpr int64_t kDay = 24 * 3600;
constexpr __int128 kInt64Min = std::numeric_limits<int64_t>::min();
constexpr __int128 kInt64Max = std::numeric_limits<int64_t>::max();

enum Field {
  kFrom,
  kTo,
  kLocation,
  kLogger,
  kSensor,
  kLow,
  kHigh,
  kOpen,
  kClose,
  kMode,
  kKind,
  kMinutes,
  kDays,
  kFieldCount
};

// A whole decimal number: an optional minus, digits (leading zeros too), nothing else. Held
// at 10^30, far beyond any int64, when it has more digits than that.
std::optional<__int128> fuzz_whole(const WebParam& text) {
  if (!text) {
    return std::nullopt;
  }
  size_t at = !text->empty() && (*text)[0] == '-' ? 1 : 0;
  if (at == text->size()) {
    return std::nullopt;
  }
  const __int128 huge = static_cast<__int128>(1000000000000000) * 1000000000000000;
  __int128 value = 0;
  for (size_t i = at; i < text->size(); i++) {
    char c = (*text)[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = value >= huge ? huge : value * 10 + (c - '0');
  }
  return at == 1 ? -value : value;
}

std::optional<__int128> fuzz_within(const WebParam& text, __int128 low, __int128 high) {
  std::optional<__int128> value = fuzz_whole(text);
  if (!value || *value < low || *value > high) {
    return std::nullopt;
  }
  return value;
}

template <typename T>
void fuzz_check_refusal(const WebInput<T>& input, int status) {
  const Refusal* refusal = std::get_if<Refusal>(&input);
  if (refusal != nullptr && (refusal->status != status || refusal->reason.empty())) {
    abort();
  }
}

void fuzz_range(const WebParam& from, const WebParam& to) {
  WebInput<data_server::WebRange> range = data_server::web_range(from, to, kNow, kMaxRange);
  fuzz_check_refusal(range, 400);
  std::optional<__int128> to_value = to ? fuzz_within(to, kInt64Min, kInt64Max) : kNow;
  std::optional<__int128> from_value;
  if (from) {
    from_value = fuzz_within(from, kInt64Min, kInt64Max);
  } else if (to_value) {
    from_value = *to_value - kDay < kInt64Min ? kInt64Min : *to_value - kDay;
  }
  bool good =
      to_value && from_value && *from_value <= *to_value && *to_value - *from_value <= kMaxRange;
  const data_server::WebRange* accepted = std::get_if<data_server::WebRange>(&range);
  if ((accepted != nullptr) != good) {
    abort();
  }
  if (accepted != nullptr && (accepted->from != *from_value || accepted->to != *to_value)) {
    abort();
  }
}

void fuzz_key(const WebParam& location, const WebParam& logger, const WebParam& sensor) {
  WebInput<data_server::StationKey> key = data_server::web_station_key(location, logger, sensor);
  fuzz_check_refusal(key, 400);
  constexpr __int128 low = std::numeric_limits<int32_t>::min();
  constexpr __int128 high = std::numeric_limits<int32_t>::max();
  std::optional<__int128> logger_value = fuzz_within(logger, low, high);
  std::optional<__int128> sensor_value = fuzz_within(sensor, low, high);
  bool good = location && location->size() <= data_server::kNameMax && logger_value && sensor_value;
  const data_server::StationKey* accepted = std::get_if<data_server::StationKey>(&key);
  if ((accepted != nullptr) != good) {
    abort();
  }
  if (accepted != nullptr &&
      (accepted->location != *location || accepted->logger != *logger_value ||
       accepted->sensor != *sensor_value)) {
    abort();
  }
}

// An accepted threshold is the number its text says, a decimal comma read as a point (strtod
// reads every form from_chars takes, and skips the blanks the form trims) and within the bounds.
void fuzz_threshold(const WebParam& text, double value) {
  std::string point = text.value_or("");
  std::replace(point.begin(), point.end(), ',', '.');
  if (!text || value != strtod(point.c_str(), nullptr) || !(value >= 0) ||
      !(value <= data_server::kThresholdMax)) {
    abort();
  }
}

void fuzz_form(const std::vector<WebParam>& f) {
  WebInput<data_server::Thresholds> form =
      data_server::web_threshold_form(f[kLow], f[kHigh], f[kOpen], f[kClose], f[kMode],
                                      std::nullopt, std::nullopt, data_server::Thresholds{});
  fuzz_check_refusal(form, 400);
  const data_server::Thresholds* accepted = std::get_if<data_server::Thresholds>(&form);
  if (accepted == nullptr) {
    return;
  }
  fuzz_threshold(f[kLow], accepted->low);
  fuzz_threshold(f[kHigh], accepted->high);
  fuzz_threshold(f[kOpen], accepted->open);
  fuzz_threshold(f[kClose], accepted->close);
  if (!(accepted->open < accepted->close) || !(accepted->low <= accepted->high) ||
      accepted->mode != f[kMode].value_or("auto") ||
      !data_server::threshold_mode_known(accepted->mode)) {
    abort();
  }
}

void fuzz_alarm_inputs(const WebParam& kind, const WebParam& minutes, const WebParam& from) {
  WebInput<std::string> kind_input = data_server::web_alarm_kind(kind);
  fuzz_check_refusal(kind_input, 400);
  const std::string* accepted_kind = std::get_if<std::string>(&kind_input);
  bool good_kind = !kind || kind->empty() || data_server::is_alarm_kind(*kind);
  if ((accepted_kind != nullptr) != good_kind ||
      (accepted_kind != nullptr && *accepted_kind != kind.value_or(""))) {
    abort();
  }

  WebInput<int64_t> seconds = data_server::web_pause_seconds(minutes);
  fuzz_check_refusal(seconds, 409);
  std::optional<__int128> minutes_value = fuzz_within(minutes, kInt64Min, kInt64Max);
  const int64_t* accepted_seconds = std::get_if<int64_t>(&seconds);
  if ((accepted_seconds != nullptr) != minutes_value.has_value()) {
    abort();
  }
  if (accepted_seconds != nullptr) {
    __int128 product = *minutes_value * 60;
    __int128 held = product > kInt64Max ? kInt64Max : product < kInt64Min ? kInt64Min : product;
    if (*accepted_seconds != held) {
      abort();
    }
  }

  std::optional<__int128> from_value = fuzz_within(from, kInt64Min, kInt64Max);
  if (data_server::web_history_from(from, kNow) != (from_value ? *from_value : kNow - 7 * kDay)) {
    abort();
  }
}

// Accepted days are the starts the text says, one after the other, each day ending where the
// next begins, at most kInjectionDaysMax of them and within the longest range.
void fuzz_days(const WebParam& text) {
  WebInput<std::vector<data_server::DaySpan>> days = data_server::web_day_starts(text, kMaxRange);
  fuzz_check_refusal(days, 400);
  const auto* accepted = std::get_if<std::vector<data_server::DaySpan>>(&days);
  if (accepted == nullptr) {
    return;
  }
  if (accepted->empty() || accepted->size() > data_server::kInjectionDaysMax ||
      static_cast<__int128>(accepted->back().end) - accepted->front().start > kMaxRange) {
    abort();
  }
  // Each start and the last end once: the texts between the commas.
  std::vector<int64_t> bounds;
  for (const data_server::DaySpan& day : *accepted) {
    if (!(day.start < day.end) || (!bounds.empty() && bounds.back() != day.start)) {
      abort();
    }
    if (bounds.empty()) {
      bounds.push_back(day.start);
    }
    bounds.push_back(day.end);
  }
  size_t at = 0;
  for (int64_t bound : bounds) {
    size_t comma = text->find(',', at);
    std::optional<__int128> value =
        fuzz_within(text->substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                    kInt64Min, kInt64Max);
    if (!value || *value != bound) {
      abort();
    }
    at = comma == std::string::npos ? text->size() + 1 : comma + 1;
  }
  if (at != text->size() + 1) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<WebParam> fields(kFieldCount);
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int i = 0; i < kFieldCount && at <= text.size(); i++) {
    size_t end = text.find('\n', at);
    std::string field = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (field != "\xFF") {
      fields[static_cast<size_t>(i)] = field;
    }
    at = end == std::string::npos ? text.size() + 1 : end + 1;
  }
  fuzz_range(fields[kFrom], fields[kTo]);
  fuzz_key(fields[kLocation], fields[kLogger], fields[kSensor]);
  fuzz_form(fields);
  fuzz_alarm_inputs(fields[kKind], fields[kMinutes], fields[kFrom]);
  fuzz_days(fields[kDays]);
  return 0;
}
