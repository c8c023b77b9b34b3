// What the data server keeps: the stations' oxygen records and injection states, the
// thresholds configured for each sensor with the history of their changes, each sensor's
// reporting interval where one is set, and the alarms with their history, behind one
// interface that both storage engines (SQLite, PostgreSQL) implement.
//
// A station's sensor is known by what its uploader sends: the location as the uploader took
// it from its data file name (directory part included), the logger number and the sensor
// number. Every engine object belongs to one thread; each port of the server opens its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// What a sensor's levels are read in. The station compares its oxygen in mg/l with open and
// close, or its percent saturation where its use_saturation is set, which the server cannot
// see: the farm says which with the thresholds, and the server compares the same value.
constexpr const char kUnitOxygen[] = "mgl";             // mg/l, the default
constexpr const char kUnitSaturation[] = "saturation";  // % saturation

// The levels served to a sensor's station: open and close drive its injection (open at or
// below, close above); low and high are alarm levels the station only shows. unit and
// flow_rate stay at the server.
struct Thresholds {
  double low = 0;
  double high = 0;
  double open = 0;
  double close = 0;
  std::string mode;                                // "operationmode" of the reply
  std::string unit = kUnitOxygen;                  // kUnitOxygen or kUnitSaturation
  std::optional<double> flow_rate = std::nullopt;  // kg of O2 per hour of open valve, if known
};

struct SensorThresholds {
  StationKey key;
  Thresholds thresholds;
  int64_t updated_at = 0;
};

// Who changed something: the client's address ("command line" for the command line) and
// the user name that a trusted reverse proxy authenticated (empty when none).
struct ChangeOrigin {
  std::string address;
  std::string user;
};

// One change of a sensor's thresholds, as kept for the record.
struct ThresholdChange {
  StationKey key;
  Thresholds thresholds;
  int64_t at = 0;
  ChangeOrigin origin;
};

// One alarm of one sensor as it stands. kind is one of the alarm kinds of alarms.hpp.
struct AlarmState {
  StationKey key;
  std::string kind;
  bool active = false;                   // raised and its condition still holds
  bool acknowledged = false;             // a person has seen it
  std::optional<int64_t> pending_since;  // condition seen from then on, hold-off running
  int64_t raised_at = 0;                 // 0: not raised
  int64_t cleared_at = 0;                // condition gone at; 0 while it holds
  std::optional<int64_t> paused_until;   // maintenance: nothing is raised until then
  int64_t notified_at = 0;               // the hook last ran for it at
  std::string detail;                    // what was seen, for people
};

// One event of an alarm's history: "raised", "acknowledged", "cleared", "paused",
// "resumed", "notified", "normal".
struct AlarmEvent {
  StationKey key;
  std::string kind;
  std::string event;
  int64_t at = 0;
  ChangeOrigin origin;  // empty for what the server did itself
  std::string detail;
};

// A record PUT that the station port refused for its content or its time, kept apart with
// the request as it came so that nothing a station sent is dropped unseen. A station sends a
// refused record again at every pass that starts before its last time has passed it, so the
// request is kept once and counted.
struct RefusedRecord {
  int64_t id = 0;
  std::string raw;                     // the request's bytes before its NUL
  std::string reason;                  // for people: what was wrong with it
  std::string cause;                   // one of the kRefused* causes below
  std::optional<StationKey> key;       // where the request's path could be read
  std::optional<int64_t> record_time;  // the station's time, where it could be read
  int64_t first_at = 0;                // the server's clock at its first arrival
  int64_t last_at = 0;                 // ... and at its latest
  int64_t count = 1;                   // how often it came
};

constexpr const char kRefusedContent[] = "content";  // not a good record
constexpr const char kRefusedFuture[] = "future";    // stamped more than a day ahead
constexpr const char kRefusedPast[] = "past";        // stamped before 2000
constexpr const char kRefusedClash[] = "clash";      // another record holds its station time

// Over a stretch of the server's clock: how many stations (location and logger) sent
// records, and how many of them had records refused for their time. The stations heard are
// counted only when some were refused (0 otherwise): with none refused the clock is sound.
struct TimeRefusals {
  int64_t stations_heard = 0;
  int64_t stations_refused = 0;
};

// What the farm overview shows of one sensor, read for every sensor at once.
struct SensorOverview {
  StationKey key;
  std::optional<OxygenRecord> latest;  // newest by record_order_time, as recent_oxygen
  std::optional<StateRecord> state;    // as latest_state
  std::optional<Thresholds> thresholds;
  std::optional<int64_t> interval;  // set for the station
  // The station's clock offset (as clock_offset with the same since) on the row of its
  // first sensor, the lowest number, alone: a station's sensors share its clock.
  std::optional<int64_t> clock_offset;
  // The latest arrival (last_arrival): the station sends a state right after each record.
  int64_t last_received = 0;  // 0: nothing received
};

// What the database holds, counted: oxygen records stored, and the records kept apart
// (each distinct request once) with the sum of how often they came.
struct StoredCounts {
  int64_t oxygen_records = 0;
  int64_t refused_records = 0;
  int64_t refused_arrivals = 0;
};

// The later of the arrivals of a sensor's newest record and its latest state: its latest
// arrival, without a walk over its records (a backlog sent late arrives after its newest
// record by station time, and the states of the backlog with it).
inline int64_t last_arrival(const SensorOverview& sensor) {
  int64_t record = sensor.latest ? sensor.latest->received_at : 0;
  int64_t state = sensor.state ? sensor.state->received_at : 0;
  return record > state ? record : state;
}

// Which rows a listing shows: each set field must match; times are inclusive bounds on the
// record time (oxygen), the arrival time (states, unless states_by_record_time) or the latest
// arrival (refused records).
struct ListFilter {
  std::optional<std::string> location;
  std::optional<int32_t> logger;
  std::optional<int32_t> sensor;
  std::optional<int64_t> from;
  std::optional<int64_t> to;
  bool states_by_record_time = false;  // states: bound the time of the record they follow
};

// A failure of the engine (file, disk, schema); the text says what and where.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // The time up to which the sensor's station need not send again: the greatest, over its
  // stored records, of the earlier of station time and arrival time; 0 when it has none. For
  // a station whose clock is right that is its newest record's time; one whose clock runs
  // ahead resends only what lies within its lead, so that once its clock is put right its
  // new records are not skipped as old.
  virtual int64_t last_oxygen_time(const StationKey& key) = 0;
  // The station time of the sensor's oldest record; nullopt when it has none. The sensor page
  // opens on a range that fits how long the pen has reported.
  virtual std::optional<int64_t> first_oxygen_time(const StationKey& key) = 0;
  // Stores a record; false when the sensor already has one at that time (a record sent
  // again after an upload pass broke off), which is left as it was.
  virtual bool add_oxygen(const OxygenRecord& record) = 0;
  // Stores a state; false when the sensor already has one for that record time.
  virtual bool add_state(const StateRecord& record) = 0;
  // The thresholds configured for the sensor, if any.
  virtual std::optional<Thresholds> thresholds(const StationKey& key) = 0;
  // Sets the thresholds and keeps the change with its origin, in one transaction.
  virtual void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now,
                              const ChangeOrigin& origin) = 0;
  void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now) {
    set_thresholds(key, thresholds, now, ChangeOrigin{"command line", ""});
  }
  // The changes of the thresholds that match (from/to on the change time), oldest first.
  virtual void list_threshold_changes(const ListFilter& filter,
                                      const std::function<void(const ThresholdChange&)>& row) = 0;

  // Every sensor that has sent anything or has thresholds, ordered by location, logger,
  // sensor.
  virtual std::vector<StationKey> sensors() = 0;
  // The newest records of a sensor, newest first, at most count. Newest is the greatest of
  // the earlier of station time and arrival time (record_order_time), so that a record
  // stamped ahead counts from its arrival and a backlog sent late keeps its own old time.
  virtual std::vector<OxygenRecord> recent_oxygen(const StationKey& key, int count) = 0;
  // The least arrival time minus station time over the sensor's records that arrived at or
  // after since: the record that came soonest after it was taken shows the station's clock
  // best (a backlog is not a slow clock). Negative: the station's clock is ahead. nullopt
  // when none arrived since then.
  virtual std::optional<int64_t> clock_offset(const StationKey& key, int64_t since) = 0;
  // The state received last from a sensor, if any.
  virtual std::optional<StateRecord> latest_state(const StationKey& key) = 0;
  // The state of the newest record before time (by record time), if any: the one in force
  // when a chart's range begins.
  virtual std::optional<StateRecord> state_before(const StationKey& key, int64_t time) = 0;

  // What the overview shows of every sensor (the sensors() of the same order), with a few
  // queries for all of them rather than a few per sensor; the clock offset over the records
  // that arrived at or after clock_since. With station_of, only the sensors of that sensor's
  // station (its location and logger): a sensor's page needs no more.
  virtual void overview(int64_t clock_since, const std::optional<StationKey>& station_of,
                        const std::function<void(const SensorOverview&)>& row) = 0;
  // The counts of what is stored.
  virtual StoredCounts stored_counts() = 0;

  // The reporting interval set for a sensor's station in seconds, if one is set.
  virtual std::optional<int64_t> interval(const StationKey& key) = 0;
  // Sets it, or with nullopt goes back to learning it from the records.
  virtual void set_interval(const StationKey& key, std::optional<int64_t> seconds) = 0;

  // The alarms kept (of every state), ordered by sensor and kind.
  virtual std::vector<AlarmState> alarms() = 0;
  // Stores an alarm's state and the events of its change, in one transaction.
  virtual void save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) = 0;
  // The alarm events that match (from/to on the event time), oldest first.
  virtual void list_alarm_events(const ListFilter& filter,
                                 const std::function<void(const AlarmEvent&)>& row) = 0;

  // The rows that match, oldest first, each handed to the callback.
  virtual void list_oxygen(const ListFilter& filter,
                           const std::function<void(const OxygenRecord&)>& row) = 0;
  virtual void list_states(const ListFilter& filter,
                           const std::function<void(const StateRecord&)>& row) = 0;
  virtual void list_thresholds(const ListFilter& filter,
                               const std::function<void(const SensorThresholds&)>& row) = 0;

  // Keeps a refused record apart: a new one with count 1, or, when the same request is kept
  // already, its count raised and its latest arrival set (reason and cause stay). Returns
  // the count.
  virtual int64_t add_refused(const RefusedRecord& record) = 0;
  // The refused records that match (from/to on the latest arrival), oldest first.
  virtual void list_refused(const ListFilter& filter,
                            const std::function<void(const RefusedRecord&)>& row) = 0;
  // Takes one refused record out of the list; false when it was not there.
  virtual bool remove_refused(int64_t id) = 0;
  // Stations heard from at or after since, and those of them with records refused for
  // their time (future or past) since then.
  virtual TimeRefusals time_refusals(int64_t since) = 0;
  // Group commit: the writes between begin_group() and commit_group() form one transaction,
  // which commit_group() makes durable (synced to the disk) as a whole, or throws and
  // leaves none of it stored. The station port opens one group per round of its poll loop
  // and answers the round's requests only once the group is committed, so that many
  // stations share one sync. Writes that are transactions of their own (set_thresholds,
  // save_alarm) nest inside an open group. begin_group() throws when the engine cannot
  // store at all (see storage_health).
  virtual void begin_group() = 0;
  virtual void commit_group() = 0;
  // Rolls back an open group, if any: nothing of it is stored. Never throws.
  virtual void abandon_group() noexcept = 0;
  // Empty while the engine can store; otherwise why it cannot, for the log and the page
  // ("database file ... was removed"). Checks the engine's files or connection each call.
  virtual std::string storage_health() = 0;
};

// Whether two records of one station time carry the same reading (a resend, not a clash).
inline bool same_reading(const OxygenRecord& a, const OxygenRecord& b) {
  return a.oxygen == b.oxygen && a.temperature == b.temperature && a.depth == b.depth &&
         a.salinity == b.salinity && a.status == b.status;
}

// Whether the record that storage keeps for record's sensor at record's time carries
// record's reading; true when it keeps none there.
bool same_as_stored(Storage& storage, const OxygenRecord& record);

// The time by which a record is ordered: the earlier of its station time and its arrival.
inline int64_t record_order_time(const OxygenRecord& record) {
  return record.time < record.received_at ? record.time : record.received_at;
}

// Opens a new connection of one database; each thread of the server calls it for its own.
using StorageFactory = std::function<std::unique_ptr<Storage>()>;

}  // namespace data_server
