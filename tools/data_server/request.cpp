/*
 * Turns one request text of a station into a Request, or into a reason for refusing it, and builds
 * the reply texts. parse_request checks length and ending and hands the rest to parse_get or
 * parse_put; these cut the path from its right end, part by part, so that what is left over is the
 * location, slashes included. read_record_put and is_state_put take a second, lenient way through
 * split_put, for texts that parse_request may have refused. Nothing is kept between calls: the
 * string views point into the caller's text, and what a Request keeps is copied out of them.
 */
#include "tools/data_server/request.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace data_server {

namespace {

constexpr std::string_view kEnding = "\r\r";
constexpr const char* kStateNames[] = {"disabled", "inactive", "not_injecting", "injecting",
                                       "injection_manual_on"};
// The order here only ties each name to its flag in parse_oxygen_query; a request may send the
// fields in another order.
constexpr const char* kOxygenFields[] = {"oxy", "temp", "time", "depth", "salinity", "status"};
constexpr size_t kOxygenFieldCount = sizeof kOxygenFields / sizeof kOxygenFields[0];

// A location or type: printable text (blanks and bytes of UTF-8 included), no control
// characters, which would corrupt a listing or a log line.
bool is_name_text(std::string_view text) {
  if (text.size() > kNameMax) {
    return false;
  }
  for (char c : text) {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be negative and count
    // as a control character.
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// A decimal integer as a station prints one: optional '-', 1 to 19 digits, nothing else.
std::optional<int64_t> parse_integer(std::string_view text) {
  // 20 characters hold a '-' and the 19 digits of the smallest int64_t.
  if (text.empty() || text.size() > 20) {
    return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be checked too: "0x1"
  // would otherwise read as 0. A number outside int64_t comes back as an error, not wrapped.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Reads through 64 bits and then checks the range, so 99999999999 is refused instead of being cut
// to some other logger or sensor number.
std::optional<int32_t> parse_number32(std::string_view text) {
  std::optional<int64_t> value = parse_integer(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

// A measured value: a decimal number, or the "nan"/"inf" that a station's formatter prints
// for a value it could not compute (kept as absent). outer nullopt: not a value at all.
std::optional<std::optional<double>> parse_value(std::string_view text) {
  if (text.empty() || text.size() > kValueMax) {
    return std::nullopt;
  }
  std::string_view body = text;
  if (body.front() == '-' || body.front() == '+') {
    body.remove_prefix(1);
  }
  if (body == "nan" || body == "inf" || body == "-nan") {
    // The explicit type makes the outer optional hold an empty inner one: a value that is absent
    // but well formed. Returning nullopt here would mean malformed and refuse the whole record.
    return std::optional<double>();
  }
  // from_chars alone would also take an exponent, as in "1e3"; only digits and points pass here.
  // What they form, as in "1.2.3", is judged by the end check below.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.')) {
      return std::nullopt;
    }
  }
  double value = 0;
  // from_chars takes a leading '-' but not a '+', so only the '+' is stepped over.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return std::optional<double>(value);
}

// Cuts the last '/'-separated part off path: the part, path shortened to what is before
// the '/'. nullopt when path has no '/'.
std::optional<std::string_view> cut_last(std::string_view* path) {
  // For "pen1/oxygen/7/0" the part is "0" and path becomes "pen1/oxygen/7". A path that ends in
  // '/' gives an empty part, which the number parsers refuse.
  size_t slash = path->rfind('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view part = path->substr(slash + 1);
  *path = path->substr(0, slash);
  return part;
}

// Reads "<location>/<logger>/<sensor>" off the end of path into key; false when malformed.
bool take_station(std::string_view* path, StationKey* key, std::string* error) {
  // The order of the cuts is the path's order reversed: sensor first, then logger. Both are cut
  // before either is read as a number, and key is written only when both are good.
  std::optional<std::string_view> sensor = cut_last(path);
  std::optional<std::string_view> logger = sensor ? cut_last(path) : std::nullopt;
  if (!sensor || !logger) {
    *error = "path without logger and sensor";
    return false;
  }
  std::optional<int32_t> sensor_number = parse_number32(*sensor);
  std::optional<int32_t> logger_number = parse_number32(*logger);
  if (!sensor_number || !logger_number) {
    *error = "logger and sensor must be decimal numbers";
    return false;
  }
  key->logger = *logger_number;
  key->sensor = *sensor_number;
  return true;
}

// Takes whatever the earlier cuts left, so it must come last. An empty rest passes: "GET
// //configuration/7/0" has the location "", while "GET /configuration/7/0" fails earlier, for want
// of a '/' before the word.
bool take_location(std::string_view rest, StationKey* key, std::string* error) {
  if (!is_name_text(rest)) {
    *error = "location too long or with control characters";
    return false;
  }
  key->location = std::string(rest);
  return true;
}

// path comes without "GET /". The "/last" suffix alone decides the form: "pen1/oxygen/7/0/last"
// loses it, then gives up sensor 0, logger 7 and type "oxygen", and "pen1" remains as the
// location. Without the suffix, the word before the logger must be "configuration".
std::optional<Request> parse_get(std::string_view path, std::string* error) {
  Request request;
  constexpr std::string_view kLastSuffix = "/last";
  if (path.size() >= kLastSuffix.size() &&
      path.substr(path.size() - kLastSuffix.size()) == kLastSuffix) {
    path.remove_suffix(kLastSuffix.size());
    request.kind = RequestKind::kLast;
    if (!take_station(&path, &request.key, error)) {
      return std::nullopt;
    }
    std::optional<std::string_view> type = cut_last(&path);
    if (!type) {
      *error = "path without type";
      return std::nullopt;
    }
    if (!is_name_text(*type)) {
      *error = "type too long or with control characters";
      return std::nullopt;
    }
    request.type = std::string(*type);
    if (!take_location(path, &request.key, error)) {
      return std::nullopt;
    }
    return request;
  }
  request.kind = RequestKind::kConfiguration;
  if (!take_station(&path, &request.key, error)) {
    return std::nullopt;
  }
  std::optional<std::string_view> word = cut_last(&path);
  if (!word || *word != "configuration") {
    *error = "unknown GET request";
    return std::nullopt;
  }
  if (!take_location(path, &request.key, error)) {
    return std::nullopt;
  }
  return request;
}

// Splits "a=1&b=2" into its fields; false when a field has no '=' or a value is too long.
bool split_query(std::string_view query,
                 std::vector<std::pair<std::string_view, std::string_view>>* fields) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    // The end is tested apart because npos + 1 would wrap to 0 and give the same query again,
    // without end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t equals = field.find('=');
    // equals lies inside field, so the subtraction cannot wrap. The limit of 8 fields bounds the
    // vector whatever the query's length; the caller asks for its exact count afterwards.
    if (equals == std::string_view::npos || field.size() - equals - 1 > kValueMax ||
        fields->size() >= 8) {
      return false;
    }
    fields->emplace_back(field.substr(0, equals), field.substr(equals + 1));
  }
  return true;
}

// Exactly six fields, each of a known name and none repeated, means that all six are there, so no
// separate check for a missing one is needed. On failure record may be partly filled; parse_put
// then drops the whole request.
bool parse_oxygen_query(std::string_view query, OxygenRecord* record, std::string* error) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  if (!split_query(query, &fields) || fields.size() != kOxygenFieldCount) {
    *error = "oxygen record needs oxy, temp, time, depth, salinity and status";
    return false;
  }
  bool seen[kOxygenFieldCount] = {};
  for (const auto& [name, value] : fields) {
    size_t index = 0;
    while (index < kOxygenFieldCount && name != kOxygenFields[index]) {
      ++index;
    }
    if (index == kOxygenFieldCount || seen[index]) {
      *error = "unknown or repeated field " + std::string(name.substr(0, kValueMax));
      return false;
    }
    seen[index] = true;
    if (name == "time") {
      std::optional<int64_t> time = parse_integer(value);
      if (!time || *time < 0) {
        *error = "time must be whole seconds since 1970";
        return false;
      }
      record->time = *time;
      continue;
    }
    if (name == "status") {
      std::optional<int32_t> status = parse_number32(value);
      if (!status) {
        *error = "status must be a number";
        return false;
      }
      record->status = *status;
      continue;
    }
    // Two layers: no outer value refuses the record, while an empty inner one is stored as an
    // absent measurement.
    std::optional<std::optional<double>> number = parse_value(value);
    if (!number) {
      *error = "value of " + std::string(name) + " is not a number";
      return false;
    }
    if (name == "oxy") {
      record->oxygen = *number;
    } else if (name == "temp") {
      record->temperature = *number;
    } else if (name == "depth") {
      record->depth = *number;
    } else {
      // Only salinity can get here, as the name was found in kOxygenFields above. A seventh field
      // name would need its own branch, or it would overwrite the salinity.
      record->salinity = *number;
    }
  }
  return true;
}

// target comes without "PUT /". The first "/?" divides path from query, so a '?' without a slash
// before it stays part of the path.
std::optional<Request> parse_put(std::string_view target, std::string* error) {
  size_t question = target.find("/?");
  if (question == std::string_view::npos) {
    *error = "PUT request without a query";
    return std::nullopt;
  }
  std::string_view path = target.substr(0, question);
  std::string_view query = target.substr(question + 2);
  Request request;
  if (!take_station(&path, &request.key, error)) {
    return std::nullopt;
  }
  std::optional<std::string_view> kind = cut_last(&path);
  if (!kind || !take_location(path, &request.key, error)) {
    // take_location has set its own error text; only the missing kind still needs one.
    if (!kind) {
      *error = "PUT path without kind";
    }
    return std::nullopt;
  }
  if (*kind == "oxygen") {
    request.kind = RequestKind::kOxygen;
    // The record carries its own copy of the key, which parse_oxygen_query does not fill.
    request.record.key = request.key;
    if (!parse_oxygen_query(query, &request.record, error)) {
      return std::nullopt;
    }
    return request;
  }
  if (*kind == "state") {
    constexpr std::string_view kStateField = "state=";
    // All that follows "state=" must be a state name, so "injecting&x=1" is refused without
    // splitting the query.
    if (query.substr(0, kStateField.size()) != kStateField ||
        !is_state_name(query.substr(kStateField.size()))) {
      *error = "state must be one of the injection state names";
      return std::nullopt;
    }
    request.kind = RequestKind::kState;
    request.state = std::string(query.substr(kStateField.size()));
    return request;
  }
  *error = "unknown PUT request";
  return std::nullopt;
}

// A reason as the text of a JSON string: quotes and backslashes escaped, control characters
// as blanks.
std::string json_string_body(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      escaped += '\\';
    }
    escaped += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return escaped;
}

}  // namespace

namespace {

// The parts of a PUT of a station, "PUT /<location>/<kind>/<logger>/<sensor>/?<query>", with
// or without its ending; false when text is not one.
struct PutParts {
  std::string_view location;
  std::string_view kind;
  std::string_view logger;
  std::string_view sensor;
  std::string_view query;
};

// Only divides the text: logger, sensor and location are not checked here, and *parts is filled in
// full only when true is returned. The views point into text, which must outlive them.
bool split_put(std::string_view text, PutParts* parts) {
  constexpr std::string_view kPut = "PUT /";
  if (text.substr(0, kPut.size()) != kPut) {
    return false;
  }
  if (text.size() >= kEnding.size() && text.substr(text.size() - kEnding.size()) == kEnding) {
    text.remove_suffix(kEnding.size());
  }
  text.remove_prefix(kPut.size());
  size_t question = text.find("/?");
  if (question == std::string_view::npos) {
    return false;
  }
  std::string_view path = text.substr(0, question);
  parts->query = text.substr(question + 2);
  std::optional<std::string_view> sensor = cut_last(&path);
  std::optional<std::string_view> logger = sensor ? cut_last(&path) : std::nullopt;
  std::optional<std::string_view> kind = logger ? cut_last(&path) : std::nullopt;
  if (!kind) {
    return false;
  }
  parts->location = path;
  parts->kind = *kind;
  parts->logger = *logger;
  parts->sensor = *sensor;
  return true;
}

}  // namespace

// *put is emptied first, so nothing of an earlier call stays in it. A text cut off as "PUT
// /pen1/oxygen/7/0/?oxy=7.9&te" still gives true and the key pen1, 7, 0, with record_time absent.
bool read_record_put(std::string_view text, RecordPut* put) {
  *put = RecordPut();
  PutParts parts;
  if (!split_put(text, &parts) || parts.kind != "oxygen") {
    return false;
  }
  std::optional<int32_t> logger_number = parse_number32(parts.logger);
  std::optional<int32_t> sensor_number = parse_number32(parts.sensor);
  if (logger_number && sensor_number && is_name_text(parts.location)) {
    put->key = StationKey{std::string(parts.location), *logger_number, *sensor_number};
  }
  std::string_view query = parts.query;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    constexpr std::string_view kTime = "time=";
    if (field.substr(0, kTime.size()) == kTime) {
      std::optional<int64_t> time = parse_integer(field.substr(kTime.size()));
      if (time && *time >= 0) {
        put->record_time = time;
      }
      // The first time field decides, good or not; a later one is not looked at.
      break;
    }
  }
  return true;
}

bool is_state_put(std::string_view text) {
  PutParts parts;
  return split_put(text, &parts) && parts.kind == "state";
}

std::string printable_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // A backslash is written as \x5C, so a "\x" in the result can only come from an escaped byte.
    // The two bytes C3 A9 become \xC3\xA9.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

bool is_state_name(std::string_view name) {
  for (const char* state : kStateNames) {
    if (name == state) {
      return true;
    }
  }
  return false;
}

std::optional<Request> parse_request(std::string_view text, std::string* error) {
  if (text.size() > kRequestMax) {
    *error = "request too long";
    return std::nullopt;
  }
  // The size test comes first: with fewer than two bytes the subtraction would wrap and substr
  // would throw.
  if (text.size() < kEnding.size() || text.substr(text.size() - kEnding.size()) != kEnding) {
    *error = "request does not end with two carriage returns";
    return std::nullopt;
  }
  text.remove_suffix(kEnding.size());
  constexpr std::string_view kGet = "GET /";
  constexpr std::string_view kPut = "PUT /";
  if (text.substr(0, kGet.size()) == kGet) {
    return parse_get(text.substr(kGet.size()), error);
  }
  if (text.substr(0, kPut.size()) == kPut) {
    return parse_put(text.substr(kPut.size()), error);
  }
  *error = "unknown request";
  return std::nullopt;
}

// to_chars ignores the locale, so the decimal sign stays a point. It writes 7.0 as "7", to which
// ".0" is added, while 6.55 stays as it is.
std::string decimal_text(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (error != std::errc()) {
    return "0.0";
  }
  std::string result(text, end);
  if (result.find('.') == std::string::npos) {
    result += ".0";
  }
  return result;
}

std::string reply_last(int64_t time) {
  return "{\"timestamp\": " + std::to_string(time) + "}";
}

std::string reply_thresholds(const Thresholds& thresholds) {
  return "{\"low\": " + decimal_text(thresholds.low) +
         ", \"high\": " + decimal_text(thresholds.high) +
         ", \"open\": " + decimal_text(thresholds.open) +
         ", \"close\": " + decimal_text(thresholds.close) + ", \"operationmode\": \"" +
         thresholds.mode + "\"}";
}

std::string reply_stored(bool stored) {
  return stored ? "{\"result\": \"stored\"}" : "{\"result\": \"duplicate\"}";
}

std::string reply_error(const std::string& reason) {
  return "{\"error\": \"" + json_string_body(reason) + "\"}";
}

std::string reply_refused(const std::string& reason) {
  return "{\"result\": \"refused\", \"reason\": \"" + json_string_body(reason) + "\"}";
}

const char* request_kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::kLast:
      return "last";
    case RequestKind::kConfiguration:
      return "configuration";
    case RequestKind::kOxygen:
      return "oxygen";
    case RequestKind::kState:
      return "state";
  }
  return "?";
}

// Compares with request_kind_name, so each name is spelt in one place. A new kind must also join
// this list, or its name will not be found.
std::optional<RequestKind> request_kind_from_name(std::string_view name) {
  for (RequestKind kind : {RequestKind::kLast, RequestKind::kConfiguration, RequestKind::kOxygen,
                           RequestKind::kState}) {
    if (name == request_kind_name(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

}  // namespace data_server
