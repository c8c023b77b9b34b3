// What the data server keeps: the stations' oxygen records and injection states, and the
// thresholds configured for each sensor, behind an interface that the storage engines
// (SQLite now) implement.
//
// A station's sensor is known by what its uploader sends: the location as the uploader took
// it from its data file name (directory part included), the logger number and the sensor
// number. Every engine object belongs to one thread; each port of the server opens its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace data_server {

struct StationKey {
  std::string location;
  int32_t logger = 0;
  int32_t sensor = 0;

  bool operator==(const StationKey&) const = default;
};

// One record line of a station's data file. A value that the station wrote as "nan" or
// "inf" is kept as absent.
struct OxygenRecord {
  StationKey key;
  int64_t time = 0;                   // seconds since 1970, as the station wrote it
  std::optional<double> oxygen;       // mg/l
  std::optional<double> temperature;  // degrees C
  std::optional<double> depth;        // m
  std::optional<double> salinity;     // PSU
  int32_t status = 0;                 // 1 good reading, 0 failed
  int64_t received_at = 0;            // the server's clock when it arrived
};

// One injection state, which a station sends right after the record it belongs to.
struct StateRecord {
  StationKey key;
  std::string state;                   // "disabled", "inactive", "not_injecting", ...
  std::optional<int64_t> record_time;  // time of the station's record just before it
  int64_t received_at = 0;
};

// The levels served to a sensor's station: open and close drive its injection (open at or
// below, close above); low and high are alarm levels the station only shows.
struct Thresholds {
  double low = 0;
  double high = 0;
  double open = 0;
  double close = 0;
  std::string mode;  // "operationmode" of the reply
};

struct SensorThresholds {
  StationKey key;
  Thresholds thresholds;
  int64_t updated_at = 0;
};

// Which rows a listing shows: each set field must match; times are inclusive bounds on the
// record time (oxygen) or the arrival time (states).
struct ListFilter {
  std::optional<std::string> location;
  std::optional<int32_t> logger;
  std::optional<int32_t> sensor;
  std::optional<int64_t> from;
  std::optional<int64_t> to;
};

// A failure of the engine (file, disk, schema); the text says what and where.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Time of the newest oxygen record of the sensor, 0 when it has none.
  virtual int64_t last_oxygen_time(const StationKey& key) = 0;
  // Stores a record; false when the sensor already has one at that time (a record sent
  // again after an upload pass broke off), which is left as it was.
  virtual bool add_oxygen(const OxygenRecord& record) = 0;
  // Stores a state; false when the sensor already has one for that record time.
  virtual bool add_state(const StateRecord& record) = 0;
  // The thresholds configured for the sensor, if any.
  virtual std::optional<Thresholds> thresholds(const StationKey& key) = 0;
  virtual void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now) = 0;

  // The rows that match, oldest first, each handed to the callback.
  virtual void list_oxygen(const ListFilter& filter,
                           const std::function<void(const OxygenRecord&)>& row) = 0;
  virtual void list_states(const ListFilter& filter,
                           const std::function<void(const StateRecord&)>& row) = 0;
  virtual void list_thresholds(const ListFilter& filter,
                               const std::function<void(const SensorThresholds&)>& row) = 0;
};

}  // namespace data_server
