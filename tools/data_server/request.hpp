// The station protocol's requests as the data server reads them, and its replies.
//
// A request is one line, sent whole and followed by a NUL; the line ends with two carriage
// returns. There are four forms (location may hold slashes and is read from the end):
//
//   GET /<location>/<type>/<logger>/<sensor>/last
//   GET /<location>/configuration/<logger>/<sensor>
//   PUT /<location>/oxygen/<logger>/<sensor>/?oxy=O&temp=T&time=S&depth=D&salinity=P&status=N
//   PUT /<location>/state/<logger>/<sensor>/?state=<name>
//
// Requests come from outside: every part is checked and bounded before it is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/data_server/storage.hpp"

namespace data_server {

// Longest request the server reads: a station's fit 299 characters and the NUL.
constexpr size_t kRequestMax = 1024;
// Longest location and type taken (a station keeps 255 characters of each).
constexpr size_t kNameMax = 255;
// Longest value of a query field.
constexpr size_t kValueMax = 32;

enum class RequestKind { kLast, kConfiguration, kOxygen, kState };

struct Request {
  RequestKind kind = RequestKind::kLast;
  StationKey key;
  std::string type;     // kLast: the type part of the station's data file name
  OxygenRecord record;  // kOxygen: key and values (received_at left 0)
  std::string state;    // kState: one of the state names
};

// The request, or nullopt with *error saying why it is refused. text: the bytes before the
// NUL.
std::optional<Request> parse_request(std::string_view text, std::string* error);

// What can be read of a PUT of an oxygen record that parse_request refused: a request that
// begins "PUT /", whose path before "/?" ends in "oxygen/<logger>/<sensor>", with or without
// its ending (a station cuts a request that does not fit its buffer, ending and all).
struct RecordPut {
  std::optional<StationKey> key;       // where location, logger and sensor are good
  std::optional<int64_t> record_time;  // where the time field is whole seconds
};

// Whether text is such a record PUT; *put gets what can be read of it.
bool read_record_put(std::string_view text, RecordPut* put);

// Whether text begins "PUT /" and its path before "/?" ends in "state/<logger>/<sensor>",
// with or without its ending: a state PUT, good or not.
bool is_state_put(std::string_view text);

// The state names a station sends, by its state number 0 to 4.
bool is_state_name(std::string_view name);

// The replies, as the stations read them.
std::string reply_last(int64_t time);
std::string reply_thresholds(const Thresholds& thresholds);
std::string reply_stored(bool stored);  // stored false: it was there already
std::string reply_error(const std::string& reason);
// A record that is kept apart, not stored: never an error answer, which would stop a
// station's upload at that record at every pass.
std::string reply_refused(const std::string& reason);

// text with every byte that is not printable ASCII as \xNN, for listings and logs.
std::string printable_text(std::string_view text);

// Short texts for the request kinds ("last", "configuration", "oxygen", "state").
const char* request_kind_name(RequestKind kind);
std::optional<RequestKind> request_kind_from_name(std::string_view name);

// The shortest decimal text that reads back as value, with at least one decimal
// ("6.5", "7.0", "100.0").
std::string decimal_text(double value);

}  // namespace data_server
