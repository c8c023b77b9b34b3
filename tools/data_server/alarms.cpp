/*
 * Turns stored readings and station states into alarms and passes notices of them to a shell
 * command, the hook. The loop thread gathers the facts of a sensor from storage, tests the alarm
 * conditions on them and moves the kept alarm states on, saving changes together with their
 * events. Operator calls to acknowledge, pause and resume change the same states, so both sides
 * work under mutex_. Notices of one evaluation go as one run into a bounded queue with its own
 * hook_mutex_, and a second thread starts, feeds and reaps the hook processes. open() has to
 * succeed before evaluations do anything, and the destructor stops the loop before it waits for
 * the hooks.
 */
#include "tools/data_server/alarms.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>

#include "tools/data_server/json.hpp"
#include "tools/data_server/request.hpp"

// POSIX leaves this declaration to the program. start_hook hands it to posix_spawn, so that a hook
// inherits the server's environment.
extern char** environ;

namespace data_server {

namespace {

// A forecast made from the same records is made again after this, so that one whose
// readings have grown stale goes.
constexpr int64_t kForecastRemake = 60;

std::tuple<std::string, int32_t, int32_t, std::string> alarm_id(const StationKey& key,
                                                                const std::string& kind) {
  return {key.location, key.logger, key.sensor, kind};
}

// Whole minutes are cut, not rounded: 119 gives "119 s", 120 gives "2 min" and 179 still gives "2
// min".
std::string minutes_text(int64_t seconds) {
  if (seconds < 120) {
    return std::to_string(seconds) + " s";
  }
  return std::to_string(seconds / 60) + " min";
}

// The end is exclusive: a pause until 1000 holds at 999 and is over at 1000, the same second at
// which evaluate_one resumes the alarm.
bool is_paused(const AlarmState& alarm, int64_t now) {
  return alarm.paused_until && now < *alarm.paused_until;
}

}  // namespace

// Built once, at the first call. The order here is the order in which evaluate tests the kinds for
// a sensor, and so the order of their notices in a hook run.
const std::vector<std::string>& alarm_kinds() {
  static const std::vector<std::string> kinds = {kAlarmInjectionNoEffect, kAlarmLowOxygen,
                                                 kAlarmLowOxygenForecast, kAlarmReadingFailure,
                                                 kAlarmSilent};
  return kinds;
}

bool is_alarm_kind(const std::string& kind) {
  const auto& kinds = alarm_kinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

const char* alarm_title(const std::string& kind) {
  if (kind == kAlarmInjectionNoEffect) {
    return "Injecting but oxygen stays low";
  }
  if (kind == kAlarmLowOxygen) {
    return "Oxygen below the low level";
  }
  if (kind == kAlarmLowOxygenForecast) {
    return "Oxygen forecast to fall below the low level";
  }
  if (kind == kAlarmReadingFailure) {
    return "Sensor readings fail";
  }
  if (kind == kAlarmSilent) {
    return "Station silent";
  }
  return "Alarm";
}

// The median spacing between readings, in seconds, or 0 when there are too few to tell. Supposing
// a copy gap of 30, the times 1205, 1200, 605 and 600 are two readings with a copy each: the
// starts are 1200 and 600, and the result is 600.
int64_t learned_interval(const std::vector<OxygenRecord>& recent) {
  // The time each reading was first sent: the oldest record of each run of records less
  // than kReadingCopyGap apart. recent comes by the earlier of station and arrival time,
  // which a station clock put right reorders: the spacing is taken on station times alone.
  std::vector<int64_t> times;
  for (const OxygenRecord& record : recent) {
    times.push_back(record.time);
  }
  std::sort(times.begin(), times.end(), std::greater<int64_t>());
  std::vector<int64_t> starts;
  for (size_t i = 0; i < times.size(); ++i) {
    // Times run from newest to oldest, so the start of a reading is the entry whose next older
    // neighbour is far away. The last entry has no neighbour and counts as a start; the first test
    // also keeps times[i + 1] in range.
    bool first_of_reading = i + 1 == times.size() || times[i] - times[i + 1] >= kReadingCopyGap;
    if (first_of_reading) {
      starts.push_back(times[i]);
    }
  }
  std::vector<int64_t> gaps;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    gaps.push_back(starts[i] - starts[i + 1]);
  }
  // Fewer than two distinct readings give no spacing; effective_interval takes the 0 as "not
  // learned".
  if (gaps.empty()) {
    return 0;
  }
  std::sort(gaps.begin(), gaps.end());
  // The median shrugs off a single missed reading: 600, 600, 1200 gives 600. With an even count
  // the larger of the middle two is taken, so 600 and 1200 give 1200, which makes the silence
  // alarm slower rather than hasty.
  return gaps[gaps.size() / 2];
}

// A stored positive interval wins, then the one learned from the records, then the configured
// default. *learned is true just in the second case, so that the alarm's detail can say so.
int64_t effective_interval(const SensorFacts& facts, const AlarmOptions& options, bool* learned) {
  *learned = false;
  if (facts.interval && *facts.interval > 0) {
    return *facts.interval;
  }
  int64_t interval = learned_interval(facts.recent);
  if (interval > 0) {
    *learned = true;
    return interval;
  }
  return options.default_interval;
}

// Tells whether the condition of one kind holds at now, without regard to hold-off, pause or
// earlier state, which evaluate_one adds. *detail is written only when the result is true. A
// sensor without records meets no condition, silence included, and an unknown kind gives false.
bool alarm_condition(const std::string& kind, const SensorFacts& facts, int64_t now,
                     const AlarmOptions& options, std::string* detail) {
  if (facts.recent.empty()) {
    return false;
  }
  const OxygenRecord& latest = facts.recent.front();
  bool good = latest.status == 1 && latest.oxygen.has_value();
  if (kind == kAlarmInjectionNoEffect) {
    bool injecting = facts.state && (facts.state->state == "injecting" ||
                                     facts.state->state == "injection_manual_on");
    // The open threshold itself counts here, while the low level below is strict: with open 5.0 a
    // reading of 5.0 holds, with low 5.0 it does not. A latest record that is not good ends both
    // conditions.
    if (!good || !injecting || *latest.oxygen > facts.thresholds.open) {
      return false;
    }
    *detail = "oxygen " + decimal_text(*latest.oxygen) + " mg/l, at or below open " +
              decimal_text(facts.thresholds.open) + ", while " + facts.state->state;
    return true;
  }
  if (kind == kAlarmLowOxygen) {
    if (!good || !(*latest.oxygen < facts.thresholds.low)) {
      return false;
    }
    *detail = "oxygen " + decimal_text(*latest.oxygen) + " mg/l, below the low level " +
              decimal_text(facts.thresholds.low);
    return true;
  }
  if (kind == kAlarmLowOxygenForecast) {
    // No forecast and a forecast without a time for the low level both arrive as an empty value
    // and mean no alarm.
    std::optional<int64_t> in =
        facts.forecast ? forecast_reaches_low_in(*facts.forecast, now) : std::nullopt;
    if (!in || *in > options.forecast_window) {
      return false;
    }
    *detail = "oxygen forecast: " + forecast_text(*facts.forecast, now) + " (fit of " +
              std::to_string(facts.forecast->readings) + " readings over " +
              minutes_text(facts.forecast->span) + ")";
    return true;
  }
  if (kind == kAlarmReadingFailure) {
    // A configured 0 or less would make the loop below pass without looking at a record; at least
    // one failure is required. With fewer records than needed the condition does not hold.
    int needed = std::max(1, options.failures_in_a_row);
    if (static_cast<int>(facts.recent.size()) < needed) {
      return false;
    }
    for (int i = 0; i < needed; ++i) {
      if (facts.recent[static_cast<size_t>(i)].status != 0) {
        return false;
      }
    }
    *detail = "the last " + std::to_string(needed) + " readings failed";
    return true;
  }
  if (kind == kAlarmSilent) {
    int64_t last = 0;
    for (const OxygenRecord& record : facts.recent) {
      // Silence is measured on arrival times, which are searched in full because the front record
      // need not be the one that arrived last.
      last = std::max(last, record.received_at);
    }
    bool learned = false;
    int64_t interval = effective_interval(facts, options, &learned);
    int64_t silence = now - last;
    // With 3 silent intervals of 600 s, a silence of exactly 1800 s is still accepted and 1801 s
    // raises the condition.
    if (silence <= options.silent_intervals * interval) {
      return false;
    }
    *detail = "nothing received for " + minutes_text(silence) + " (interval " +
              std::to_string(interval) + " s" + (learned ? ", learned" : "") + ")";
    return true;
  }
  return false;
}

// Gathers what the conditions need, except the forecast: forecast_of adds that afterwards, from
// the records and thresholds read here. A sensor without thresholds of its own gets the defaults.
SensorFacts read_sensor_facts(Storage& storage, const StationKey& key,
                              const Thresholds& default_thresholds) {
  SensorFacts facts;
  facts.key = key;
  facts.recent = storage.recent_oxygen(key, kAlarmRecentRecords);
  facts.state = storage.latest_state(key);
  facts.thresholds = storage.thresholds(key).value_or(default_thresholds);
  facts.interval = storage.interval(key);
  return facts;
}

// Makes the forecast anew from storage. Needs facts->recent and facts->thresholds filled in;
// without records the forecast stays empty.
void read_sensor_forecast(Storage& storage, SensorFacts* facts, int64_t now) {
  facts->forecast.reset();
  if (facts->recent.empty()) {
    return;
  }
  int64_t newest = 0;
  for (const OxygenRecord& record : facts->recent) {
    // The window ends at the newest station time, not at now, so that a station whose clock is off
    // or that has been quiet still has its last readings in it. The order of recent is not by
    // station time alone, hence the search.
    newest = std::max(newest, record.time);
  }
  ListFilter filter;
  filter.location = facts->key.location;
  filter.logger = facts->key.logger;
  filter.sensor = facts->key.sensor;
  filter.from = newest - kForecastLongestSpan;
  std::vector<OxygenRecord> records;
  storage.list_oxygen(filter, [&](const OxygenRecord& r) { records.push_back(r); });
  // Set after the oxygen query, so it applies to the listing of states only.
  filter.states_by_record_time = true;
  std::vector<StateRecord> states;
  storage.list_states(filter, [&](const StateRecord& r) { states.push_back(r); });
  facts->forecast = forecast_make(records, states, facts->thresholds.low, facts->unit, now);
}

AlarmMonitor::AlarmMonitor(AlarmOptions options, StorageFactory storage, Clock clock)
    : options_(std::move(options)),
      storage_factory_(std::move(storage)),
      clock_(std::move(clock)) {}

// The loop has to end first, since its last evaluation may still queue notices. Those are then run
// to their end, and only after that is the runner told to stop and joined.
AlarmMonitor::~AlarmMonitor() {
  stop();
  wait_for_hooks();
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    hook_stopping_ = true;
  }
  hook_changed_.notify_all();
  if (hook_thread_.joinable()) {
    hook_thread_.join();
  }
}

int64_t AlarmMonitor::now() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

// Loads the saved alarms, so that raised, acknowledged and paused ones carry on after a restart
// instead of being raised and notified anew.
bool AlarmMonitor::open(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    storage_ = storage_factory_();
    for (const AlarmState& alarm : storage_->alarms()) {
      alarms_[alarm_id(alarm.key, alarm.kind)] = alarm;
    }
  } catch (const StorageError& failure) {
    *error = failure.what();
    return false;
  }
  return true;
}

// An earlier loop must have been stopped before: assigning to a std::thread that is still joinable
// terminates the program. Clearing stopping_ lets a monitor be started again after stop().
void AlarmMonitor::start(int period_ms) {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this, period_ms] { loop(period_ms); });
}

void AlarmMonitor::stop() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    // Set under wake_mutex_, so the loop cannot test the flag, miss the notification and then
    // sleep a whole period. The join below waits for an evaluation under way.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

// Evaluates at once and then once per period, the wait being counted from the end of an
// evaluation. stop() cuts the wait short.
void AlarmMonitor::loop(int period_ms) {
  for (;;) {
    try {
      evaluate(now());
    } catch (const StorageError& failure) {
      std::fprintf(stderr, "data-server: alarms: storage failed: %s\n", failure.what());
      // A lost database connection is opened again at the next round.
      std::lock_guard<std::mutex> lock(mutex_);
      // If opening fails too, the old storage_ stays in place and the next round fails and tries
      // again. The alarm states in memory are kept throughout.
      try {
        storage_ = storage_factory_();
      } catch (const StorageError&) {
      }
    }
    std::unique_lock<std::mutex> lock(wake_mutex_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(period_ms), [this] { return stopping_; })) {
      return;
    }
  }
}

// Finds the state of a sensor's alarm or adds a new one with its key and kind filled in. The
// caller holds mutex_ for as long as it uses the reference.
AlarmState& AlarmMonitor::state_of(const StationKey& key, const std::string& kind) {
  auto [entry, added] = alarms_.try_emplace(alarm_id(key, kind));
  if (added) {
    entry->second.key = key;
    entry->second.kind = kind;
  }
  return entry->second;
}

void AlarmMonitor::save(const AlarmState& alarm, const std::vector<AlarmEvent>& events) {
  storage_->save_alarm(alarm, events);
}

// One round over the sensors. mutex_ is taken per sensor and not for the whole round, so that
// acknowledging, pausing and page queries get in between. A storage failure ends the round and is
// passed on, for loop() to reopen the storage.
void AlarmMonitor::evaluate(int64_t now) {
  std::vector<StationKey> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!storage_) {
      return;
    }
    keys = storage_->sensors();
  }
  // The notices of this evaluation, for one run of the hook; a storage failure midway still
  // sends those already saved as notified.
  std::vector<HookLine> notices;
  auto forecasts = std::make_shared<ForecastMap>();
  try {
    for (const StationKey& key : keys) {
      std::lock_guard<std::mutex> lock(mutex_);
      SensorFacts facts = read_sensor_facts(*storage_, key, options_.default_thresholds);
      // Has to come before the conditions, as the forecast alarm reads facts.forecast.
      forecast_of(key, &facts, now);
      if (facts.forecast) {
        forecasts->emplace(std::make_tuple(key.location, key.logger, key.sensor), *facts.forecast);
      }
      for (const std::string& kind : alarm_kinds()) {
        evaluate_one(facts, kind, now, &notices);
      }
    }
  } catch (const StorageError&) {
    queue_hook_run(std::move(notices));
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The map is filled privately and swapped in whole. Readers holding the previous one keep it
    // alive and unchanged, and a round that failed leaves the previous map in place.
    forecasts_ = std::move(forecasts);
  }
  queue_hook_run(std::move(notices));
}

// Called with mutex_ held.
void AlarmMonitor::forecast_of(const StationKey& key, SensorFacts* facts, int64_t now) {
  // The copies of a reading that follow it in its transmit slot change nothing of the fit.
  ForecastBasis basis;
  const std::vector<OxygenRecord>& recent = facts->recent;
  for (size_t i = 0; i < recent.size(); ++i) {
    // A record is a copy when the next older one is the same reading less than the copy gap before
    // it. Skipping it keeps the basis on the first sending, so a late copy does not force a new
    // fit. The oldest record has nothing to compare with and counts as a reading.
    bool copy = i + 1 < recent.size() && recent[i].time - recent[i + 1].time < kReadingCopyGap &&
                same_reading(recent[i], recent[i + 1]);
    if (!copy) {
      basis.newest_time = std::max(basis.newest_time, recent[i].time);
      basis.newest_arrival = std::max(basis.newest_arrival, recent[i].received_at);
    }
  }
  basis.state = facts->state ? facts->state->state : std::string();
  basis.low = facts->thresholds.low;
  basis.unit = facts->unit;
  KeptForecast& kept = forecasts_kept_[std::make_tuple(key.location, key.logger, key.sensor)];
  // made_at 0 marks an entry just added by the lookup above. A forecast made at 1000 serves until
  // 1059 if the basis is unchanged and is made again from 1060 on.
  if (kept.made_at != 0 && kept.basis == basis && now - kept.made_at < kForecastRemake) {
    facts->forecast = kept.forecast;
    return;
  }
  read_sensor_forecast(*storage_, facts, now);
  // An empty forecast is kept as well, so a sensor that yields none is not read in full again at
  // each evaluation.
  kept = {basis, now, facts->forecast};
}

std::shared_ptr<const ForecastMap> AlarmMonitor::forecasts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forecasts_;
}

// forecasts() takes mutex_ itself, so this must not be called with it held. The search then runs
// on the shared map without the lock.
std::optional<Forecast> AlarmMonitor::forecast(const StationKey& key) const {
  std::shared_ptr<const ForecastMap> all = forecasts();
  auto found = all->find(std::make_tuple(key.location, key.logger, key.sensor));
  if (found == all->end()) {
    return std::nullopt;
  }
  return found->second;
}

// Moves one alarm on by one evaluation; called with mutex_ held. raised_at other than 0 means the
// alarm is open, and active that its condition holds now. An open alarm returns to normal only
// when the condition has gone and someone has acknowledged it, in either order: one that clears
// unacknowledged stays open, and acknowledge() closes it.
void AlarmMonitor::evaluate_one(const SensorFacts& facts, const std::string& kind, int64_t now,
                                std::vector<HookLine>* notices) {
  AlarmState& alarm = state_of(facts.key, kind);
  AlarmState before = alarm;
  std::vector<AlarmEvent> events;
  auto event = [&](const char* name, const std::string& detail) {
    events.push_back({facts.key, kind, name, now, {}, detail});
  };

  if (alarm.paused_until && now >= *alarm.paused_until) {
    alarm.paused_until.reset();
    event("resumed", "maintenance pause over");
  }
  bool paused = is_paused(alarm, now);
  std::string detail;
  bool holds = alarm_condition(kind, facts, now, options_, &detail);

  if (holds) {
    // Already open: a condition that comes back makes it active again without a hold-off.
    // raised_at, acknowledged and notified_at stay, so it remains the same alarm, and an earlier
    // acknowledgement or reminder time still counts.
    if (alarm.raised_at != 0) {
      if (!alarm.active) {
        alarm.active = true;
        alarm.cleared_at = 0;
        event("raised", detail);
      }
      alarm.detail = detail;
    } else if (paused) {
      // No new alarm opens during a pause, and the hold-off starts afresh once it is over.
      alarm.pending_since.reset();
    } else {
      if (!alarm.pending_since) {
        alarm.pending_since = now;
      }
      int64_t hold_off = 0;
      if (auto found = options_.hold_off.find(kind); found != options_.hold_off.end()) {
        hold_off = found->second;
      }
      // With a hold-off of 300 and the condition first seen at 1000, the alarm opens at the first
      // evaluation at 1300 or later. A kind without an entry has 0 and opens in the evaluation
      // that first sees it.
      if (now - *alarm.pending_since >= hold_off) {
        alarm.pending_since.reset();
        alarm.raised_at = now;
        alarm.active = true;
        alarm.acknowledged = false;
        alarm.cleared_at = 0;
        // Zero makes the notice part below send the first notice in this same call.
        alarm.notified_at = 0;
        alarm.detail = detail;
        event("raised", detail);
      }
    }
  } else {
    // A single evaluation without the condition restarts the hold-off.
    alarm.pending_since.reset();
    if (alarm.raised_at != 0 && alarm.active) {
      alarm.active = false;
      alarm.cleared_at = now;
      event("cleared", "condition gone");
    }
    // Tested after the clearing above, so an acknowledged alarm goes through "cleared" and
    // "normal" in one evaluation.
    if (alarm.raised_at != 0 && !alarm.active && alarm.acknowledged) {
      alarm.raised_at = 0;
      alarm.acknowledged = false;
      event("normal", "");
    }
  }

  // The condition need not hold any more: an alarm that cleared without being acknowledged keeps
  // sending reminders. A pause holds them back, and one that fell due meanwhile goes out at the
  // first evaluation after it.
  bool unattended = alarm.raised_at != 0 && !alarm.acknowledged && !is_paused(alarm, now);
  if (unattended && !options_.hook.empty() &&
      (alarm.notified_at == 0 || now - alarm.notified_at >= options_.hook_repeat)) {
    const char* what = alarm.notified_at == 0 ? "raised" : "repeat";
    alarm.notified_at = now;
    event("notified", std::string("queued for the hook (") + what + ")");
    notices->push_back(hook_line(alarm, what, now));
  }

  // A new detail alone is saved without an event, as when a silence grows from "12 min" to "13
  // min". Unchanged alarms cost no write.
  bool changed = !events.empty() || before.pending_since != alarm.pending_since ||
                 before.detail != alarm.detail || before.active != alarm.active;
  if (changed) {
    save(alarm, events);
  }
}

std::vector<AlarmState> AlarmMonitor::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t at = now();
  std::vector<AlarmState> shown;
  for (const auto& [id, alarm] : alarms_) {
    // Alarms still in their hold-off and paused ones are listed too, not just the open ones. The
    // result is a copy, usable after the lock is released.
    if (alarm.raised_at != 0 || alarm.pending_since || is_paused(alarm, at)) {
      shown.push_back(alarm);
    }
  }
  return shown;
}

bool AlarmMonitor::acknowledge(const StationKey& key, const std::string& kind,
                               const ChangeOrigin& origin, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = alarms_.find(alarm_id(key, kind));
  if (found == alarms_.end() || found->second.raised_at == 0 || found->second.acknowledged) {
    *error = "no raised alarm to acknowledge";
    return false;
  }
  AlarmState& alarm = found->second;
  int64_t at = now();
  std::vector<AlarmEvent> events = {{key, kind, "acknowledged", at, origin, alarm.detail}};
  alarm.acknowledged = true;
  // The condition is already gone, so nothing else would hold the alarm open and it returns to
  // normal here. An active one stays open until evaluate_one sees the condition end.
  if (!alarm.active) {
    alarm.raised_at = 0;
    alarm.acknowledged = false;
    events.push_back({key, kind, "normal", at, {}, ""});
  }
  save(alarm, events);
  return true;
}

// Pauses one kind, or the whole list of kinds when kind is empty. An alarm already open stays open
// but sends no reminders meanwhile.
bool AlarmMonitor::pause(const StationKey& key, const std::string& kind, int64_t seconds,
                         const ChangeOrigin& origin, std::string* error) {
  if (!kind.empty() && !is_alarm_kind(kind)) {
    *error = "unknown alarm kind";
    return false;
  }
  if (seconds < 1 || seconds > options_.max_pause) {
    *error = "a pause lasts 1 s to " + minutes_text(options_.max_pause);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t at = now();
  for (const std::string& each : alarm_kinds()) {
    if (!kind.empty() && each != kind) {
      continue;
    }
    AlarmState& alarm = state_of(key, each);
    // Replaces a running pause instead of adding to it: 600 s set at 1000 ends at 1600, and 300 s
    // set at 1100 then brings the end forward to 1400.
    alarm.paused_until = at + seconds;
    alarm.pending_since.reset();
    save(alarm, {{key, each, "paused", at, origin, "for " + minutes_text(seconds)}});
  }
  return true;
}

bool AlarmMonitor::resume(const StationKey& key, const std::string& kind,
                          const ChangeOrigin& origin, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t at = now();
  bool any = false;
  for (const std::string& each : alarm_kinds()) {
    if (!kind.empty() && each != kind) {
      continue;
    }
    auto found = alarms_.find(alarm_id(key, each));
    // A pause that has run out but is not yet evaluated does not count as paused; evaluate_one
    // ends it with its own "resumed" event.
    if (found == alarms_.end() || !is_paused(found->second, at)) {
      continue;
    }
    found->second.paused_until.reset();
    save(found->second, {{key, each, "resumed", at, origin, "pause ended early"}});
    any = true;
  }
  if (!any) {
    *error = "nothing paused";
  }
  return any;
}

// One JSON object on a line of its own, so a hook can read its input line by line. The word
// "repeat" given by evaluate_one is what marks a line as a reminder, which the queue drops before
// first notices; both places must agree on it.
AlarmMonitor::HookLine AlarmMonitor::hook_line(const AlarmState& alarm, const char* event,
                                               int64_t now) const {
  JsonWriter json;
  json.begin_object()
      .key("event")
      .value(event)
      .key("kind")
      .value(alarm.kind)
      .key("title")
      .value(alarm_title(alarm.kind))
      .key("location")
      .value(alarm.key.location)
      .key("logger")
      .value(alarm.key.logger)
      .key("sensor")
      .value(alarm.key.sensor)
      .key("detail")
      .value(alarm.detail)
      .key("raised_at")
      .value(alarm.raised_at)
      .key("at")
      .value(now)
      .key("page")
      .value(options_.page_address)
      .end_object();
  return {json.text() + "\n", std::string(event) == "repeat",
          alarm.kind + " " + utf8_clean(alarm.key.location) + " " +
              std::to_string(alarm.key.logger) + "/" + std::to_string(alarm.key.sensor)};
}

// Queues one run for lines. Over the queue's bound, reminders give way first (this run's,
// then those of the runs waiting, newest first); first notices that still find no room are
// dropped from this run. Both are logged.
void AlarmMonitor::queue_hook_run(std::vector<HookLine> lines) {
  if (lines.empty()) {
    return;
  }
  std::vector<std::string> dropped_reminders;
  std::vector<std::string> dropped_notices;
  {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    // The bound counts alarm lines, not runs. With a bound of 100, 98 waiting and 5 new lines, 3
    // have to go.
    auto over = [&] { return hook_lines_waiting_ + lines.size() > options_.hook_queue; };
    auto drop_reminders = [&](std::vector<HookLine>& run, bool waiting) {
      // Walking from the back keeps the positions still to be visited valid after an erase. over()
      // is asked anew each time, so no more is dropped than needed.
      for (size_t i = run.size(); i-- > 0 && over();) {
        if (run[i].reminder) {
          dropped_reminders.push_back(run[i].what);
          run.erase(run.begin() + static_cast<std::ptrdiff_t>(i));
          if (waiting) {
            --hook_lines_waiting_;
          }
        }
      }
    };
    drop_reminders(lines, false);
    for (auto run = hook_queue_.rbegin(); run != hook_queue_.rend() && over(); ++run) {
      drop_reminders(*run, true);
    }
    // A run emptied by the dropping would otherwise start a hook without input.
    std::erase_if(hook_queue_, [](const std::vector<HookLine>& run) { return run.empty(); });
    // Reached only when dropping reminders was not enough. Lines go from the back, so those of the
    // sensors evaluated first survive.
    while (over() && !lines.empty()) {
      dropped_notices.push_back(lines.back().what);
      lines.pop_back();
    }
    reminders_dropped_ += dropped_reminders.size();
    notices_dropped_ += dropped_notices.size();
    if (!lines.empty()) {
      // Counted before the move, which leaves lines without its contents.
      hook_lines_waiting_ += lines.size();
      hook_queue_.push_back(std::move(lines));
    }
    // The runner starts with the first notices. It takes hook_mutex_ before it looks at the queue,
    // so it waits until this block is done.
    if (!hook_thread_.joinable()) {
      hook_thread_ = std::thread([this] { run_hooks(); });
    }
  }
  hook_changed_.notify_all();
  if (dropped_reminders.empty() && dropped_notices.empty()) {
    return;
  }
  auto some = [](const std::vector<std::string>& whats) {
    std::string text;
    for (size_t i = 0; i < whats.size() && i < 5; ++i) {
      text += (i == 0 ? "" : ", ") + whats[i];
    }
    return whats.size() > 5 ? text + ", ..." : text;
  };
  std::fprintf(stderr,
               "data-server: alarm hook: queue full (%zu alarm lines waiting), dropped %zu "
               "reminders%s%s and %zu first notices%s%s\n",
               options_.hook_queue, dropped_reminders.size(), dropped_reminders.empty() ? "" : ": ",
               some(dropped_reminders).c_str(), dropped_notices.size(),
               dropped_notices.empty() ? "" : ": ", some(dropped_notices).c_str());
}

// Starts the hook with lines on its standard input (called with hook_mutex_ held).
bool AlarmMonitor::start_hook(std::vector<HookLine> lines) {
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of this hook and of others started later; a hook holding
  // a copy would never see the end of its input. The dup2 onto standard input yields a descriptor
  // without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    std::perror("data-server: alarm hook: pipe");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  const char* argv[] = {"/bin/sh", "-c", options_.hook.c_str(), nullptr};
  pid_t pid = -1;
  int result = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the hook may hold the read end, or a write after the hook has closed its input would not
  // fail and the runner could not notice.
  close(pipe_fds[0]);
  if (result != 0) {
    std::fprintf(stderr, "data-server: alarm hook: cannot start /bin/sh\n");
    close(pipe_fds[1]);
    return false;
  }
  // Many alarms can be more than the pipe holds: the runner writes as the hook reads, and
  // never waits for a hook that does not.
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  Hook hook{pid, pipe_fds[1], "", std::chrono::steady_clock::now()};
  for (const HookLine& line : lines) {
    hook.bytes += line.json;
  }
  hooks_.push_back(std::move(hook));
  ++hooks_started_;
  return true;
}

// The hook runner: starts queued runs while fewer than hook_runs are running, feeds their
// input, and reaps them (killing those past their time limit).
void AlarmMonitor::run_hooks() {
  // A hook that ignores its input closes the pipe; no SIGPIPE reaches the server.
  signal(SIGPIPE, SIG_IGN);
  std::unique_lock<std::mutex> lock(hook_mutex_);
  for (;;) {
    while (hooks_.size() < static_cast<size_t>(std::max(1, options_.hook_runs)) &&
           !hook_queue_.empty()) {
      std::vector<HookLine> run = std::move(hook_queue_.front());
      hook_queue_.pop_front();
      // Once taken from the queue, lines no longer count against its bound, however long the hook
      // runs.
      hook_lines_waiting_ -= run.size();
      start_hook(std::move(run));
    }
    // Wakes wait_for_hooks, whose condition may have come true by the reaping in the previous
    // round.
    hook_changed_.notify_all();
    if (hooks_.empty()) {
      // With no hook running, the loop above has also emptied the queue, so stopping here leaves
      // no run behind.
      if (hook_stopping_) {
        return;
      }
      hook_changed_.wait(lock, [this] { return hook_stopping_ || !hook_queue_.empty(); });
      continue;
    }
    std::vector<pollfd> inputs;
    for (const Hook& hook : hooks_) {
      if (hook.input >= 0) {
        inputs.push_back({hook.input, POLLOUT, 0});
      }
    }
    // Released while polling, so that an evaluation can queue notices. Only this thread changes
    // hooks_, so the descriptors copied above stay valid. With no input left to write, the poll is
    // a plain 20 ms sleep.
    lock.unlock();
    // Exits are looked for every 20 ms; input is written as soon as there is room.
    poll(inputs.data(), inputs.size(), 20);
    lock.lock();
    for (Hook& hook : hooks_) {
      while (hook.input >= 0 && !hook.bytes.empty()) {
        ssize_t written = write(hook.input, hook.bytes.data(), hook.bytes.size());
        // The pipe is full: the rest stays in bytes for a later round. A partial write is cut from
        // the front and tried again.
        if (written < 0 && errno == EAGAIN) {
          break;
        }
        if (written <= 0) {
          hook.bytes.clear();  // the hook closed its input
          break;
        }
        hook.bytes.erase(0, static_cast<size_t>(written));
      }
      if (hook.input >= 0 && hook.bytes.empty()) {
        // Closing gives the hook its end of input; without it one that reads to the end would hang
        // until its time limit. The -1 keeps the descriptor from being polled or closed again.
        close(hook.input);
        hook.input = -1;
      }
    }
    std::erase_if(hooks_, [&](Hook& hook) {
      int status = 0;
      // Gives 0 while the hook runs, its pid once it has ended, and -1 on an error. An entry stays
      // only in the first case and within its time limit.
      pid_t done = waitpid(hook.pid, &status, WNOHANG);
      bool late = std::chrono::steady_clock::now() - hook.started >
                  std::chrono::seconds(options_.hook_time_limit);
      if (done != hook.pid && done >= 0 && late) {
        std::fprintf(stderr, "data-server: alarm hook %d ran too long, killed\n",
                     static_cast<int>(hook.pid));
        kill(hook.pid, SIGKILL);
        // Waits for the killed process, so that it does not remain as a zombie.
        waitpid(hook.pid, &status, 0);
        done = hook.pid;
      }
      if (done != hook.pid && done >= 0) {
        return false;
      }
      // The hook ended before it had taken its whole input, so the pipe is still open on this
      // side.
      if (hook.input >= 0) {
        close(hook.input);
      }
      return true;
    });
  }
}

void AlarmMonitor::wait_for_hooks() {
  std::unique_lock<std::mutex> lock(hook_mutex_);
  // A run moves from hook_queue_ to hooks_ under a single hold of the lock, so there is no moment
  // at which a run being started is in neither.
  hook_changed_.wait(lock, [this] { return hook_queue_.empty() && hooks_.empty(); });
}

uint64_t AlarmMonitor::hooks_started() const {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  return hooks_started_;
}

// Reminders first, then first notices, both counted since the monitor was made.
std::pair<uint64_t, uint64_t> AlarmMonitor::hook_lines_dropped() const {
  std::lock_guard<std::mutex> lock(hook_mutex_);
  return {reminders_dropped_, notices_dropped_};
}

}  // namespace data_server
