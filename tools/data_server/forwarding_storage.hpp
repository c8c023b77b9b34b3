// For the data server's tests: a storage that hands every call to another one, so that a
// test's storage overrides only the calls it changes (a commit that fails, a listing held
// open) and passes the rest through to a real engine.
#pragma once

#include <memory>

#include "tools/data_server/storage.hpp"

namespace data_server {

// Owns the wrapped storage and implements Storage by delegation. A subclass's override can still
// get the real behaviour through inner() or by calling the ForwardingStorage version of the same
// method. A virtual function added to Storage with a body of its own would compile without a
// forwarder here and run that body instead of the wrapped storage's, so it needs an override in
// this class too.
class ForwardingStorage : public Storage {
 public:
  // Takes over ownership of inner, which must not be null: the forwarders dereference it without a
  // check.
  explicit ForwardingStorage(std::unique_ptr<Storage> inner) : inner_(std::move(inner)) {}

  int64_t last_oxygen_time(const StationKey& key) override;
  std::optional<int64_t> first_oxygen_time(const StationKey& key) override;
  bool add_oxygen(const OxygenRecord& record) override;
  bool add_state(const StateRecord& record) override;
  std::optional<Thresholds> thresholds(const StationKey& key) override;
  using Storage::set_thresholds;
  // Declaring this override hides the other set_thresholds overloads of Storage; the using line
  // above keeps them callable on a ForwardingStorage.
  void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now,
                      const ChangeOrigin& origin) override;
  void list_threshold_changes(const ListFilter& filter,
                              const std::function<void(const ThresholdChange&)>& row) override;
  std::vector<StationKey> sensors() override;
  std::vector<OxygenRecord> recent_oxygen(const StationKey& key, int count) override;
  std::optional<int64_t> clock_offset(const StationKey& key, int64_t since) override;
  std::optional<StateRecord> latest_state(const StationKey& key) override;
  std::optional<StateRecord> state_before(const StationKey& key, int64_t time) override;
  void overview(int64_t clock_since, const std::optional<StationKey>& station_of,
                const std::function<void(const SensorOverview&)>& row) override;
  StoredCounts stored_counts() override;
  std::optional<int64_t> interval(const StationKey& key) override;
  void set_interval(const StationKey& key, std::optional<int64_t> seconds) override;
  std::vector<AlarmState> alarms() override;
  void save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) override;
  void list_alarm_events(const ListFilter& filter,
                         const std::function<void(const AlarmEvent&)>& row) override;
  void list_oxygen(const ListFilter& filter,
                   const std::function<void(const OxygenRecord&)>& row) override;
  void list_states(const ListFilter& filter,
                   const std::function<void(const StateRecord&)>& row) override;
  void list_thresholds(const ListFilter& filter,
                       const std::function<void(const SensorThresholds&)>& row) override;
  int64_t add_refused(const RefusedRecord& record) override;
  void list_refused(const ListFilter& filter,
                    const std::function<void(const RefusedRecord&)>& row) override;
  bool remove_refused(int64_t id) override;
  TimeRefusals time_refusals(int64_t since) override;
  void begin_group() override;
  void commit_group() override;
  void abandon_group() noexcept override;
  std::string storage_health() override;

 protected:
  // The storage every call goes to.
  Storage& inner() {
    // Ownership stays here, so the reference is good only while this object lives.
    return *inner_;
  }

 private:
  // Private, so a subclass can use the storage through inner() but cannot replace or release it.
  std::unique_ptr<Storage> inner_;
};

}  // namespace data_server
