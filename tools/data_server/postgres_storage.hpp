// The PostgreSQL engine of the data server's storage, for a fleet: many sites' servers, or
// one server with many stations, on one database server. Every statement is a named
// prepared statement of the connection, its values bound as parameters; nothing that a
// station or a browser sends ever becomes SQL text.
//
// A location is kept as bytes (BYTEA): a station may send any byte but the control
// characters, and the database's text type would refuse what is not UTF-8.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/data_server/storage.hpp"

struct pg_conn;

namespace data_server {

// The schema this build writes; a database of a newer one is refused.
constexpr int kPostgresSchemaVersion = 4;

class PostgresStorage : public Storage {
 public:
  // Connects with a libpq connection string ("postgresql://user@host:port/db" or
  // "host=... dbname=...") and brings the schema to kPostgresSchemaVersion. Throws
  // StorageError.
  explicit PostgresStorage(const std::string& connection);
  ~PostgresStorage() override;
  PostgresStorage(const PostgresStorage&) = delete;
  PostgresStorage& operator=(const PostgresStorage&) = delete;

  int64_t last_oxygen_time(const StationKey& key) override;
  std::optional<int64_t> first_oxygen_time(const StationKey& key) override;
  bool add_oxygen(const OxygenRecord& record) override;
  bool add_state(const StateRecord& record) override;
  std::optional<Thresholds> thresholds(const StationKey& key) override;
  using Storage::set_thresholds;
  void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now,
                      const ChangeOrigin& origin) override;
  void list_threshold_changes(const ListFilter& filter,
                              const std::function<void(const ThresholdChange&)>& row) override;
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
  std::optional<int64_t> clock_offset(const StationKey& key, int64_t since) override;
  std::vector<StationKey> sensors() override;
  std::vector<OxygenRecord> recent_oxygen(const StationKey& key, int count) override;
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

  void begin_group() override;
  // Answers once the server has committed (and, by its synchronous_commit, flushed) it.
  void commit_group() override;
  void abandon_group() noexcept override;
  // Empty, or that the connection to the database server was lost.
  std::string storage_health() override;

  // The schema version stored in the database.
  int schema_version();

  class Result;
  // A parameter: text, bytes (a location) or absent (SQL NULL).
  struct Param {
    enum class Kind { kNull, kText, kBytes } kind = Kind::kNull;
    std::string value;
  };

 private:
  Result run(const std::string& sql, const std::vector<Param>& params);
  void execute(const char* sql);
  void transaction(const std::function<void()>& body);
  void migrate();
  int64_t station_id(const StationKey& key, bool create);

  pg_conn* conn_ = nullptr;
  bool in_group_ = false;
  std::map<std::string, std::string> prepared_;  // SQL text -> statement name
};

}  // namespace data_server
