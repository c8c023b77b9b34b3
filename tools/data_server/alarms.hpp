// The alarms that the data server computes from what the stations send, as the farm's
// alarm systems handle them:
//
//   injection_no_effect  oxygen at or below the open threshold although the state says
//                        "injecting" (or "injection_manual_on"): an empty tank, a stuck valve
//   low_oxygen           oxygen below the sensor's low level (the "low" of its thresholds)
//   low_oxygen_forecast  oxygen forecast (forecast.hpp) to reach the low level within
//                        forecast_window seconds: the early warning of a falling pen
//   reading_failure      the last failures_in_a_row records all failed (status 0)
//   silent               nothing received for more than silent_intervals intervals (the
//                        interval set for the station, else learned from its records)
//
// A condition must hold for its kind's hold-off before the alarm is raised, so that one bad
// reading raises nothing. A raised alarm stays raised until a person acknowledges it, even
// when its condition has gone; it returns to normal once it is both acknowledged and gone.
// A sensor's alarms can be paused for maintenance for a limited time: nothing new is raised
// and the hook stays quiet until the pause ends. Every change is kept as an event (raised,
// acknowledged, cleared, paused, resumed, notified, normal) with who did it.
//
// The hook is a shell command that the server runs when an alarm is raised, with the alarm
// as one JSON object on a line of its standard input, and again every hook_repeat seconds
// while the alarm stays raised and unacknowledged (and not paused): a farm wires its SMS,
// mail or siren to it. The alarms of one evaluation go to one run, a line each, so a hook
// reads its input line by line. At most hook_runs run at once; the runs still to start wait
// in a queue of at most hook_queue lines, and when it is full reminders give way to first
// notices; what is dropped is logged. Anyone on the station port can make sensors and raise
// their alarms, so nothing they do may start shells without bound.
//
// The monitor keeps the alarms in memory and in the storage, and each sensor's latest forecast
// in memory (so that the overview need not read an hour of records per sensor); it evaluates on a
// thread of its own with a storage connection of its own, and takes acknowledgements and pauses
// from the web port's threads. Its clock is injectable; evaluate() can be called directly.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tools/data_server/forecast.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

constexpr const char kAlarmInjectionNoEffect[] = "injection_no_effect";
constexpr const char kAlarmLowOxygen[] = "low_oxygen";
constexpr const char kAlarmLowOxygenForecast[] = "low_oxygen_forecast";
constexpr const char kAlarmReadingFailure[] = "reading_failure";
constexpr const char kAlarmSilent[] = "silent";
// Every kind, in the order they are shown.
const std::vector<std::string>& alarm_kinds();
bool is_alarm_kind(const std::string& kind);
// A line for people: "Injecting but oxygen stays low", ...
const char* alarm_title(const std::string& kind);

struct AlarmOptions {
  std::map<std::string, int64_t> hold_off = {{kAlarmInjectionNoEffect, 900},
                                             {kAlarmLowOxygen, 300},
                                             {kAlarmLowOxygenForecast, 300},
                                             {kAlarmReadingFailure, 0},
                                             {kAlarmSilent, 0}};
  int failures_in_a_row = 3;
  int64_t silent_intervals = 3;
  int64_t forecast_window = 1800;  // low_oxygen_forecast: the low level reached within, s
  // The interval assumed for a station with none set and too few records to learn one:
  // the station's default sampling interval.
  int64_t default_interval = 60;
  int64_t max_pause = 24 * 3600;  // longest maintenance pause, seconds
  std::string hook;               // shell command; empty: none
  int64_t hook_repeat = 3600;     // seconds between runs for one unacknowledged alarm
  int64_t hook_time_limit = 60;   // a hook still running after this is killed
  int hook_runs = 4;              // hook runs at once
  size_t hook_queue = 5000;       // alarm lines waiting for a run to start
  Thresholds default_thresholds;  // served to a sensor with none set
  std::string page_address;       // the web page's address, for the hook's JSON
};

// What the storage says about one sensor, for the conditions.
struct SensorFacts {
  StationKey key;
  std::vector<OxygenRecord> recent;  // newest first
  std::optional<StateRecord> state;
  Thresholds thresholds;
  std::optional<int64_t> interval;  // set for the station
  // What the thresholds compare, and the forecast against the low level; the forecast is
  // read by read_sensor_forecast (the alarm evaluation), not by read_sensor_facts.
  ForecastUnit unit = ForecastUnit::kMgPerLitre;
  std::optional<Forecast> forecast;
};

// How many recent records the conditions look at.
constexpr int kAlarmRecentRecords = 40;

// The station's interval learned from its records' times (newest first): records less
// than 10 seconds apart are retransmissions of one reading (a station's interval is at least
// 15 seconds); the median spacing of the readings. 0 when fewer than two readings.
int64_t learned_interval(const std::vector<OxygenRecord>& recent);
// The interval the silent alarm uses, and whether it was learned.
int64_t effective_interval(const SensorFacts& facts, const AlarmOptions& options, bool* learned);

// Whether kind's condition holds for the facts at now, and a line on what was seen.
bool alarm_condition(const std::string& kind, const SensorFacts& facts, int64_t now,
                     const AlarmOptions& options, std::string* detail);

// Reads the facts of a sensor from storage.
SensorFacts read_sensor_facts(Storage& storage, const StationKey& key,
                              const Thresholds& default_thresholds);
// Reads the last hour of the sensor's records and states before its newest record and sets
// facts->forecast from them at the server's time now.
void read_sensor_forecast(Storage& storage, SensorFacts* facts, int64_t now);

// The latest forecast of each sensor, by location, logger and sensor.
using ForecastMap = std::map<std::tuple<std::string, int32_t, int32_t>, Forecast>;

class AlarmMonitor {
 public:
  using Clock = std::function<int64_t()>;

  // clock empty: the system's calendar clock.
  AlarmMonitor(AlarmOptions options, StorageFactory storage, Clock clock = {});
  ~AlarmMonitor();  // stops the thread, waits for hooks still running up to their limit
  AlarmMonitor(const AlarmMonitor&) = delete;
  AlarmMonitor& operator=(const AlarmMonitor&) = delete;

  // Opens the storage and loads the alarms kept. false with *error when it fails.
  bool open(std::string* error);
  // Evaluates every period_ms on a thread of its own until stop().
  void start(int period_ms);
  void stop();

  // One evaluation of every sensor's alarms at now.
  void evaluate(int64_t now);
  int64_t now() const;

  // The alarms that are raised, pending or paused (copies).
  std::vector<AlarmState> current() const;
  // The forecasts of the last evaluation (never null; empty before the first). The map is
  // not changed afterwards: the next evaluation makes a new one.
  std::shared_ptr<const ForecastMap> forecasts() const;
  // The sensor's forecast of the last evaluation, if it has one.
  std::optional<Forecast> forecast(const StationKey& key) const;
  // Acknowledges a raised alarm; false (and *error) when there is none to acknowledge.
  bool acknowledge(const StationKey& key, const std::string& kind, const ChangeOrigin& origin,
                   std::string* error);
  // Pauses the sensor's alarms of kind (every kind when kind is empty) for seconds, at most
  // max_pause; false with *error when the time is outside 1 to max_pause.
  bool pause(const StationKey& key, const std::string& kind, int64_t seconds,
             const ChangeOrigin& origin, std::string* error);
  // Ends a pause early.
  bool resume(const StationKey& key, const std::string& kind, const ChangeOrigin& origin,
              std::string* error);

  // Waits until every hook run queued so far has started and ended (tests, shutdown).
  void wait_for_hooks();
  // Number of hook runs started so far.
  uint64_t hooks_started() const;
  // Alarm lines dropped because the hook's queue was full: reminders, first notices.
  std::pair<uint64_t, uint64_t> hook_lines_dropped() const;

  const AlarmOptions& options() const {
    return options_;
  }

 private:
  // One alarm's line for the hook.
  struct HookLine {
    std::string json;
    bool reminder;
    std::string what;  // "low_oxygen /etc/pen1 7/0", for the log
  };
  struct Hook {
    pid_t pid;
    int input;          // the write end of its standard input; -1 once all is written
    std::string bytes;  // still to write
    std::chrono::steady_clock::time_point started;  // the limit runs on real time
  };
  AlarmState& state_of(const StationKey& key, const std::string& kind);
  void evaluate_one(const SensorFacts& facts, const std::string& kind, int64_t now,
                    std::vector<HookLine>* notices);
  void save(const AlarmState& alarm, const std::vector<AlarmEvent>& events);
  HookLine hook_line(const AlarmState& alarm, const char* event, int64_t now) const;
  void queue_hook_run(std::vector<HookLine> lines);
  bool start_hook(std::vector<HookLine> lines);
  void run_hooks();
  void loop(int period_ms);
  // What a sensor's forecast was made from; it is made again (an hour of records read) only
  // when this changes or a minute has passed, so that a sensor costs its hour of records
  // about once per reading, not at every evaluation.
  struct ForecastBasis {
    int64_t newest_time = 0;     // the newest station time among the recent readings
    int64_t newest_arrival = 0;  // the latest arrival among them (copies left out)
    std::string state;           // the latest injection state
    double low = 0;
    ForecastUnit unit = ForecastUnit::kMgPerLitre;
    bool operator==(const ForecastBasis&) const = default;
  };
  struct KeptForecast {
    ForecastBasis basis;
    int64_t made_at = 0;
    std::optional<Forecast> forecast;
  };
  void forecast_of(const StationKey& key, SensorFacts* facts, int64_t now);

  AlarmOptions options_;
  StorageFactory storage_factory_;
  Clock clock_;
  std::unique_ptr<Storage> storage_;

  mutable std::mutex mutex_;  // guards everything below and the storage connection
  std::map<std::tuple<std::string, int32_t, int32_t, std::string>, AlarmState> alarms_;
  std::shared_ptr<const ForecastMap> forecasts_ = std::make_shared<ForecastMap>();
  std::map<std::tuple<std::string, int32_t, int32_t>, KeptForecast> forecasts_kept_;

  // The hook runner's thread and what it shares.
  mutable std::mutex hook_mutex_;
  std::condition_variable hook_changed_;
  std::deque<std::vector<HookLine>> hook_queue_;  // runs waiting to start, oldest first
  size_t hook_lines_waiting_ = 0;
  std::vector<Hook> hooks_;  // running
  uint64_t hooks_started_ = 0;
  uint64_t reminders_dropped_ = 0;
  uint64_t notices_dropped_ = 0;
  bool hook_stopping_ = false;
  std::thread hook_thread_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace data_server
