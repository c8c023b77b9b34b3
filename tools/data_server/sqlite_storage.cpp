#include "tools/data_server/sqlite_storage.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace data_server {

namespace {

// Another process (the listing or threshold commands) may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

// A database already at version 1 or later never runs this list again, so a change to a table
// belongs in a later version's list. A new database runs through all the versions in turn, which
// is why columns added later are absent here. The unique indexes do more than speed up lookups:
// the INSERT OR IGNORE statements rely on them to drop a record or state that arrives twice.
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

// Version 2: who changed the thresholds, the stations' intervals, the alarms.
constexpr const char* kSchemaV2[] = {
    "CREATE TABLE IF NOT EXISTS threshold_changes ("
    " id INTEGER PRIMARY KEY,"
    " station_id INTEGER NOT NULL REFERENCES stations(id),"
    " low REAL NOT NULL, high REAL NOT NULL, open REAL NOT NULL, close REAL NOT NULL,"
    " mode TEXT NOT NULL,"
    " changed_at INTEGER NOT NULL,"
    " address TEXT NOT NULL,"
    " user_name TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS threshold_changes_station ON threshold_changes (station_id)",
    "CREATE TABLE IF NOT EXISTS station_intervals ("
    " station_id INTEGER PRIMARY KEY REFERENCES stations(id),"
    " seconds INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alarms ("
    " station_id INTEGER NOT NULL REFERENCES stations(id),"
    " kind TEXT NOT NULL,"
    " active INTEGER NOT NULL, acknowledged INTEGER NOT NULL,"
    " pending_since INTEGER, raised_at INTEGER NOT NULL, cleared_at INTEGER NOT NULL,"
    " paused_until INTEGER, notified_at INTEGER NOT NULL,"
    " detail TEXT NOT NULL,"
    " PRIMARY KEY (station_id, kind))",
    "CREATE TABLE IF NOT EXISTS alarm_events ("
    " id INTEGER PRIMARY KEY,"
    " station_id INTEGER NOT NULL REFERENCES stations(id),"
    " kind TEXT NOT NULL, event TEXT NOT NULL, at INTEGER NOT NULL,"
    " address TEXT NOT NULL, user_name TEXT NOT NULL, detail TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alarm_events_time ON alarm_events (at)",
    // In parentheses: clang takes a split last literal for a missing comma.
    ("CREATE INDEX IF NOT EXISTS injection_states_station_received ON injection_states"
     " (station_id, received_at, id)"),
};

// Version 3: records refused by the station port, kept apart; the indexes for ordering
// records by the earlier of station and arrival time and for the stations' clock offsets.
constexpr const char* kSchemaV3[] = {
    "CREATE TABLE IF NOT EXISTS refused_records ("
    " id INTEGER PRIMARY KEY,"
    " raw BLOB NOT NULL UNIQUE,"
    " reason TEXT NOT NULL, cause TEXT NOT NULL,"
    " location TEXT, logger INTEGER, sensor INTEGER,"
    " record_time INTEGER,"
    " first_at INTEGER NOT NULL, last_at INTEGER NOT NULL,"
    " count INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS refused_records_last ON refused_records (last_at)",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_order ON oxygen_records"
     " (station_id, min(time, received_at))"),
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_received ON oxygen_records"
     " (station_id, received_at)"),
};

// Version 4: what each sensor's levels are read in and its valve's flow of oxygen, with the
// thresholds and in their changes; thresholds kept before are mg/l without a flow rate.
// SQLite has no ADD COLUMN IF NOT EXISTS: each is added where the table lacks it.
struct AddedColumn {
  const char* table;
  const char* column;
  // Everything that follows the column's name in ALTER TABLE: the type with its constraints and
  // default.
  const char* type;
};
// SQLite accepts a NOT NULL column in ADD COLUMN only with a default that is not NULL, which is
// what fills the rows already there. A flow_rate may be NULL, so it needs no default.
constexpr AddedColumn kSchemaV4[] = {
    {"thresholds", "unit", "TEXT NOT NULL DEFAULT 'mgl'"},
    {"thresholds", "flow_rate", "REAL"},
    {"threshold_changes", "unit", "TEXT NOT NULL DEFAULT 'mgl'"},
    {"threshold_changes", "flow_rate", "REAL"},
};
// Also version 4: the order and arrival indexes carry the station time, so that the overview
// finds each sensor's newest record and its station's clock offset from the index alone.
constexpr const char* kSchemaV4Indexes[] = {
    "DROP INDEX IF EXISTS oxygen_records_station_order",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_latest ON oxygen_records"
     " (station_id, min(time, received_at), time)"),
    "DROP INDEX IF EXISTS oxygen_records_station_received",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_arrival ON oxygen_records"
     " (station_id, received_at, time)"),
};

// The filter's conditions on the stations table (alias s) and a time column, each with a
// numbered parameter that Statement::bind_filter fills.
std::string filter_conditions(const ListFilter& filter, const char* time_column) {
  // The constant 1 lets each condition start with AND, whichever comes first. With only a location
  // and a start time set, the text is " WHERE 1 AND s.location = ?1 AND c.changed_at >= ?4" for
  // the column c.changed_at. The numbers 1 to 5 stay fixed, so a query that uses this must number
  // parameters of its own from 6.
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
  // The column name becomes part of the SQL text, so callers must pass a fixed name and never
  // input. Both ends of the range are inclusive, and a row whose time is NULL drops out as soon as
  // either end is set.
  if (filter.from) {
    where += std::string(" AND ") + time_column + " >= ?4";
  }
  if (filter.to) {
    where += std::string(" AND ") + time_column + " <= ?5";
  }
  // Five optional conditions give at most 32 texts for one query and time column, which bounds how
  // many prepared statements the cache keeps for it.
  return where;
}

}  // namespace

// A prepared statement: every value reaches SQLite as a bound parameter, never as SQL text.
// Statements are prepared once per connection and kept; one that is still being stepped
// (a nested use of the same text) gets a copy of its own for the time.
class SqliteStorage::Statement {
 public:
  // Looks the text up in the owner's cache and prepares it only when it is missing or in use. The
  // text itself is the key, so values must be bound: a value written into the SQL would add a new
  // cached statement each time.
  Statement(SqliteStorage* owner, const std::string& sql) : db_(owner->db_) {
    auto found = owner->statements_.find(sql);
    // Busy means stepped but neither finished nor reset. A statement that is only prepared or
    // bound does not count, so two objects with the same text must not be alive together before
    // the first is stepped, or they would share one handle and its bindings.
    if (found != owner->statements_.end() && sqlite3_stmt_busy(found->second) == 0) {
      stmt_ = found->second;
      return;
    }
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw StorageError(std::string("cannot prepare statement: ") + sqlite3_errmsg(db_));
    }
    // A new text is kept for the life of the connection. If the text was already there, the kept
    // statement is busy further up the call stack, so this handle stays out of the map and is
    // finalised with the object.
    if (found == owner->statements_.end()) {
      owner->statements_.emplace(sql, stmt_);
    } else {
      owned_ = true;
    }
  }
  ~Statement() {
    if (owned_) {
      sqlite3_finalize(stmt_);
      return;
    }
    // The reset ends a read that was left halfway, which would otherwise hold its snapshot of the
    // database open and make the kept statement look busy. Clearing the bindings keeps values from
    // leaking into the next use of the same text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // A copy would reset or finalise the same handle a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
  }
  void bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
    // passed, as migrate does. An empty string still has a valid data pointer and is stored as
    // empty text, not as NULL.
    check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind(int index, const std::optional<double>& value) {
    // NaN and infinity are stored as NULL, like a missing value, and read back as no value. In a
    // column that is NOT NULL, such as a threshold's low, the statement then fails instead.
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
  // Tests the same fields as filter_conditions, and the two must stay in step. A condition without
  // its value would compare with NULL and match no row, and a value whose number is above the
  // highest in the text makes SQLite refuse the bind.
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

  void bind_blob(int index, const std::string& value) {
    check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
  }
  void bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index));
  }
  std::string blob(int column) {
    // SQLite returns a null pointer for a blob of length zero as well as for NULL, so both come
    // back as an empty string.
    const void* value = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return value == nullptr
               ? std::string()
               : std::string(static_cast<const char*>(value), static_cast<size_t>(size));
  }

  // true while a row is there, false when done.
  bool step() {
    // After false the caller must stop: a further step would start the statement again from the
    // beginning.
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
    // One step is enough for a statement that returns no rows. An insert that OR IGNORE turned
    // away counts as 0 changed rows, which is how the add methods recognise a duplicate.
    step();
    return sqlite3_changes(db_);
  }

  int64_t integer(int column) {
    // SQLite gives 0 for NULL here, so a column that may be NULL has to be read with
    // optional_integer.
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
    // The text is fetched before its length, since fetching may convert the value and so change
    // the byte count. The explicit length keeps any zero bytes inside the text. NULL and empty
    // text both come back as an empty string, so callers test another column for presence.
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
  bool owned_ = false;  // not kept: finalised at the end
};

SqliteStorage::SqliteStorage(const std::string& path, bool create) : path_(path) {
  // Without create a missing file is an error, not a new empty database. NOMUTEX turns off
  // SQLite's own locking of the connection, so two threads must not use this object at the same
  // time; the statement cache has no lock either.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (result != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is copied first because closing frees it, and closing a null handle does
    // nothing.
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StorageError("cannot open database " + path + ": " + reason);
  }
  try {
    // Set before the first statement, so that switching to WAL and the migration also wait for
    // another process's lock instead of failing at once.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    execute("PRAGMA journal_mode = WAL");
    // A commit returns only once the WAL is synced: what was answered "stored" is on the
    // disk. The station port shares one sync among the records of a poll round.
    execute("PRAGMA synchronous = FULL");
    execute("PRAGMA foreign_keys = ON");
    // Taken before the first write, so that nothing is written unless this file is the one
    // at the path; the -wal file exists once the connection has read in WAL mode.
    struct stat file;
    if (stat(path.c_str(), &file) != 0) {
      throw StorageError("database " + path + ": " + std::strerror(errno));
    }
    database_file_ = {file.st_dev, file.st_ino};
    migrate();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so everything opened so
    // far is released here. Statements go before the connection, because sqlite3_close refuses to
    // close while one of them is not finalised.
    for (auto& [sql, statement] : statements_) {
      sqlite3_finalize(statement);
    }
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

SqliteStorage::~SqliteStorage() {
  for (auto& [sql, statement] : statements_) {
    sqlite3_finalize(statement);
  }
  if (!lost_.empty()) {
    // The last connection to close checkpoints the WAL into the database file and
    // removes the -wal file by its name: with either file replaced that would write into
    // a removed file or remove the new one.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  sqlite3_close(db_);
}

// Returns an empty string while the files at the path are the ones this connection opened,
// otherwise the reason they are not. Checks the database file, then its -wal file, then asks
// SQLite. Once a problem is found it is kept in lost_ and returned from then on without another
// look, and the destructor also goes by it.
std::string SqliteStorage::storage_health() {
  if (!lost_.empty()) {
    return lost_;
  }
  // Compares a file's device and inode with those noted earlier; a different file put at the same
  // name has another pair even if its contents are equal. An inode of 0 in the identity stands for
  // "not noted yet".
  auto changed = [](const std::string& name, FileIdentity* identity) -> std::string {
    struct stat file;
    if (stat(name.c_str(), &file) != 0) {
      // ENOENT for a removed file; any other error also leaves nothing to check it by.
      if (identity->ino == 0 && errno == ENOENT) {
        return "";  // a -wal file not made yet
      }
      return "database file " + name + " was removed (" + std::strerror(errno) + ")";
    }
    // The first sight of the file sets what later calls compare with. From then on its absence is
    // a problem too, where before it was allowed.
    if (identity->ino == 0) {
      *identity = {file.st_dev, file.st_ino};
      return "";
    }
    if (file.st_dev != identity->dev || file.st_ino != identity->ino) {
      return "database file " + name + " was replaced by another file";
    }
    return "";
  };
  std::string problem = changed(path_, &database_file_);
  if (problem.empty()) {
    problem = changed(path_ + "-wal", &wal_file_);
  }
  if (problem.empty()) {
    // SQLite's own view: whether the descriptor it writes through still is the file at
    // the path (a file whose last link went is at no path any more).
    int moved = 0;
    // If the file control is not supported, the result is not SQLITE_OK and the comparison above
    // decides alone.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
        moved != 0) {
      problem = "database file " + path_ + " was moved or removed";
    }
  }
  if (!problem.empty()) {
    lost_ = problem + "; nothing is stored until it is restored or the server restarted";
  }
  return lost_;
}

// Turns a health problem into an exception, for the paths that are about to write.
void SqliteStorage::require_files() {
  std::string problem = storage_health();
  if (!problem.empty()) {
    throw StorageError(problem);
  }
}

// Opens a transaction that later writes join until commit_group or abandon_group. A second call
// while a group is open changes nothing, so groups do not nest.
void SqliteStorage::begin_group() {
  if (in_group_) {
    return;
  }
  require_files();
  // IMMEDIATE takes the write lock now, so waiting for another process happens here and not at the
  // first insert. The flag is set only after this succeeds; a failure leaves no group behind.
  execute("BEGIN IMMEDIATE");
  in_group_ = true;
}

// Makes the whole group durable or none of it. If this throws, the group has been rolled back, and
// no record added since begin_group may be reported as stored, even where its add returned true.
// Without an open group it does nothing.
void SqliteStorage::commit_group() {
  if (!in_group_) {
    return;
  }
  try {
    // Last look before the sync that acknowledges the group.
    require_files();
    execute("COMMIT");
  } catch (...) {
    abandon_group();
    throw;
  }
  in_group_ = false;
}

// Drops everything written since begin_group. It calls SQLite directly and ignores the result,
// because execute could throw and this also runs while another exception is being handled.
void SqliteStorage::abandon_group() noexcept {
  in_group_ = false;
  // Autocommit is 0 only while a transaction is open. SQLite ends the transaction by itself after
  // some errors, and then there is nothing left to roll back.
  if (sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// For SQL without values or results: any rows are discarded. The text is run as it stands, so only
// fixed text or text built from the constants above may be passed.
void SqliteStorage::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    // The message belongs to SQLite and has to be freed, so it is copied before the throw.
    std::string reason = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw StorageError("database " + path_ + ": " + reason);
  }
}

int SqliteStorage::schema_version() {
  // The number is stored in the database file and is 0 in a new one, so a new database starts at
  // the first migration step.
  Statement version(this, "PRAGMA user_version");
  version.step();
  return static_cast<int>(version.integer(0));
}

std::string SqliteStorage::journal_mode() {
  // Asks for the mode in force. SQLite may decline the switch to WAL without an error, and the
  // constructor discards the answer it gets, so this is how a caller can see the result.
  Statement mode(this, "PRAGMA journal_mode");
  mode.step();
  return mode.text(0);
}

int SqliteStorage::synchronous() {
  // SQLite answers with a number; FULL, which the constructor sets, is 2.
  Statement level(this, "PRAGMA synchronous");
  level.step();
  return static_cast<int>(level.integer(0));
}

void SqliteStorage::migrate() {
  // The lock is taken before the version is read. When two processes open the same database
  // together, the second waits and then reads the version the first has written, instead of
  // running the same steps again.
  execute("BEGIN IMMEDIATE");
  try {
    int version = schema_version();
    // A newer schema may hold tables and rules this code does not know, so the database is refused
    // and left unchanged.
    if (version > kSqliteSchemaVersion) {
      throw StorageError("database " + path_ + " has schema version " + std::to_string(version) +
                         ", newer than this server's " + std::to_string(kSqliteSchemaVersion));
    }
    // Each step runs when the version read at the start is below its own number, so a database at
    // version 2 goes through steps 3 and 4. All of them share one transaction and user_version is
    // part of it, so a failure in step 4 undoes step 3 and its number as well.
    if (version < 1) {
      for (const char* sql : kSchemaV1) {
        execute(sql);
      }
      execute("PRAGMA user_version = 1");
    }
    if (version < 2) {
      for (const char* sql : kSchemaV2) {
        execute(sql);
      }
      execute("PRAGMA user_version = 2");
    }
    if (version < 3) {
      for (const char* sql : kSchemaV3) {
        execute(sql);
      }
      execute("PRAGMA user_version = 3");
    }
    if (version < 4) {
      for (const AddedColumn& added : kSchemaV4) {
        Statement has(this, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
        has.bind(1, std::string(added.table));
        has.bind(2, std::string(added.column));
        // Runs only when the table has no such column; adding one that exists would be an error.
        // Names cannot be bound as parameters in ALTER TABLE, so the text is put together from the
        // constants.
        if (!has.step()) {
          execute((std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
                   added.type)
                      .c_str());
        }
      }
      for (const char* sql : kSchemaV4Indexes) {
        execute(sql);
      }
      execute("PRAGMA user_version = 4");
    }
    execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Returns the row id of a sensor, or 0 if it is unknown and create is false. SQLite numbers these
// rows from 1, so 0 is free to mean "none"; callers that only read check for it.
int64_t SqliteStorage::station_id(const StationKey& key, bool create) {
  if (create) {
    // OR IGNORE makes this harmless for a known sensor. The id is then selected and not taken from
    // the last insert, because an ignored insert leaves that value at some earlier row.
    Statement insert(
        this, "INSERT OR IGNORE INTO stations (location, logger, sensor) VALUES (?1, ?2, ?3)");
    insert.bind(1, key.location);
    insert.bind(2, static_cast<int64_t>(key.logger));
    insert.bind(3, static_cast<int64_t>(key.sensor));
    insert.run();
  }
  Statement select(this,
                   "SELECT id FROM stations WHERE location = ?1 AND logger = ?2 AND sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  return select.step() ? select.integer(0) : 0;
}

int64_t SqliteStorage::last_oxygen_time(const StationKey& key) {
  // The inner min takes the smaller of two values in a row, the outer MAX the largest over the
  // rows. A record stamped 9000 that arrived at 1000 counts as 1000, so a station clock running
  // ahead does not push this time into the future.
  Statement select(this,
                   "SELECT MAX(min(r.time, r.received_at)) FROM oxygen_records r"
                   " JOIN stations s ON s.id = r.station_id"
                   " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  if (!select.step()) {
    return 0;
  }
  // MAX over no rows still gives one row, holding NULL, so a sensor that is unknown or has no
  // records yields 0.
  return select.optional_integer(0).value_or(0);
}

std::optional<int64_t> SqliteStorage::first_oxygen_time(const StationKey& key) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  // Goes by the station's own time alone, not by the earlier of the two times as last_oxygen_time
  // does. With no records MIN is NULL and the result is empty.
  Statement select(this, "SELECT MIN(time) FROM oxygen_records WHERE station_id = ?1");
  select.bind(1, station);
  if (!select.step()) {
    return std::nullopt;
  }
  return select.optional_integer(0);
}

bool SqliteStorage::add_oxygen(const OxygenRecord& record) {
  // Inside a group the files are checked once when it begins and once before it commits, so the
  // check is not repeated for each record.
  if (!in_group_) {
    require_files();
  }
  int64_t station = station_id(record.key, true);
  Statement insert(
      this,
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
  // False means that the sensor already has a record with this time. The first one stays as it
  // was, even if the new one carries other readings.
  return insert.run() == 1;
}

bool SqliteStorage::add_state(const StateRecord& record) {
  if (!in_group_) {
    require_files();
  }
  int64_t station = station_id(record.key, true);
  Statement insert(this,
                   "INSERT OR IGNORE INTO injection_states (station_id, state, record_time,"
                   " received_at) VALUES (?1, ?2, ?3, ?4)");
  insert.bind(1, station);
  insert.bind(2, record.state);
  insert.bind(3, record.record_time);
  insert.bind(4, record.received_at);
  // False means a state with the same record time is already stored for the sensor. A unique index
  // treats NULLs as different from each other, so states without a record time are never taken for
  // duplicates.
  return insert.run() == 1;
}

std::optional<Thresholds> SqliteStorage::thresholds(const StationKey& key) {
  Statement select(this,
                   "SELECT t.low, t.high, t.open, t.close, t.mode, t.unit, t.flow_rate"
                   " FROM thresholds t JOIN stations s ON s.id = t.station_id"
                   " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  if (!select.step()) {
    return std::nullopt;
  }
  // The values fill the struct by position, so the order of the selected columns has to follow the
  // order of its fields.
  return Thresholds{select.real(0), select.real(1), select.real(2),         select.real(3),
                    select.text(4), select.text(5), select.optional_real(6)};
}

// Runs body so that all its writes take effect or none. Outside a group it opens a transaction of
// its own; body must then not call another method that uses transaction, because SQLite does not
// allow a BEGIN within a BEGIN.
void SqliteStorage::transaction(const std::function<void()>& body) {
  if (in_group_) {
    // A savepoint lets a failed change be undone without losing what the group has stored so far.
    // The change becomes durable only when the group commits.
    execute("SAVEPOINT change");
    try {
      body();
      execute("RELEASE change");
    } catch (...) {
      // ROLLBACK TO undoes the writes but leaves the savepoint in place, so it has to be released
      // as well.
      sqlite3_exec(db_, "ROLLBACK TO change; RELEASE change", nullptr, nullptr, nullptr);
      throw;
    }
    return;
  }
  require_files();
  execute("BEGIN IMMEDIATE");
  try {
    body();
    execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void SqliteStorage::set_thresholds(const StationKey& key, const Thresholds& thresholds, int64_t now,
                                   const ChangeOrigin& origin) {
  // The current thresholds and the entry in their history are written together, so one cannot
  // exist without the other. An entry is added on every call, even when the values have not
  // changed.
  transaction([&] {
    int64_t station = station_id(key, true);
    Statement upsert(this,
                     "INSERT INTO thresholds (station_id, low, high, open, close, mode, updated_at,"
                     " unit, flow_rate) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                     " ON CONFLICT (station_id) DO UPDATE SET"
                     " low = excluded.low, high = excluded.high, open = excluded.open,"
                     " close = excluded.close, mode = excluded.mode,"
                     " updated_at = excluded.updated_at, unit = excluded.unit,"
                     " flow_rate = excluded.flow_rate");
    upsert.bind(1, station);
    // Wrapped on purpose: a plain double would pick the int64_t overload of bind, which drops the
    // fraction, so that 4.7 would be stored as 4.
    upsert.bind(2, std::optional<double>(thresholds.low));
    upsert.bind(3, std::optional<double>(thresholds.high));
    upsert.bind(4, std::optional<double>(thresholds.open));
    upsert.bind(5, std::optional<double>(thresholds.close));
    upsert.bind(6, thresholds.mode);
    upsert.bind(7, now);
    upsert.bind(8, thresholds.unit);
    upsert.bind(9, thresholds.flow_rate);
    upsert.run();
    Statement change(this,
                     "INSERT INTO threshold_changes (station_id, low, high, open, close, mode,"
                     " changed_at, address, user_name, unit, flow_rate)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    change.bind(1, station);
    change.bind(2, std::optional<double>(thresholds.low));
    change.bind(3, std::optional<double>(thresholds.high));
    change.bind(4, std::optional<double>(thresholds.open));
    change.bind(5, std::optional<double>(thresholds.close));
    change.bind(6, thresholds.mode);
    change.bind(7, now);
    change.bind(8, origin.address);
    change.bind(9, origin.user);
    change.bind(10, thresholds.unit);
    change.bind(11, thresholds.flow_rate);
    change.run();
  });
}

void SqliteStorage::list_threshold_changes(const ListFilter& filter,
                                           const std::function<void(const ThresholdChange&)>& row) {
  Statement select(this,
                   "SELECT s.location, s.logger, s.sensor, c.low, c.high, c.open, c.close, c.mode,"
                   " c.changed_at, c.address, c.user_name, c.unit, c.flow_rate"
                   " FROM threshold_changes c"
                   " JOIN stations s ON s.id = c.station_id" +
                       filter_conditions(filter, "c.changed_at") + " ORDER BY c.changed_at, c.id");
  select.bind_filter(filter);
  // The callback runs while this query is still open. If it lists with the same text, the inner
  // call gets a statement of its own, and if it throws, the destructor resets this one.
  while (select.step()) {
    ThresholdChange change;
    change.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                  static_cast<int32_t>(select.integer(2))};
    // Unit and flow rate were added at the end of the column list, so they are read from 11 and
    // 12, after the time and origin in 8 to 10.
    change.thresholds = {select.real(3), select.real(4),  select.real(5),          select.real(6),
                         select.text(7), select.text(11), select.optional_real(12)};
    change.at = select.integer(8);
    change.origin = {select.text(9), select.text(10)};
    row(change);
  }
}

std::vector<StationKey> SqliteStorage::sensors() {
  // Lists every row in stations, which includes sensors that only ever had a threshold, an
  // interval, an alarm or a state set, without any oxygen record.
  Statement select(
      this, "SELECT location, logger, sensor FROM stations ORDER BY location, logger, sensor");
  std::vector<StationKey> keys;
  while (select.step()) {
    keys.push_back({select.text(0), static_cast<int32_t>(select.integer(1)),
                    static_cast<int32_t>(select.integer(2))});
  }
  return keys;
}

std::vector<OxygenRecord> SqliteStorage::recent_oxygen(const StationKey& key, int count) {
  std::vector<OxygenRecord> records;
  int64_t station = station_id(key, false);
  if (station == 0) {
    return records;
  }
  // Newest first by the earlier of station and arrival time, with the station time deciding ties.
  // A record stamped 9000 that arrived at 1000 therefore sorts behind one stamped 1100 that
  // arrived at 1105. The expression has to match the one in the index, or SQLite would sort all
  // the sensor's records. A limit of 0 gives none, and a negative one means no limit.
  Statement select(this,
                   "SELECT time, oxygen, temperature, depth, salinity, status, received_at"
                   " FROM oxygen_records WHERE station_id = ?1"
                   " ORDER BY min(time, received_at) DESC, time DESC LIMIT ?2");
  select.bind(1, station);
  select.bind(2, static_cast<int64_t>(count));
  while (select.step()) {
    OxygenRecord record;
    record.key = key;
    record.time = select.integer(0);
    record.oxygen = select.optional_real(1);
    record.temperature = select.optional_real(2);
    record.depth = select.optional_real(3);
    record.salinity = select.optional_real(4);
    record.status = static_cast<int32_t>(select.integer(5));
    record.received_at = select.integer(6);
    records.push_back(record);
  }
  return records;
}

std::optional<StateRecord> SqliteStorage::latest_state(const StationKey& key) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  // Newest by arrival, not by record time, which may be NULL. Of two states that arrived at the
  // same time, the one stored later wins.
  Statement select(this,
                   "SELECT state, record_time, received_at FROM injection_states"
                   " WHERE station_id = ?1 ORDER BY received_at DESC, id DESC LIMIT 1");
  select.bind(1, station);
  if (!select.step()) {
    return std::nullopt;
  }
  StateRecord record;
  record.key = key;
  record.state = select.text(0);
  record.record_time = select.optional_integer(1);
  record.received_at = select.integer(2);
  return record;
}

// Calls row once per sensor with its latest record and state, thresholds, interval and clock
// offset, all from one query. With station_of given, only the sensors at that location and logger
// are listed; its sensor number is ignored. The clock offset is set just for the lowest-numbered
// sensor of each location and logger, and only if it has records that arrived since clock_since.
void SqliteStorage::overview(int64_t clock_since, const std::optional<StationKey>& station_of,
                             const std::function<void(const SensorOverview&)>& row) {
  // Each correlated subquery is one walk of an index per sensor: the newest record by the
  // order index, the latest state by its arrival index.
  Statement select(
      this,
      "SELECT s.location, s.logger, s.sensor,"
      " r.time, r.oxygen, r.temperature, r.depth, r.salinity, r.status, r.received_at,"
      " i.state, i.record_time, i.received_at,"
      " t.low, t.high, t.open, t.close, t.mode, t.unit, t.flow_rate, v.seconds,"
      " CASE WHEN s.sensor = (SELECT MIN(f.sensor) FROM stations f"
      "  WHERE f.location = s.location AND f.logger = s.logger)"
      " THEN (SELECT MIN(c.received_at - c.time) FROM oxygen_records c"
      "  WHERE c.station_id = s.id AND c.received_at >= ?1) END"
      " FROM stations s"
      " LEFT JOIN oxygen_records r ON r.id = (SELECT o.id FROM oxygen_records o"
      "  WHERE o.station_id = s.id ORDER BY min(o.time, o.received_at) DESC, o.time DESC"
      "  LIMIT 1)"
      " LEFT JOIN injection_states i ON i.id = (SELECT j.id FROM injection_states j"
      "  WHERE j.station_id = s.id ORDER BY j.received_at DESC, j.id DESC LIMIT 1)"
      " LEFT JOIN thresholds t ON t.station_id = s.id"
      " LEFT JOIN station_intervals v ON v.station_id = s.id" +
          std::string(station_of ? " WHERE s.location = ?2 AND s.logger = ?3" : "") +
          " ORDER BY s.location, s.logger, s.sensor");
  select.bind(1, clock_since);
  // Parameters 2 and 3 exist in the text only in this case, and binding them without it would
  // fail.
  if (station_of) {
    select.bind(2, station_of->location);
    select.bind(3, static_cast<int64_t>(station_of->logger));
  }
  while (select.step()) {
    SensorOverview sensor;
    sensor.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                  static_cast<int32_t>(select.integer(2))};
    // This tests for NULL, not for zero: the left join leaves the columns NULL when the sensor has
    // no record. Each group of columns is tested by one that its table declares NOT NULL, so NULL
    // there can only mean a missing row.
    if (select.optional_integer(3)) {
      OxygenRecord& r = sensor.latest.emplace();
      r.key = sensor.key;
      r.time = select.integer(3);
      r.oxygen = select.optional_real(4);
      r.temperature = select.optional_real(5);
      r.depth = select.optional_real(6);
      r.salinity = select.optional_real(7);
      r.status = static_cast<int32_t>(select.integer(8));
      r.received_at = select.integer(9);
    }
    // Tested by the arrival time, since the record time may be NULL in a state that does exist.
    if (select.optional_integer(12)) {
      sensor.state =
          StateRecord{sensor.key, select.text(10), select.optional_integer(11), select.integer(12)};
    }
    if (select.optional_real(13)) {
      sensor.thresholds =
          Thresholds{select.real(13), select.real(14), select.real(15),         select.real(16),
                     select.text(17), select.text(18), select.optional_real(19)};
    }
    sensor.interval = select.optional_integer(20);
    sensor.clock_offset = select.optional_integer(21);
    // Comes last because it is worked out from the sensor as filled in above.
    sensor.last_received = last_arrival(sensor);
    row(sensor);
  }
}

std::optional<StateRecord> SqliteStorage::state_before(const StationKey& key, int64_t time) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  // Goes by record time and excludes the given time itself: with states at 100 and 200, asking for
  // 200 returns the one at 100. States without a record time never satisfy the comparison and are
  // passed over.
  Statement select(this,
                   "SELECT state, record_time, received_at FROM injection_states"
                   " WHERE station_id = ?1 AND record_time < ?2 ORDER BY record_time DESC LIMIT 1");
  select.bind(1, station);
  select.bind(2, time);
  if (!select.step()) {
    return std::nullopt;
  }
  StateRecord record;
  record.key = key;
  record.state = select.text(0);
  record.record_time = select.optional_integer(1);
  record.received_at = select.integer(2);
  return record;
}

StoredCounts SqliteStorage::stored_counts() {
  // Refused records are counted twice over: as distinct contents and as arrivals. Two rows with
  // counts 3 and 1 give 2 records and 4 arrivals. SUM over an empty table is NULL, which COALESCE
  // turns into 0.
  Statement select(this,
                   "SELECT (SELECT COUNT(*) FROM oxygen_records), (SELECT COUNT(*) FROM"
                   " refused_records), (SELECT COALESCE(SUM(count), 0) FROM refused_records)");
  StoredCounts counts;
  if (select.step()) {
    counts.oxygen_records = select.integer(0);
    counts.refused_records = select.integer(1);
    counts.refused_arrivals = select.integer(2);
  }
  return counts;
}

std::optional<int64_t> SqliteStorage::interval(const StationKey& key) {
  Statement select(
      this,
      "SELECT i.seconds FROM station_intervals i JOIN stations s ON s.id = i.station_id"
      " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3");
  select.bind(1, key.location);
  select.bind(2, static_cast<int64_t>(key.logger));
  select.bind(3, static_cast<int64_t>(key.sensor));
  if (!select.step()) {
    return std::nullopt;
  }
  return select.integer(0);
}

void SqliteStorage::set_interval(const StationKey& key, std::optional<int64_t> seconds) {
  transaction([&] {
    int64_t station = station_id(key, true);
    // No value means the sensor has no interval of its own, which is stored as the absence of a
    // row, so that interval returns empty. The return leaves only the lambda, and the transaction
    // still commits.
    if (!seconds) {
      Statement remove(this, "DELETE FROM station_intervals WHERE station_id = ?1");
      remove.bind(1, station);
      remove.run();
      return;
    }
    Statement upsert(this,
                     "INSERT INTO station_intervals (station_id, seconds) VALUES (?1, ?2)"
                     " ON CONFLICT (station_id) DO UPDATE SET seconds = excluded.seconds");
    upsert.bind(1, station);
    upsert.bind(2, *seconds);
    upsert.run();
  });
}

std::vector<AlarmState> SqliteStorage::alarms() {
  // Gives the one stored row for each sensor and kind of alarm, active or not; the history is in
  // alarm_events.
  Statement select(this,
                   "SELECT s.location, s.logger, s.sensor, a.kind, a.active, a.acknowledged,"
                   " a.pending_since, a.raised_at, a.cleared_at, a.paused_until, a.notified_at,"
                   " a.detail FROM alarms a JOIN stations s ON s.id = a.station_id"
                   " ORDER BY s.location, s.logger, s.sensor, a.kind");
  std::vector<AlarmState> alarms;
  while (select.step()) {
    AlarmState alarm;
    alarm.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                 static_cast<int32_t>(select.integer(2))};
    alarm.kind = select.text(3);
    alarm.active = select.integer(4) != 0;
    alarm.acknowledged = select.integer(5) != 0;
    alarm.pending_since = select.optional_integer(6);
    alarm.raised_at = select.integer(7);
    alarm.cleared_at = select.integer(8);
    alarm.paused_until = select.optional_integer(9);
    alarm.notified_at = select.integer(10);
    alarm.detail = select.text(11);
    alarms.push_back(alarm);
  }
  return alarms;
}

// Stores the alarm's new state, replacing the earlier one of the same sensor and kind, together
// with the events that led to it. If one event cannot be written, the state keeps its old value
// too.
void SqliteStorage::save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) {
  transaction([&] {
    int64_t station = station_id(alarm.key, true);
    Statement upsert(
        this,
        "INSERT INTO alarms (station_id, kind, active, acknowledged, pending_since,"
        " raised_at, cleared_at, paused_until, notified_at, detail)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
        " ON CONFLICT (station_id, kind) DO UPDATE SET active = excluded.active,"
        " acknowledged = excluded.acknowledged, pending_since = excluded.pending_since,"
        " raised_at = excluded.raised_at, cleared_at = excluded.cleared_at,"
        " paused_until = excluded.paused_until, notified_at = excluded.notified_at,"
        " detail = excluded.detail");
    upsert.bind(1, station);
    upsert.bind(2, alarm.kind);
    upsert.bind(3, static_cast<int64_t>(alarm.active));
    upsert.bind(4, static_cast<int64_t>(alarm.acknowledged));
    upsert.bind(5, alarm.pending_since);
    upsert.bind(6, alarm.raised_at);
    upsert.bind(7, alarm.cleared_at);
    upsert.bind(8, alarm.paused_until);
    upsert.bind(9, alarm.notified_at);
    upsert.bind(10, alarm.detail);
    upsert.run();
    for (const AlarmEvent& event : events) {
      // Made anew for each event, but prepared only once: the destructor hands the statement back
      // to the cache at the end of each turn.
      Statement insert(this,
                       "INSERT INTO alarm_events (station_id, kind, event, at, address, user_name,"
                       " detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      // Each event carries its own key, which is looked up separately and not assumed to be the
      // alarm's. The lookup uses other statement texts, so it does not disturb this one.
      insert.bind(1, station_id(event.key, true));
      insert.bind(2, event.kind);
      insert.bind(3, event.event);
      insert.bind(4, event.at);
      insert.bind(5, event.origin.address);
      insert.bind(6, event.origin.user);
      insert.bind(7, event.detail);
      insert.run();
    }
  });
}

void SqliteStorage::list_alarm_events(const ListFilter& filter,
                                      const std::function<void(const AlarmEvent&)>& row) {
  // Events come in order of time across all sensors, and those with the same time in the order
  // they were stored.
  Statement select(
      this,
      "SELECT s.location, s.logger, s.sensor, e.kind, e.event, e.at, e.address,"
      " e.user_name, e.detail FROM alarm_events e JOIN stations s ON s.id = e.station_id" +
          filter_conditions(filter, "e.at") + " ORDER BY e.at, e.id");
  select.bind_filter(filter);
  while (select.step()) {
    AlarmEvent event;
    event.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                 static_cast<int32_t>(select.integer(2))};
    event.kind = select.text(3);
    event.event = select.text(4);
    event.at = select.integer(5);
    event.origin = {select.text(6), select.text(7)};
    event.detail = select.text(8);
    row(event);
  }
}

void SqliteStorage::list_oxygen(const ListFilter& filter,
                                const std::function<void(const OxygenRecord&)>& row) {
  // The range applies to the station's time, so a record that arrived late is found under the time
  // it was measured and not under its arrival.
  Statement select(this,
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
  // The filter picks which time the range applies to, while the order is by arrival in both cases.
  // With the record time chosen, a range leaves out states that have none.
  Statement select(this,
                   "SELECT s.location, s.logger, s.sensor, i.state, i.record_time, i.received_at"
                   " FROM injection_states i JOIN stations s ON s.id = i.station_id" +
                       filter_conditions(filter, filter.states_by_record_time ? "i.record_time"
                                                                              : "i.received_at") +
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
  // Lists only the thresholds now in force; the range selects them by when they were last set.
  // Earlier values come from list_threshold_changes.
  Statement select(this,
                   "SELECT s.location, s.logger, s.sensor, t.low, t.high, t.open, t.close, t.mode,"
                   " t.updated_at, t.unit, t.flow_rate"
                   " FROM thresholds t JOIN stations s ON s.id = t.station_id" +
                       filter_conditions(filter, "t.updated_at") +
                       " ORDER BY s.location, s.logger, s.sensor");
  select.bind_filter(filter);
  while (select.step()) {
    SensorThresholds entry;
    entry.key = {select.text(0), static_cast<int32_t>(select.integer(1)),
                 static_cast<int32_t>(select.integer(2))};
    entry.thresholds = {select.real(3), select.real(4), select.real(5),          select.real(6),
                        select.text(7), select.text(9), select.optional_real(10)};
    entry.updated_at = select.integer(8);
    row(entry);
  }
}

std::optional<int64_t> SqliteStorage::clock_offset(const StationKey& key, int64_t since) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  // The difference is the clock error plus the delay on the way, and the delay only adds to it, so
  // the smallest is the closest. With a station clock 60 ahead, a record arriving after 2 gives
  // -58 and one held back for 600 gives 540; the result is -58. The result is empty when nothing
  // arrived since the given time.
  Statement select(this,
                   "SELECT MIN(received_at - time) FROM oxygen_records"
                   " WHERE station_id = ?1 AND received_at >= ?2");
  select.bind(1, station);
  select.bind(2, since);
  if (!select.step()) {
    return std::nullopt;
  }
  return select.optional_integer(0);
}

// Stores a refused record once per distinct content and returns how often that content has
// arrived, 1 for the first time.
int64_t SqliteStorage::add_refused(const RefusedRecord& record) {
  // The raw bytes decide what is the same record. The same bytes at 100 and again at 200 leave one
  // row with first_at 100, last_at 200 and count 2; the reason, cause and key stay those of the
  // first arrival. Parameter 8 fills both times, so the record's own last_at and count are not
  // used.
  Statement upsert(this,
                   "INSERT INTO refused_records (raw, reason, cause, location, logger, sensor,"
                   " record_time, first_at, last_at, count)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8, 1) ON CONFLICT (raw) DO UPDATE"
                   " SET count = count + 1, last_at = excluded.last_at RETURNING count");
  upsert.bind_blob(1, record.raw);
  upsert.bind(2, record.reason);
  upsert.bind(3, record.cause);
  if (record.key) {
    upsert.bind(4, record.key->location);
    upsert.bind(5, static_cast<int64_t>(record.key->logger));
    upsert.bind(6, static_cast<int64_t>(record.key->sensor));
  } else {
    upsert.bind_null(4);
    upsert.bind_null(5);
    upsert.bind_null(6);
  }
  upsert.bind(7, record.record_time);
  upsert.bind(8, record.first_at);
  if (!upsert.step()) {
    throw StorageError("refused record not kept");
  }
  int64_t count = upsert.integer(0);
  // Steps on to the end, because outside a group SQLite commits only when the statement finishes.
  // An error in that commit is thrown by step here, while the reset in the destructor would ignore
  // it.
  while (upsert.step()) {
  }
  return count;
}

void SqliteStorage::list_refused(const ListFilter& filter,
                                 const std::function<void(const RefusedRecord&)>& row) {
  // The key columns are the table's own: the alias s lets the common conditions apply.
  Statement select(this,
                   "SELECT s.id, s.raw, s.reason, s.cause, s.location, s.logger, s.sensor,"
                   " s.record_time, s.first_at, s.last_at, s.count FROM refused_records s" +
                       filter_conditions(filter, "s.last_at") + " ORDER BY s.first_at, s.id");
  select.bind_filter(filter);
  while (select.step()) {
    RefusedRecord record;
    record.id = select.integer(0);
    record.raw = select.blob(1);
    record.reason = select.text(2);
    record.cause = select.text(3);
    // The three key columns are written together or all left NULL, so the logger alone shows
    // whether there is a key. A filter on location, logger or sensor leaves out the records
    // without one.
    if (select.optional_integer(5)) {
      record.key = StationKey{select.text(4), static_cast<int32_t>(select.integer(5)),
                              static_cast<int32_t>(select.integer(6))};
    }
    record.record_time = select.optional_integer(7);
    record.first_at = select.integer(8);
    record.last_at = select.integer(9);
    record.count = select.integer(10);
    row(record);
  }
}

bool SqliteStorage::remove_refused(int64_t id) {
  Statement remove(this, "DELETE FROM refused_records WHERE id = ?1");
  remove.bind(1, id);
  // False means there was no record with this id, for instance because it had been removed before.
  return remove.run() == 1;
}

// Counts the stations heard since a given time and how many of them had records refused for their
// time. UNION and DISTINCT count a station once, however many sensors it has, and a refused
// station also counts as heard. If loggers 1 and 2 had records stored and 2 and 3 had some
// refused, the result is 3 heard and 2 refused. With none refused both numbers are 0, so 0 heard
// does not mean silence.
TimeRefusals SqliteStorage::time_refusals(int64_t since) {
  // A station is its location and logger; each sensor has its own data file and shuttle.
  // The stations heard, a walk over every station, are counted only when some were refused.
  Statement select(
      this,
      "WITH refused AS (SELECT DISTINCT location, logger FROM refused_records"
      "  WHERE last_at >= ?1 AND cause IN ('future', 'past') AND location IS NOT NULL),"
      " heard AS (SELECT s.location, s.logger FROM stations s WHERE EXISTS"
      "  (SELECT 1 FROM oxygen_records r WHERE r.station_id = s.id AND r.received_at >= ?1)"
      "  UNION SELECT location, logger FROM refused)"
      " SELECT CASE WHEN EXISTS (SELECT 1 FROM refused) THEN (SELECT COUNT(*) FROM heard)"
      " ELSE 0 END, (SELECT COUNT(*) FROM refused)");
  select.bind(1, since);
  TimeRefusals result;
  if (select.step()) {
    result.stations_heard = select.integer(0);
    result.stations_refused = select.integer(1);
  }
  return result;
}

}  // namespace data_server
