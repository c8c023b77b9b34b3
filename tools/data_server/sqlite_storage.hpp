// The SQLite engine of the data server's storage: one database file in WAL mode, so that
// the listing and threshold commands of another process, and the web port of the same
// server, read while the station port writes. Commits are synced (synchronous = FULL): a
// commit that returned is on the disk, so "stored" survives a power cut.
//
// The engine watches its files: a database file or -wal file that was removed or replaced
// under it (a clean-up script, a restore done while it runs) makes it stop writing, since
// whatever it wrote would go to a file nobody will ever open again.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>

#include "tools/data_server/storage.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace data_server {

// The schema this build writes; a database of a newer one is refused.
constexpr int kSqliteSchemaVersion = 4;

class SqliteStorage : public Storage {
 public:
  // Opens the database at path (creating it when missing, if create) and brings its schema
  // to kSqliteSchemaVersion. Throws StorageError.
  explicit SqliteStorage(const std::string& path, bool create = true);
  ~SqliteStorage() override;
  SqliteStorage(const SqliteStorage&) = delete;
  SqliteStorage& operator=(const SqliteStorage&) = delete;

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

  void begin_group() override;
  void commit_group() override;
  void abandon_group() noexcept override;
  // Empty, or which of the two files was removed or replaced since the open. Once it has
  // said so it keeps saying so: this connection's files are gone for good.
  std::string storage_health() override;

  // The schema version stored in the database.
  int schema_version();
  // The database's journal mode ("wal").
  std::string journal_mode();
  // The connection's synchronous level (2: FULL, every commit synced).
  int synchronous();

 private:
  class Statement;
  void execute(const char* sql);
  // Runs body in one write transaction (BEGIN IMMEDIATE ... COMMIT, ROLLBACK on a throw);
  // inside an open group, as a savepoint of the group's transaction.
  void transaction(const std::function<void()>& body);
  // Throws StorageError when storage_health() names a problem.
  void require_files();
  void migrate();
  // The station's row id; with create, a missing station is added, else 0 when missing.
  int64_t station_id(const StationKey& key, bool create);

  // A file's identity as stat gives it; ino 0: not taken yet.
  struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
  };

  sqlite3* db_ = nullptr;
  std::string path_;
  FileIdentity database_file_;  // the database file as opened
  FileIdentity wal_file_;       // its -wal file, once it exists
  std::string lost_;            // why the files can no longer be used; empty while they can
  bool in_group_ = false;
  std::map<std::string, sqlite3_stmt*> statements_;  // SQL text -> kept statement
};

}  // namespace data_server
