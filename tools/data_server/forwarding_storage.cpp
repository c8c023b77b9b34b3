/*
 * Passes each storage call straight to the wrapped storage in inner_, with the same arguments, and
 * gives back its result unchanged. No caching, locking or error handling is added, so an exception
 * from the wrapped storage reaches the caller as thrown, except in abandon_group, which is
 * noexcept. The calls go to inner_ and not back through this object, so a call the wrapped storage
 * makes on itself does not reach an override in a subclass.
 */
#include "tools/data_server/forwarding_storage.hpp"

namespace data_server {

int64_t ForwardingStorage::last_oxygen_time(const StationKey& key) {
  return inner_->last_oxygen_time(key);
}
std::optional<int64_t> ForwardingStorage::first_oxygen_time(const StationKey& key) {
  return inner_->first_oxygen_time(key);
}
bool ForwardingStorage::add_oxygen(const OxygenRecord& record) {
  return inner_->add_oxygen(record);
}
bool ForwardingStorage::add_state(const StateRecord& record) {
  return inner_->add_state(record);
}
std::optional<Thresholds> ForwardingStorage::thresholds(const StationKey& key) {
  return inner_->thresholds(key);
}
void ForwardingStorage::set_thresholds(const StationKey& key, const Thresholds& thresholds,
                                       int64_t now, const ChangeOrigin& origin) {
  inner_->set_thresholds(key, thresholds, now, origin);
}
void ForwardingStorage::list_threshold_changes(
    const ListFilter& filter, const std::function<void(const ThresholdChange&)>& row) {
  // The caller's callback goes to the wrapped storage as it is and no rows are gathered here, so a
  // subclass that wants to hold or change rows has to wrap the callback before passing it on.
  inner_->list_threshold_changes(filter, row);
}
std::vector<StationKey> ForwardingStorage::sensors() {
  return inner_->sensors();
}
std::vector<OxygenRecord> ForwardingStorage::recent_oxygen(const StationKey& key, int count) {
  return inner_->recent_oxygen(key, count);
}
std::optional<int64_t> ForwardingStorage::clock_offset(const StationKey& key, int64_t since) {
  return inner_->clock_offset(key, since);
}
std::optional<StateRecord> ForwardingStorage::latest_state(const StationKey& key) {
  return inner_->latest_state(key);
}
std::optional<StateRecord> ForwardingStorage::state_before(const StationKey& key, int64_t time) {
  return inner_->state_before(key, time);
}
void ForwardingStorage::overview(int64_t clock_since, const std::optional<StationKey>& station_of,
                                 const std::function<void(const SensorOverview&)>& row) {
  inner_->overview(clock_since, station_of, row);
}
StoredCounts ForwardingStorage::stored_counts() {
  return inner_->stored_counts();
}
std::optional<int64_t> ForwardingStorage::interval(const StationKey& key) {
  return inner_->interval(key);
}
void ForwardingStorage::set_interval(const StationKey& key, std::optional<int64_t> seconds) {
  // An empty seconds is passed on as empty; no default is put in its place.
  inner_->set_interval(key, seconds);
}
std::vector<AlarmState> ForwardingStorage::alarms() {
  return inner_->alarms();
}
void ForwardingStorage::save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) {
  inner_->save_alarm(alarm, events);
}
void ForwardingStorage::list_alarm_events(const ListFilter& filter,
                                          const std::function<void(const AlarmEvent&)>& row) {
  inner_->list_alarm_events(filter, row);
}
void ForwardingStorage::list_oxygen(const ListFilter& filter,
                                    const std::function<void(const OxygenRecord&)>& row) {
  inner_->list_oxygen(filter, row);
}
void ForwardingStorage::list_states(const ListFilter& filter,
                                    const std::function<void(const StateRecord&)>& row) {
  inner_->list_states(filter, row);
}
void ForwardingStorage::list_thresholds(const ListFilter& filter,
                                        const std::function<void(const SensorThresholds&)>& row) {
  inner_->list_thresholds(filter, row);
}
int64_t ForwardingStorage::add_refused(const RefusedRecord& record) {
  return inner_->add_refused(record);
}
void ForwardingStorage::list_refused(const ListFilter& filter,
                                     const std::function<void(const RefusedRecord&)>& row) {
  inner_->list_refused(filter, row);
}
bool ForwardingStorage::remove_refused(int64_t id) {
  return inner_->remove_refused(id);
}
TimeRefusals ForwardingStorage::time_refusals(int64_t since) {
  return inner_->time_refusals(since);
}
void ForwardingStorage::begin_group() {
  // This object keeps no note of an open group, so the order of begin, commit and abandon is the
  // caller's to keep.
  inner_->begin_group();
}
// When a subclass overrides this to fail without calling the inner commit_group, the wrapped
// storage has seen the begin but no commit.
void ForwardingStorage::commit_group() {
  inner_->commit_group();
}
// Being noexcept, this ends the program through std::terminate if an exception escapes the wrapped
// call.
void ForwardingStorage::abandon_group() noexcept {
  inner_->abandon_group();
}
std::string ForwardingStorage::storage_health() {
  return inner_->storage_health();
}

}  // namespace data_server
