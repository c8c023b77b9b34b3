// The SQLite engine of the data server's storage: one database file in WAL mode, so that
// the listing and threshold commands of another process, and the web port of the same
// server, read while the station port writes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tools/data_server/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace data_server {

// The schema this build writes; a database of a newer one is refused.
constexpr int kSqliteSchemaVersion = 3;

class SqliteStorage : public Storage {
 public:
  // Opens (creating it when missing) the database at path and brings its schema to
  // kSqliteSchemaVersion. Throws StorageError.
  explicit SqliteStorage(const std::string& path);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

  int64_t last_oxygen_time(const StationKey& key) override;
  bool add_oxygen(const OxygenRecord& record) override;
  bool add_state(const StateRecord& record) override;
  std::optional<Thresholds> thresholds(const StationKey& key) override;
  using Storage::set_thresholds;
  void set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now,
                      const ChangeOrigin& origin) override;
  void list_threshold_changes(const ListFilter& filter,
                              const std::function<void(const ThresholdChange&)>& row) override;
  std::vector<StationKey> sensors() override;
  std::vector<OxygenRecord> recent_oxygen(const StationKey& key, int count) override;
  std::optional<StateRecord> latest_state(const StationKey& key) override;
  std::optional<StateRecord> state_before(const StationKey& key, int64_t time) override;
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
  std::optional<int64_t> clock_offset(const StationKey& key, int64_t since) override;

  // The schema version stored in the database.
  int schema_version();
  // The database's journal mode ("wal").
  std::string journal_mode();

 private:
  class Statement;
  void execute(const char* sql);
  // Runs body in one write transaction (BEGIN IMMEDIATE ... COMMIT, ROLLBACK on a throw).
  void transaction(const std::function<void()>& body);
  void migrate();
  // The station's row id; with create, a missing station is added, else 0 when missing.
  int64_t station_id(const StationKey& key, bool create);

  sqlite3* db_ = nullptr;
  std::string path_;
  std::map<std::string, sqlite3_stmt*> statements_;  // SQL text -> kept statement
};

}  // namespace data_server
