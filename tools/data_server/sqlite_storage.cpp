#include "tools/data_server/sqlite_storage.hpp"

#include <sqlite3.h>

#include <cmath>
#include <utility>
#include <vector>

namespace data_server {

namespace {

// Another process (the listing or threshold commands) may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchemaV1[] = {
    "CREATE TABLE IF NOT EXISTS stations ("
    " id INTEGER PRIMARY KEY,"
    " location TEXT NOT NULL,"
    " logger INTEGER NOT NULL,"
    " sensor INTEGER NOT NULL,"
    " UNIQUE (location, logger, sensor))",
    "CREATE TABLE IF NOT EXISTS oxygen_records ("
    " id INTEGER PRIMARY KEY,"
    " station_id INTEGER NOT NULL REFERENCES stations(id),"
    " time INTEGER NOT NULL,"
    " oxygen REAL, temperature REAL, depth REAL, salinity REAL,"
    " status INTEGER NOT NULL,"
    " received_at INTEGER NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS oxygen_records_station_time"
    " ON oxygen_records (station_id, time)",
    "CREATE TABLE IF NOT EXISTS injection_states ("
    " id INTEGER PRIMARY KEY,"
    " station_id INTEGER NOT NULL REFERENCES stations(id),"
    " state TEXT NOT NULL,"
    " record_time INTEGER,"
    " received_at INTEGER NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS injection_states_station_record"
    " ON injection_states (station_id, record_time)",
    "CREATE INDEX IF NOT EXISTS injection_states_station_time"
    " ON injection_states (station_id, received_at)",
    "CREATE TABLE IF NOT EXISTS thresholds ("
    " station_id INTEGER PRIMARY KEY REFERENCES stations(id),"
    " low REAL NOT NULL, high REAL NOT NULL, open REAL NOT NULL, close REAL NOT NULL,"
    " mode TEXT NOT NULL,"
    " updated_at INTEGER NOT NULL)",
};

// The filter's conditions on the stations table (alias s) and a time column, each with a
// numbered parameter that Statement::bind_filter fills.
std::string filter_conditions(const ListFilter& filter, const char* time_column) {
  std::string where = " WHERE 1";
  if (filter.location) {
    where += " AND s.location = ?1";
  }
  if (filter.logger) {
    where += " AND s.logger = ?2";
  }
  if (filter.sensor) {
    where += " AND s.sensor = ?3";
  }
  if (filter.from) {
    where += std::string(" AND ") + time_column + " >= ?4";
  }
  if (filter.to) {
    where += std::string(" AND ") + time_column + " <= ?5";
  }
  return where;
}

}  // namespace

// A prepared statement: every value reaches SQLite as a bound parameter, never as SQL text.
class SqliteStorage::Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw StorageError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() {
    sqlite3_finalize(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
  }
  void bind(int index, const std::string& value) {
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind(int index, const std::optional<double>& value) {
    if (value && std::isfinite(*value)) {
      check(sqlite3_bind_double(stmt_, index, *value));
    } else {
      check(sqlite3_bind_null(stmt_, index));
    }
  }
  void bind(int index, const std::optional<int64_t>& value) {
    if (value) {
      bind(index, *value);
    } else {
      check(sqlite3_bind_null(stmt_, index));
    }
  }
  void bind_filter(const ListFilter& filter) {
    if (filter.location) {
      bind(1, *filter.location);
    }
    if (filter.logger) {
      bind(2, static_cast<int64_t>(*filter.logger));
    }
    if (filter.sensor) {
      bind(3, static_cast<int64_t>(*filter.sensor));
    }
    if (filter.from) {
      bind(4, *filter.from);
    }
    if (filter.to) {
      bind(5, *filter.to);
    }
  }

  // true while a row is there, false when done.
  bool step() {
    int result = sqlite3_step(stmt_);
    if (result == SQLITE_ROW) {
      return true;
    }
    if (result == SQLITE_DONE) {
      return false;
    }
    throw StorageError(std::string("database step failed: ") + sqlite3_errmsg(db_));
  }
  // Runs a statement that changes rows; the number of rows changed.
  int run() {
    step();
    return sqlite3_changes(db_);
  }

  int64_t integer(int column) {
    return sqlite3_column_int64(stmt_, column);
  }
  std::optional<int64_t> optional_integer(int column) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    return integer(column);
  }
  std::optional<double> optional_real(int column) {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) {
      return std::nullopt;
    }
    return sqlite3_column_double(stmt_, column);
  }
  double real(int column) {
    return sqlite3_column_double(stmt_, column);
  }
  std::string text(int column) {
    const unsigned char* value = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return value == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(value), static_cast<size_t>(size));
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK) {
      throw StorageError(std::string("cannot bind value: ") + sqlite3_errmsg(db_));
    }
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

SqliteStorage::SqliteStorage(const std::string& path) : path_(path) {
  int result =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (result != SQLITE_OK) {
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("cannot open database " + path + ": " + reason);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    execute("PRAGMA journal_mode = WAL");
    // WAL with NORMAL loses at most the last transactions on power loss, never the file.
    execute("PRAGMA synchronous = NORMAL");
    execute("PRAGMA foreign_keys = ON");
    migrate();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  sqlite3_close(db_);
}

void SqliteStorage::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string reason = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw StorageError("database " + path_ + ": " + reason);
  }
}

int SqliteStorage::schema_version() {
  Statement version(db_, "PRAGMA user_version");
  version.step();
  return static_cast<int>(version.integer(0));
}

std::string SqliteStorage::journal_mode() {
  Statement mode(db_, "PRAGMA journal_mode");
  mode.step();
  return mode.text(0);
}

void SqliteStorage::migrate() {
  execute("BEGIN IMMEDIATE");
  try {
    int version = schema_version();
    if (version > kSqliteSchemaVersion) {
      throw StorageError("database " + path_ + " has schema version " + std::to_string(version) +
                         ", newer than this server's " + std::to_string(kSqliteSchemaVersion));
    }
    if (version < 1) {
      for (const char* sql : kSchemaV1) {
        execute(sql);
      }
      execute("PRAGMA user_version = 1");
    }
    execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int64_t SqliteStorage::station_id(const StationKey& key, bool create) {
  if (create) {
    Statement insert(
        db_, "INSERT OR IGNORE INTO stations (location, logger, sensor) VALUES (?1, ?2, ?3)");
    insert.bind(1, key.location);
    insert.bind(2, static_cast<int64_t>(key.logger));
    insert.bind(3, static_cast<int64_t>(key.sensor));
    insert.run();
  }
  Statement select(db_,
                   "SELECT id FROM stations WHERE location = ?1 AND logger = ?2 AND sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  return select.step() ? select.integer(0) : 0;
}

int64_t SqliteStorage::last_oxygen_time(const StationKey& key) {
  Statement select(db_,
                   "SELECT MAX(r.time) FROM oxygen_records r JOIN stations s ON s.id = r.station_id"
                   " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  if (!select.step()) {
    return 0;
  }
  return select.optional_integer(0).value_or(0);
}

bool SqliteStorage::add_oxygen(const OxygenRecord& record) {
  int64_t station = station_id(record.key, true);
  Statement insert(
      db_,
      "INSERT OR IGNORE INTO oxygen_records (station_id, time, oxygen, temperature,"
      " depth, salinity, status, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  insert.bind(1, station);
  insert.bind(2, record.time);
  insert.bind(3, record.oxygen);
  insert.bind(4, record.temperature);
  insert.bind(5, record.depth);
  insert.bind(6, record.salinity);
  insert.bind(7, static_cast<int64_t>(record.status));
  insert.bind(8, record.received_at);
  return insert.run() == 1;
}

bool SqliteStorage::add_state(const StateRecord& record) {
  int64_t station = station_id(record.key, true);
  Statement insert(db_,
                   "INSERT OR IGNORE INTO injection_states (station_id, state, record_time,"
                   " received_at) VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, station);
  insert.bind(2, record.state);
  insert.bind(3, record.record_time);
  insert.bind(4, record.received_at);
  return insert.run() == 1;
}

std::optional<Thresholds> SqliteStorage::thresholds(const StationKey& key) {
  Statement select(db_,
                   "SELECT t.low, t.high, t.open, t.close, t.mode FROM thresholds t"
                   " JOIN stations s ON s.id = t.station_id"
                   " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  if (!select.step()) {
    return std::nullopt;
  }
  return Thresholds{select.real(0), select.real(1), select.real(2), select.real(3), select.text(4)};
}

void SqliteStorage::set_thresholds(const StationKey& key, const Thresholds& thresholds,
                                   int64_t now) {
  execute("BEGIN IMMEDIATE");
  try {
    int64_t station = station_id(key, true);
    Statement upsert(db_,
                     "INSERT INTO thresholds (station_id, low, high, open, close, mode, updated_at)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (station_id) DO UPDATE SET"
                     " low = excluded.low, high = excluded.high, open = excluded.open,"
                     " close = excluded.close, mode = excluded.mode,"
                     " updated_at = excluded.updated_at");
    upsert.bind(1, station);
    upsert.bind(2, std::optional<double>(thresholds.low));
    upsert.bind(3, std::optional<double>(thresholds.high));
    upsert.bind(4, std::optional<double>(thresholds.open));
    upsert.bind(5, std::optional<double>(thresholds.close));
    upsert.bind(6, thresholds.mode);
    upsert.bind(7, now);
    upsert.run();
    execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteStorage::list_oxygen(const ListFilter& filter,
                                const std::function<void(const OxygenRecord&)>& row) {
  Statement select(db_,
                   "SELECT s.location, s.logger, s.sensor, r.time, r.oxygen, r.temperature,"
                   " r.depth, r.salinity, r.status, r.received_at FROM oxygen_records r"
                   " JOIN stations s ON s.id = r.station_id" +
                       filter_conditions(filter, "r.time") +
                       " ORDER BY s.location, s.logger, s.sensor, r.time");
  select.bind_filter(filter);
  while (select.step()) {
    OxygenRecord record;
    record.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                  static_cast<int32_t>(select.integer(2))};
    record.time = select.integer(3);
    record.oxygen = select.optional_real(4);
    record.temperature = select.optional_real(5);
    record.depth = select.optional_real(6);
    record.salinity = select.optional_real(7);
    record.status = static_cast<int32_t>(select.integer(8));
    record.received_at = select.integer(9);
    row(record);
  }
}

void SqliteStorage::list_states(const ListFilter& filter,
                                const std::function<void(const StateRecord&)>& row) {
  Statement select(db_,
                   "SELECT s.location, s.logger, s.sensor, i.state, i.record_time, i.received_at"
                   " FROM injection_states i JOIN stations s ON s.id = i.station_id" +
                       filter_conditions(filter, "i.received_at") +
                       " ORDER BY s.location, s.logger, s.sensor, i.received_at, i.id");
  select.bind_filter(filter);
  while (select.step()) {
    StateRecord record;
    record.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                  static_cast<int32_t>(select.integer(2))};
    record.state = select.text(3);
    record.record_time = select.optional_integer(4);
    record.received_at = select.integer(5);
    row(record);
  }
}

void SqliteStorage::list_thresholds(const ListFilter& filter,
                                    const std::function<void(const SensorThresholds&)>& row) {
  Statement select(db_,
                   "SELECT s.location, s.logger, s.sensor, t.low, t.high, t.open, t.close, t.mode,"
                   " t.updated_at FROM thresholds t JOIN stations s ON s.id = t.station_id" +
                       filter_conditions(filter, "t.updated_at") +
                       " ORDER BY s.location, s.logger, s.sensor");
  select.bind_filter(filter);
  while (select.step()) {
    SensorThresholds entry;
    entry.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                 static_cast<int32_t>(select.integer(2))};
    entry.thresholds = {select.real(3), select.real(4), select.real(5), select.real(6),
                        select.text(7)};
    entry.updated_at = select.integer(8);
    row(entry);
  }
}

}  // namespace data_server
