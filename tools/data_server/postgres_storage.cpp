/*
 * Stores stations, their oxygen records, injection states, thresholds, alarms and refused records
 * in PostgreSQL through libpq. Each call turns its values into Param objects, and run() prepares
 * the SQL text once, executes it and hands back a Result from which the methods build their
 * structs. The constructor connects and brings the schema up to date before any other call can be
 * made. One connection, its prepared statements and the in_group_ flag are shared by the methods,
 * and nothing here locks them, so two threads must not use one object at the same time. Failures
 * of statements are thrown as StorageError.
 */
#include "tools/data_server/postgres_storage.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace data_server {

namespace {

// Serialises schema changes of servers that start at the same time on one database.
constexpr int64_t kMigrationLock = 0x6d61726c756e65;  // "marlune"

// migrate() runs these in order, so stations comes first because the later tables reference it.
// The UNIQUE constraints and primary keys are also the conflict targets of the inserts below:
// removing one makes the matching ON CONFLICT clause fail. A database that already has a version
// skips that version's array, so a later change to the schema needs an array of its own; an edit
// here would reach only databases still at version 0.
constexpr const char* kSchemaV1[] = {
    "CREATE TABLE IF NOT EXISTS stations ("
    " id BIGSERIAL PRIMARY KEY,"
    " location BYTEA NOT NULL,"
    " logger INTEGER NOT NULL,"
    " sensor INTEGER NOT NULL,"
    " UNIQUE (location, logger, sensor))",
    "CREATE TABLE IF NOT EXISTS oxygen_records ("
    " id BIGSERIAL PRIMARY KEY,"
    " station_id BIGINT NOT NULL REFERENCES stations(id),"
    " time BIGINT NOT NULL,"
    " oxygen DOUBLE PRECISION, temperature DOUBLE PRECISION, depth DOUBLE PRECISION,"
    " salinity DOUBLE PRECISION,"
    " status INTEGER NOT NULL,"
    " received_at BIGINT NOT NULL,"
    " UNIQUE (station_id, time))",
    "CREATE TABLE IF NOT EXISTS injection_states ("
    " id BIGSERIAL PRIMARY KEY,"
    " station_id BIGINT NOT NULL REFERENCES stations(id),"
    " state TEXT NOT NULL,"
    " record_time BIGINT,"
    " received_at BIGINT NOT NULL,"
    " UNIQUE (station_id, record_time))",
    "CREATE INDEX IF NOT EXISTS injection_states_station_received"
    " ON injection_states (station_id, received_at, id)",
    "CREATE TABLE IF NOT EXISTS thresholds ("
    " station_id BIGINT PRIMARY KEY REFERENCES stations(id),"
    " low DOUBLE PRECISION NOT NULL, high DOUBLE PRECISION NOT NULL,"
    " open DOUBLE PRECISION NOT NULL, close DOUBLE PRECISION NOT NULL,"
    " mode TEXT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
};

// Version 2: the history of threshold changes, the expected intervals, and the alarms with their
// events. An alarm has one current row for each station and kind, which save_alarm() overwrites,
// while alarm_events and threshold_changes are only added to.
constexpr const char* kSchemaV2[] = {
    "CREATE TABLE IF NOT EXISTS threshold_changes ("
    " id BIGSERIAL PRIMARY KEY,"
    " station_id BIGINT NOT NULL REFERENCES stations(id),"
    " low DOUBLE PRECISION NOT NULL, high DOUBLE PRECISION NOT NULL,"
    " open DOUBLE PRECISION NOT NULL, close DOUBLE PRECISION NOT NULL,"
    " mode TEXT NOT NULL,"
    " changed_at BIGINT NOT NULL,"
    " address TEXT NOT NULL,"
    " user_name TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS threshold_changes_station ON threshold_changes (station_id)",
    "CREATE TABLE IF NOT EXISTS station_intervals ("
    " station_id BIGINT PRIMARY KEY REFERENCES stations(id),"
    " seconds BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS alarms ("
    " station_id BIGINT NOT NULL REFERENCES stations(id),"
    " kind TEXT NOT NULL,"
    " active BOOLEAN NOT NULL, acknowledged BOOLEAN NOT NULL,"
    " pending_since BIGINT, raised_at BIGINT NOT NULL, cleared_at BIGINT NOT NULL,"
    " paused_until BIGINT, notified_at BIGINT NOT NULL,"
    " detail TEXT NOT NULL,"
    " PRIMARY KEY (station_id, kind))",
    "CREATE TABLE IF NOT EXISTS alarm_events ("
    " id BIGSERIAL PRIMARY KEY,"
    " station_id BIGINT NOT NULL REFERENCES stations(id),"
    " kind TEXT NOT NULL, event TEXT NOT NULL, at BIGINT NOT NULL,"
    " address TEXT NOT NULL, user_name TEXT NOT NULL, detail TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alarm_events_time ON alarm_events (at)",
};

// Version 3: records refused by the station port, kept apart; the indexes for ordering
// records by the earlier of station and arrival time and for the stations' clock offsets.
constexpr const char* kSchemaV3[] = {
    "CREATE TABLE IF NOT EXISTS refused_records ("
    " id BIGSERIAL PRIMARY KEY,"
    " raw BYTEA NOT NULL UNIQUE,"
    " reason TEXT NOT NULL, cause TEXT NOT NULL,"
    " location BYTEA, logger INTEGER, sensor INTEGER,"
    " record_time BIGINT,"
    " first_at BIGINT NOT NULL, last_at BIGINT NOT NULL,"
    " count BIGINT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS refused_records_last ON refused_records (last_at)",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_order ON oxygen_records"
     " (station_id, LEAST(time, received_at))"),
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_received ON oxygen_records"
     " (station_id, received_at)"),
};

// Version 4: what each sensor's levels are read in and its valve's flow of oxygen, with the
// thresholds and in their changes; thresholds kept before are mg/l without a flow rate.
constexpr const char* kSchemaV4[] = {
    "ALTER TABLE thresholds ADD COLUMN IF NOT EXISTS unit TEXT NOT NULL DEFAULT 'mgl'",
    "ALTER TABLE thresholds ADD COLUMN IF NOT EXISTS flow_rate DOUBLE PRECISION",
    "ALTER TABLE threshold_changes ADD COLUMN IF NOT EXISTS unit TEXT NOT NULL DEFAULT 'mgl'",
    "ALTER TABLE threshold_changes ADD COLUMN IF NOT EXISTS flow_rate DOUBLE PRECISION",
    // The order and arrival indexes carry the station time, so that the overview finds each
    // sensor's newest record and its station's clock offset from the index alone.
    "DROP INDEX IF EXISTS oxygen_records_station_order",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_latest ON oxygen_records"
     " (station_id, LEAST(time, received_at), time)"),
    "DROP INDEX IF EXISTS oxygen_records_station_received",
    ("CREATE INDEX IF NOT EXISTS oxygen_records_station_arrival ON oxygen_records"
     " (station_id, received_at, time)"),
};

using Param = PostgresStorage::Param;

// Text format suits every type but BYTEA here: run() declares no parameter types, so the server
// infers them from the statement and parses the text accordingly.
Param text(std::string value) {
  return {Param::Kind::kText, std::move(value)};
}
Param number(int64_t value) {
  return text(std::to_string(value));
}
// An absent value becomes a default Param, which stands for SQL NULL.
Param number(const std::optional<int64_t>& value) {
  return value ? number(*value) : Param{};
}
// NaN and the infinities are stored as NULL, just like an absent value. For a NOT NULL column such
// as thresholds.low this means that the insert fails and the caller gets a StorageError.
Param real(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) {
    return Param{};
  }
  // The shortest text that reads back as the same double.
  char digits[64];
  // to_chars ignores the locale, so the decimal separator is always a point, as the server
  // expects. It writes no terminating NUL, which is why the string is built from the end pointer.
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, *value);
  return text(error == std::errc() ? std::string(digits, end) : "0");
}
// Goes through the optional overload so that non-finite numbers are treated the same way.
Param real(double value) {
  return real(std::optional<double>(value));
}
// Sent in binary format with an explicit length, so zero bytes and backslashes in the value need
// no escaping.
Param bytes(const std::string& value) {
  return {Param::Kind::kBytes, value};
}
Param boolean(bool value) {
  return text(value ? "true" : "false");
}

// The filter's conditions on the stations table (alias s) and a time column, numbered from
// $first on; the values go to params in the same order.
std::string filter_conditions(const ListFilter& filter, const char* time_column,
                              std::vector<Param>* params) {
  // TRUE lets each condition below start with AND, whether or not another one precedes it. With
  // location and to set and time_column "r.time", the result is " WHERE TRUE AND s.location = $1
  // AND r.time <= $2".
  std::string where = " WHERE TRUE";
  // The number is the size of params after the value was pushed, so push_back must come before
  // next() in each branch. Values already in params would shift the numbering correctly.
  auto next = [&] { return "$" + std::to_string(params->size()); };
  if (filter.location) {
    params->push_back(bytes(*filter.location));
    where += " AND s.location = " + next();
  }
  if (filter.logger) {
    params->push_back(number(static_cast<int64_t>(*filter.logger)));
    where += " AND s.logger = " + next();
  }
  if (filter.sensor) {
    params->push_back(number(static_cast<int64_t>(*filter.sensor)));
    where += " AND s.sensor = " + next();
  }
  // Both time bounds are inclusive. A row whose time column is NULL fails either comparison and
  // drops out as soon as a bound is given.
  if (filter.from) {
    params->push_back(number(*filter.from));
    where += std::string(" AND ") + time_column + " >= " + next();
  }
  if (filter.to) {
    params->push_back(number(*filter.to));
    where += std::string(" AND ") + time_column + " <= " + next();
  }
  // The text depends only on which fields are set and on the column name, never on the values.
  // Five optional fields give at most 32 texts for one column, which bounds the statements that
  // run() keeps prepared for a listing.
  return where;
}

// The order must match the placeholders of the callers: location, logger, sensor as $1 to $3, or
// as $4 to $6 in add_refused().
std::vector<Param> key_params(const StationKey& key) {
  return {bytes(key.location), number(static_cast<int64_t>(key.logger)),
          number(static_cast<int64_t>(key.sensor))};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  // A character that is not a hex digit counts as 0 instead of raising an error.
  return 0;
}

}  // namespace

// The rows of one statement, read as text (the server's default output).
class PostgresStorage::Result {
 public:
  // Takes ownership of the PGresult, which the destructor clears. A null pointer is accepted:
  // libpq reports it as a fatal error status, and PQclear ignores it.
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() {
    PQclear(result_);
  }
  // Leaves the source with a null pointer, so that the PGresult is cleared once when run() returns
  // its local Result.
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* result() const {
    return result_;
  }
  int rows() const {
    return PQntuples(result_);
  }
  // Rows a statement inserted, changed or removed.
  int changed() const {
    // libpq gives the count as text, and an empty string for commands that have none, such as
    // CREATE TABLE. An INSERT that ON CONFLICT DO NOTHING skipped gives "0".
    const char* count = PQcmdTuples(result_);
    return count[0] == '\0' ? 0 : std::atoi(count);
  }
  // Needed because text() returns an empty string for NULL as well, and integer() and real() turn
  // that into 0.
  bool null(int row, int column) const {
    return PQgetisnull(result_, row, column) != 0;
  }
  // Copies by length, so the string stays valid after the Result is gone.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<size_t>(PQgetlength(result_, row, column)));
  }
  // A BYTEA column in the hex output form ("\x41...").
  std::string bytes(int row, int column) const {
    std::string hex = text(row, column);
    std::string out;
    // Starts after the two characters "\x" and takes two digits for each byte. For "\x4142" it
    // reads 4 * 16 + 1 = 65 and 4 * 16 + 2 = 66, which gives "AB". A NULL column has no characters
    // and gives an empty string.
    for (size_t i = 2; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1]));
    }
    return out;
  }
  int64_t integer(int row, int column) const {
    std::string value = text(row, column);
    int64_t number = 0;
    // from_chars leaves number at 0 when the text is empty or not a number, so a NULL column reads
    // as 0. Columns that may be NULL go through optional_integer() to keep the two apart.
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
  }
  std::optional<int64_t> optional_integer(int row, int column) const {
    if (null(row, column)) {
      return std::nullopt;
    }
    return integer(row, column);
  }
  double real(int row, int column) const {
    std::string value = text(row, column);
    double number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
  }
  std::optional<double> optional_real(int row, int column) const {
    if (null(row, column)) {
      return std::nullopt;
    }
    return real(row, column);
  }
  // The server prints booleans as "t" and "f", although it accepts the words "true" and "false"
  // that the boolean() parameter helper sends.
  bool boolean(int row, int column) const {
    return text(row, column) == "t";
  }
  // Expects location, logger and sensor in three neighbouring columns from the given one on, so
  // every SELECT that feeds it must keep them together in that order.
  StationKey key(int row, int column) const {
    return {bytes(row, column), static_cast<int32_t>(integer(row, column + 1)),
            static_cast<int32_t>(integer(row, column + 2))};
  }

 private:
  PGresult* result_;
};

PostgresStorage::PostgresStorage(const std::string& connection) {
  conn_ = PQconnectdb(connection.c_str());
  if (PQstatus(conn_) != CONNECTION_OK) {
    // The message belongs to the connection and must be copied before PQfinish frees it.
    std::string reason = PQerrorMessage(conn_);
    PQfinish(conn_);
    conn_ = nullptr;
    // libpq ends its messages with a newline, which would otherwise break the line in which the
    // exception text is shown.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
      reason.pop_back();
    }
    throw StorageError("cannot connect to PostgreSQL: " + reason);
  }
  try {
    // Notices (a table that exists already) are not for the station's operator.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    migrate();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the connection has to be closed here
    // before the exception goes on.
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

PostgresStorage::~PostgresStorage() {
  // Closing the connection makes the server roll back a group that is still open, so records of a
  // group not yet committed are lost here.
  PQfinish(conn_);
}

PostgresStorage::Result PostgresStorage::run(const std::string& sql,
                                             const std::vector<Param>& params) {
  // Statements are cached by their full SQL text, for as long as the connection lives. SQL text
  // must therefore be built from fixed pieces with values as parameters; values written into the
  // text would add a new prepared statement for each one.
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // Names are "s1", "s2" and so on, from the size of the map. They stay unique because entries
    // are not removed, and a failed PQprepare adds no entry, so its name is used again by the next
    // new statement.
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    // No parameter types are given, so the server derives each from where its placeholder stands,
    // such as BIGINT for a value compared with station_id.
    Result prepared(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr));
    if (PQresultStatus(prepared.result()) != PGRES_COMMAND_OK) {
      throw StorageError(std::string("cannot prepare statement: ") + PQerrorMessage(conn_));
    }
    found = prepared_.emplace(sql, name).first;
  }
  // The three arrays run parallel to params. The pointers lead into the strings of params, which
  // the caller keeps alive until the call has returned.
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& param : params) {
    values.push_back(param.kind == Param::Kind::kNull ? nullptr : param.value.data());
    lengths.push_back(static_cast<int>(param.value.size()));
    // 1 marks binary and 0 text. libpq reads the length for binary parameters and ignores it for
    // text ones and NULL.
    formats.push_back(param.kind == Param::Kind::kBytes ? 1 : 0);
  }
  // Text parameters need their NUL: std::string keeps one after its data.
  Result result(PQexecPrepared(conn_, found->second.c_str(), static_cast<int>(params.size()),
                               values.data(), lengths.data(), formats.data(), 0));
  // PGRES_COMMAND_OK answers statements without rows, PGRES_TUPLES_OK those that return some or
  // could have. Anything else, including the null result of a lost connection, is a failure.
  ExecStatusType status = PQresultStatus(result.result());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw StorageError(std::string("database statement failed: ") + PQerrorMessage(conn_));
  }
  return result;
}

// For fixed SQL without parameters: schema changes and transaction control. It goes past the
// statement cache, so such one-time texts do not fill it.
void PostgresStorage::execute(const char* sql) {
  Result result(PQexec(conn_, sql));
  ExecStatusType status = PQresultStatus(result.result());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw StorageError(std::string("database: ") + PQerrorMessage(conn_));
  }
}

// Runs body so that its changes are kept together or not at all. Inside a group it uses a
// savepoint, because a second BEGIN would not nest: a failing body then undoes only its own
// changes and leaves the group usable. Outside a group it is a transaction of its own, committed
// before the call returns.
void PostgresStorage::transaction(const std::function<void()>& body) {
  if (in_group_) {
    execute("SAVEPOINT change");
    try {
      body();
      execute("RELEASE SAVEPOINT change");
    } catch (...) {
      // Sent with PQexec directly, not through execute(), so that a failure of the rollback cannot
      // replace the exception being passed on.
      PQclear(PQexec(conn_, "ROLLBACK TO SAVEPOINT change"));
      throw;
    }
    return;
  }
  execute("BEGIN");
  try {
    body();
    execute("COMMIT");
  } catch (...) {
    PQclear(PQexec(conn_, "ROLLBACK"));
    throw;
  }
}

// Opens one transaction for several calls, which commit_group() keeps and abandon_group() drops. A
// second call while a group is open does nothing, so groups do not nest and the first
// commit_group() ends the group. Writes that do not go through transaction(), such as
// add_oxygen(), have no savepoint: if one fails, PostgreSQL refuses the rest of the group.
void PostgresStorage::begin_group() {
  if (in_group_) {
    return;
  }
  execute("BEGIN");
  // Set only after BEGIN has succeeded, so that a failed start leaves no group marked as open.
  in_group_ = true;
}

void PostgresStorage::commit_group() {
  if (!in_group_) {
    return;
  }
  // Cleared before COMMIT, so that the group counts as ended even if the commit fails. A later
  // abandon_group() then does nothing, and a new group can begin.
  in_group_ = false;
  Result result(PQexec(conn_, "COMMIT"));
  // A transaction in which a statement failed answers COMMIT with ROLLBACK, as success.
  if (PQresultStatus(result.result()) != PGRES_COMMAND_OK ||
      std::strcmp(PQcmdStatus(result.result()), "COMMIT") != 0) {
    // Copied before the ROLLBACK, since the next PQexec resets the connection's message. It is
    // empty when the server answered COMMIT with ROLLBACK, and then the text "rolled back" is
    // used.
    std::string reason = PQerrorMessage(conn_);
    PQclear(PQexec(conn_, "ROLLBACK"));
    throw StorageError("database commit failed: " +
                       (reason.empty() ? std::string("rolled back") : reason));
  }
}

// May be called without an open group, for example after a failed commit_group(). The outcome of
// ROLLBACK is ignored, since this function must not throw.
void PostgresStorage::abandon_group() noexcept {
  if (!in_group_) {
    return;
  }
  in_group_ = false;
  PQclear(PQexec(conn_, "ROLLBACK"));
}

std::string PostgresStorage::storage_health() {
  // PQstatus returns the state libpq last noted and sends nothing to the server, so a broken
  // connection shows here only after another call has run into it.
  if (PQstatus(conn_) != CONNECTION_OK) {
    return "connection to PostgreSQL lost";
  }
  return "";
}

// MAX over an empty table is NULL, which COALESCE turns into 0, the version of a new database. The
// query always gives one row, but the table must exist, so migrate() creates it first.
int PostgresStorage::schema_version() {
  Result result = run("SELECT COALESCE(MAX(version), 0) FROM schema_version", {});
  return static_cast<int>(result.integer(0, 0));
}

// Runs as one transaction: a step that fails undoes all steps before it, and the database stays at
// its old version. A database at version 2 runs the arrays of versions 3 and 4, a new one runs all
// four.
void PostgresStorage::migrate() {
  transaction([&] {
    // Must come before the version is read. A second server waits here until the first commits,
    // then reads the new version and skips the steps already done. The server releases the lock at
    // the end of the transaction, also after a rollback.
    run("SELECT pg_advisory_xact_lock($1)", {number(kMigrationLock)});
    execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = schema_version();
    // Throws before anything is changed, so an older server leaves a newer database as it was.
    if (version > kPostgresSchemaVersion) {
      throw StorageError("database has schema version " + std::to_string(version) +
                         ", newer than this server's " + std::to_string(kPostgresSchemaVersion));
    }
    if (version < 1) {
      for (const char* sql : kSchemaV1) {
        execute(sql);
      }
    }
    if (version < 2) {
      for (const char* sql : kSchemaV2) {
        execute(sql);
      }
    }
    if (version < 3) {
      for (const char* sql : kSchemaV3) {
        execute(sql);
      }
    }
    if (version < 4) {
      for (const char* sql : kSchemaV4) {
        execute(sql);
      }
    }
    if (version < kPostgresSchemaVersion) {
      // The table has no key, so the old row is removed before the new one is inserted, which
      // leaves exactly one row.
      execute("DELETE FROM schema_version");
      run("INSERT INTO schema_version (version) VALUES ($1)",
          {number(static_cast<int64_t>(kPostgresSchemaVersion))});
    }
  });
}

// Returns the row id of a sensor, or 0 if it is unknown and create is false. 0 cannot be a real
// id, since BIGSERIAL counts from 1. With create set, the insert does nothing for a known sensor
// and the SELECT then finds it, because ON CONFLICT DO NOTHING returns no id itself. A skipped
// insert still uses up a sequence number, so ids have gaps.
int64_t PostgresStorage::station_id(const StationKey& key, bool create) {
  if (create) {
    run("INSERT INTO stations (location, logger, sensor) VALUES ($1, $2, $3)"
        " ON CONFLICT DO NOTHING",
        key_params(key));
  }
  Result result = run("SELECT id FROM stations WHERE location = $1 AND logger = $2 AND sensor = $3",
                      key_params(key));
  return result.rows() > 0 ? result.integer(0, 0) : 0;
}

// The newest time is the greatest of the earlier of station and arrival time, so a station clock
// that runs ahead cannot push it into the future: time 9000 received at 5000 counts as 5000.
// Returns 0 for an unknown sensor or one without records, as MAX is then NULL.
int64_t PostgresStorage::last_oxygen_time(const StationKey& key) {
  Result result =
      run("SELECT MAX(LEAST(r.time, r.received_at)) FROM oxygen_records r"
          " JOIN stations s ON s.id = r.station_id"
          " WHERE s.location = $1 AND s.logger = $2 AND s.sensor = $3",
          key_params(key));
  return result.rows() > 0 ? result.optional_integer(0, 0).value_or(0) : 0;
}

// Uses the plain station time, not the earlier of station and arrival time as last_oxygen_time()
// does.
std::optional<int64_t> PostgresStorage::first_oxygen_time(const StationKey& key) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  Result result =
      run("SELECT MIN(time) FROM oxygen_records WHERE station_id = $1", {number(station)});
  // MIN over no rows is one row holding NULL, so a known sensor without records also gives no
  // value.
  return result.rows() > 0 ? result.optional_integer(0, 0) : std::nullopt;
}

// Returns true if the record is new and false if the sensor already has one with this time. The
// stored record then stays as it is, even if the new values differ, so a station can send the same
// record again without harm. An unknown sensor is added on the way.
bool PostgresStorage::add_oxygen(const OxygenRecord& record) {
  int64_t station = station_id(record.key, true);
  Result result =
      run("INSERT INTO oxygen_records (station_id, time, oxygen, temperature, depth, salinity,"
          " status, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
          " ON CONFLICT (station_id, time) DO NOTHING",
          {number(station), number(record.time), real(record.oxygen), real(record.temperature),
           real(record.depth), real(record.salinity), number(static_cast<int64_t>(record.status)),
           number(record.received_at)});
  return result.changed() == 1;
}

// Duplicates are recognised by sensor and record time. A state without a record time is NULL
// there, and since NULLs do not conflict in a UNIQUE constraint, each such state is stored as a
// new row and gives true.
bool PostgresStorage::add_state(const StateRecord& record) {
  int64_t station = station_id(record.key, true);
  Result result =
      run("INSERT INTO injection_states (station_id, state, record_time, received_at)"
          " VALUES ($1, $2, $3, $4) ON CONFLICT (station_id, record_time) DO NOTHING",
          {number(station), text(record.state), number(record.record_time),
           number(record.received_at)});
  return result.changed() == 1;
}

// No value means that the sensor is unknown or has no thresholds set; the two cases are not told
// apart. Only the flow rate may be missing in a stored row.
std::optional<Thresholds> PostgresStorage::thresholds(const StationKey& key) {
  Result result =
      run("SELECT t.low, t.high, t.open, t.close, t.mode, t.unit, t.flow_rate FROM thresholds t"
          " JOIN stations s ON s.id = t.station_id"
          " WHERE s.location = $1 AND s.logger = $2 AND s.sensor = $3",
          key_params(key));
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return Thresholds{result.real(0, 0),         result.real(0, 1), result.real(0, 2),
                    result.real(0, 3),         result.text(0, 4), result.text(0, 5),
                    result.optional_real(0, 6)};
}

void PostgresStorage::set_thresholds(const StationKey& key, const Thresholds& thresholds,
                                     int64_t now, const ChangeOrigin& origin) {
  // The current thresholds and their history entry are written together, so that neither can exist
  // without the other. The history gets a row on every call, even if the values are the same as
  // before.
  transaction([&] {
    int64_t station = station_id(key, true);
    // excluded is the row that the insert proposed, so an existing row is overwritten in full. A
    // flow rate that is absent now clears one stored before.
    run("INSERT INTO thresholds (station_id, low, high, open, close, mode, updated_at, unit,"
        " flow_rate) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (station_id) DO"
        " UPDATE SET low = excluded.low, high = excluded.high, open = excluded.open,"
        " close = excluded.close, mode = excluded.mode, updated_at = excluded.updated_at,"
        " unit = excluded.unit, flow_rate = excluded.flow_rate",
        {number(station), real(thresholds.low), real(thresholds.high), real(thresholds.open),
         real(thresholds.close), text(thresholds.mode), number(now), text(thresholds.unit),
         real(thresholds.flow_rate)});
    run("INSERT INTO threshold_changes (station_id, low, high, open, close, mode, changed_at,"
        " address, user_name, unit, flow_rate)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
        {number(station), real(thresholds.low), real(thresholds.high), real(thresholds.open),
         real(thresholds.close), text(thresholds.mode), number(now), text(origin.address),
         text(origin.user), text(thresholds.unit), real(thresholds.flow_rate)});
  });
}

// Changes of all matching sensors come in one sequence by time, with the id deciding between
// changes of the same moment. libpq has read the complete result before the first call of row, so
// memory grows with the number of rows.
void PostgresStorage::list_threshold_changes(
    const ListFilter& filter, const std::function<void(const ThresholdChange&)>& row) {
  std::vector<Param> params;
  std::string where = filter_conditions(filter, "c.changed_at", &params);
  Result result =
      run("SELECT s.location, s.logger, s.sensor, c.low, c.high, c.open, c.close, c.mode,"
          " c.changed_at, c.address, c.user_name, c.unit, c.flow_rate FROM threshold_changes c"
          " JOIN stations s ON s.id = c.station_id" +
              where + " ORDER BY c.changed_at, c.id",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    ThresholdChange change;
    change.key = result.key(i, 0);
    // The unit and flow rate stand at the end of the SELECT list, at columns 11 and 12, after the
    // time and origin. The column numbers must be kept in step with that list.
    change.thresholds = {result.real(i, 3),          result.real(i, 4), result.real(i, 5),
                         result.real(i, 6),          result.text(i, 7), result.text(i, 11),
                         result.optional_real(i, 12)};
    change.at = result.integer(i, 8);
    change.origin = {result.text(i, 9), result.text(i, 10)};
    row(change);
  }
}

// Filters and sorts by station time, unlike recent_oxygen(), so records of a station whose clock
// runs ahead are listed under the time the station gave. The order groups all records of a sensor.
void PostgresStorage::list_oxygen(const ListFilter& filter,
                                  const std::function<void(const OxygenRecord&)>& row) {
  std::vector<Param> params;
  std::string where = filter_conditions(filter, "r.time", &params);
  Result result =
      run("SELECT s.location, s.logger, s.sensor, r.time, r.oxygen, r.temperature, r.depth,"
          " r.salinity, r.status, r.received_at FROM oxygen_records r"
          " JOIN stations s ON s.id = r.station_id" +
              where + " ORDER BY s.location, s.logger, s.sensor, r.time",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    OxygenRecord record;
    record.key = result.key(i, 0);
    record.time = result.integer(i, 3);
    record.oxygen = result.optional_real(i, 4);
    record.temperature = result.optional_real(i, 5);
    record.depth = result.optional_real(i, 6);
    record.salinity = result.optional_real(i, 7);
    record.status = static_cast<int32_t>(result.integer(i, 8));
    record.received_at = result.integer(i, 9);
    row(record);
  }
}

void PostgresStorage::list_states(const ListFilter& filter,
                                  const std::function<void(const StateRecord&)>& row) {
  std::vector<Param> params;
  // With states_by_record_time and a time bound, states without a record time are left out. The
  // order stays by arrival in both cases, with the id for states that arrived in the same moment.
  std::string where = filter_conditions(
      filter, filter.states_by_record_time ? "i.record_time" : "i.received_at", &params);
  Result result =
      run("SELECT s.location, s.logger, s.sensor, i.state, i.record_time, i.received_at"
          " FROM injection_states i JOIN stations s ON s.id = i.station_id" +
              where + " ORDER BY s.location, s.logger, s.sensor, i.received_at, i.id",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    StateRecord record;
    record.key = result.key(i, 0);
    record.state = result.text(i, 3);
    record.record_time = result.optional_integer(i, 4);
    record.received_at = result.integer(i, 5);
    row(record);
  }
}

void PostgresStorage::list_thresholds(const ListFilter& filter,
                                      const std::function<void(const SensorThresholds&)>& row) {
  std::vector<Param> params;
  // The time bounds apply to the last change of the thresholds, so each sensor appears at most
  // once, with its current values.
  std::string where = filter_conditions(filter, "t.updated_at", &params);
  Result result =
      run("SELECT s.location, s.logger, s.sensor, t.low, t.high, t.open, t.close, t.mode,"
          " t.updated_at, t.unit, t.flow_rate FROM thresholds t"
          " JOIN stations s ON s.id = t.station_id" +
              where + " ORDER BY s.location, s.logger, s.sensor",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    SensorThresholds entry;
    entry.key = result.key(i, 0);
    entry.thresholds = {result.real(i, 3),          result.real(i, 4), result.real(i, 5),
                        result.real(i, 6),          result.text(i, 7), result.text(i, 9),
                        result.optional_real(i, 10)};
    entry.updated_at = result.integer(i, 8);
    row(entry);
  }
}

// Includes sensors known only through a setting or an alarm, since set_thresholds(),
// set_interval() and save_alarm() also add the station. An entry here does not mean that oxygen
// records exist.
std::vector<StationKey> PostgresStorage::sensors() {
  Result result =
      run("SELECT location, logger, sensor FROM stations ORDER BY location, logger, sensor", {});
  std::vector<StationKey> keys;
  for (int i = 0; i < result.rows(); ++i) {
    keys.push_back(result.key(i, 0));
  }
  return keys;
}

std::vector<OxygenRecord> PostgresStorage::recent_oxygen(const StationKey& key, int count) {
  std::vector<OxygenRecord> records;
  int64_t station = station_id(key, false);
  if (station == 0) {
    return records;
  }
  // Newest first, by the earlier of station and arrival time. A record with time 9000 received at
  // 5000 ranks as 5000, behind one with time 5100 received at 5110, which ranks as 5100. The ORDER
  // BY has to match the index oxygen_records_station_latest for the server to read just the last
  // entries instead of sorting all of them.
  Result result =
      run("SELECT time, oxygen, temperature, depth, salinity, status, received_at"
          " FROM oxygen_records WHERE station_id = $1"
          " ORDER BY LEAST(time, received_at) DESC, time DESC LIMIT $2",
          {number(station), number(static_cast<int64_t>(count))});
  for (int i = 0; i < result.rows(); ++i) {
    OxygenRecord record;
    record.key = key;
    record.time = result.integer(i, 0);
    record.oxygen = result.optional_real(i, 1);
    record.temperature = result.optional_real(i, 2);
    record.depth = result.optional_real(i, 3);
    record.salinity = result.optional_real(i, 4);
    record.status = static_cast<int32_t>(result.integer(i, 5));
    record.received_at = result.integer(i, 6);
    records.push_back(record);
  }
  return records;
}

// Latest means last to arrive, whatever record time the state carries; state_before() goes by
// record time instead. The id decides between states received in the same moment.
std::optional<StateRecord> PostgresStorage::latest_state(const StationKey& key) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  Result result =
      run("SELECT state, record_time, received_at FROM injection_states WHERE station_id = $1"
          " ORDER BY received_at DESC, id DESC LIMIT 1",
          {number(station)});
  if (result.rows() == 0) {
    return std::nullopt;
  }
  StateRecord record;
  record.key = key;
  record.state = result.text(0, 0);
  record.record_time = result.optional_integer(0, 1);
  record.received_at = result.integer(0, 2);
  return record;
}

// Calls row once for each sensor, also for those without records, state or thresholds, as the LEFT
// JOINs keep them. The clock offset is worked out only for the lowest sensor number of a location
// and logger and is NULL for the others, so one station yields one offset. With station_of given,
// only location and logger are compared, so all sensors of that station come back, not just the
// one in the key.
void PostgresStorage::overview(int64_t clock_since, const std::optional<StationKey>& station_of,
                               const std::function<void(const SensorOverview&)>& row) {
  // One statement for every sensor: each lateral subquery is one walk of an index.
  Result result =
      run("SELECT s.location, s.logger, s.sensor,"
          " r.time, r.oxygen, r.temperature, r.depth, r.salinity, r.status, r.received_at,"
          " i.state, i.record_time, i.received_at,"
          " t.low, t.high, t.open, t.close, t.mode, t.unit, t.flow_rate, v.seconds,"
          " CASE WHEN s.sensor = (SELECT MIN(f.sensor) FROM stations f"
          "  WHERE f.location = s.location AND f.logger = s.logger)"
          " THEN (SELECT MIN(c.received_at - c.time) FROM oxygen_records c"
          "  WHERE c.station_id = s.id AND c.received_at >= $1) END"
          " FROM stations s"
          " LEFT JOIN LATERAL (SELECT * FROM oxygen_records o WHERE o.station_id = s.id"
          "  ORDER BY LEAST(o.time, o.received_at) DESC, o.time DESC LIMIT 1) r ON TRUE"
          " LEFT JOIN LATERAL (SELECT * FROM injection_states j WHERE j.station_id = s.id"
          "  ORDER BY j.received_at DESC, j.id DESC LIMIT 1) i ON TRUE"
          " LEFT JOIN thresholds t ON t.station_id = s.id"
          " LEFT JOIN station_intervals v ON v.station_id = s.id" +
              std::string(station_of ? " WHERE s.location = $2 AND s.logger = $3" : "") +
              " ORDER BY s.location, s.logger, s.sensor",
          station_of ? std::vector<Param>{number(clock_since), text(station_of->location),
                                          number(static_cast<int64_t>(station_of->logger))}
                     : std::vector<Param>{number(clock_since)});
  for (int n = 0; n < result.rows(); ++n) {
    SensorOverview sensor;
    sensor.key = result.key(n, 0);
    // time is NOT NULL in its table, so NULL here means that the join found no record. A test of
    // the oxygen column would drop records in which just that reading is missing.
    if (result.optional_integer(n, 3)) {
      OxygenRecord& r = sensor.latest.emplace();
      r.key = sensor.key;
      r.time = result.integer(n, 3);
      r.oxygen = result.optional_real(n, 4);
      r.temperature = result.optional_real(n, 5);
      r.depth = result.optional_real(n, 6);
      r.salinity = result.optional_real(n, 7);
      r.status = static_cast<int32_t>(result.integer(n, 8));
      r.received_at = result.integer(n, 9);
    }
    // Tests the arrival time in column 12, because the record time in column 11 can be NULL in a
    // state that exists.
    if (result.optional_integer(n, 12)) {
      sensor.state = StateRecord{sensor.key, result.text(n, 10), result.optional_integer(n, 11),
                                 result.integer(n, 12)};
    }
    // low is NOT NULL in the table, so it tells whether a thresholds row was joined. The flow rate
    // could not serve for this.
    if (result.optional_real(n, 13)) {
      sensor.thresholds = Thresholds{
          result.real(n, 13), result.real(n, 14), result.real(n, 15),         result.real(n, 16),
          result.text(n, 17), result.text(n, 18), result.optional_real(n, 19)};
    }
    sensor.interval = result.optional_integer(n, 20);
    sensor.clock_offset = result.optional_integer(n, 21);
    sensor.last_received = last_arrival(sensor);
    row(sensor);
  }
}

// Counts refused records in two ways, as distinct raw contents and as arrivals: two stored records
// with counts 1 and 4 give 2 and 5. SUM over no rows is NULL, hence the COALESCE.
StoredCounts PostgresStorage::stored_counts() {
  Result result =
      run("SELECT (SELECT COUNT(*) FROM oxygen_records), (SELECT COUNT(*) FROM refused_records),"
          " (SELECT COALESCE(SUM(count), 0) FROM refused_records)",
          {});
  StoredCounts counts;
  if (result.rows() > 0) {
    counts.oxygen_records = result.integer(0, 0);
    counts.refused_records = result.integer(0, 1);
    counts.refused_arrivals = result.integer(0, 2);
  }
  return counts;
}

// Finds the state that held just before the given time, by record time. The comparison is strict:
// with states at 100 and 200, time 200 gives the one at 100. States without a record time never
// match. No second sort column is needed, since record times are unique within a sensor.
std::optional<StateRecord> PostgresStorage::state_before(const StationKey& key, int64_t time) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  Result result =
      run("SELECT state, record_time, received_at FROM injection_states"
          " WHERE station_id = $1 AND record_time < $2 ORDER BY record_time DESC LIMIT 1",
          {number(station), number(time)});
  if (result.rows() == 0) {
    return std::nullopt;
  }
  StateRecord record;
  record.key = key;
  record.state = result.text(0, 0);
  record.record_time = result.optional_integer(0, 1);
  record.received_at = result.integer(0, 2);
  return record;
}

// No value means that no interval is set for this sensor, whether or not the sensor is known.
std::optional<int64_t> PostgresStorage::interval(const StationKey& key) {
  Result result =
      run("SELECT i.seconds FROM station_intervals i JOIN stations s ON s.id = i.station_id"
          " WHERE s.location = $1 AND s.logger = $2 AND s.sensor = $3",
          key_params(key));
  if (result.rows() == 0) {
    return std::nullopt;
  }
  return result.integer(0, 0);
}

void PostgresStorage::set_interval(const StationKey& key, std::optional<int64_t> seconds) {
  transaction([&] {
    int64_t station = station_id(key, true);
    // Without seconds the stored interval is removed. The return leaves only the lambda, so
    // transaction() still commits, including a station row that station_id() may just have added.
    if (!seconds) {
      run("DELETE FROM station_intervals WHERE station_id = $1", {number(station)});
      return;
    }
    run("INSERT INTO station_intervals (station_id, seconds) VALUES ($1, $2)"
        " ON CONFLICT (station_id) DO UPDATE SET seconds = excluded.seconds",
        {number(station), number(*seconds)});
  });
}

// Returns the alarms that are no longer active too, since save_alarm() keeps their rows; callers
// must look at active.
std::vector<AlarmState> PostgresStorage::alarms() {
  Result result =
      run("SELECT s.location, s.logger, s.sensor, a.kind, a.active, a.acknowledged,"
          " a.pending_since, a.raised_at, a.cleared_at, a.paused_until, a.notified_at, a.detail"
          " FROM alarms a JOIN stations s ON s.id = a.station_id"
          " ORDER BY s.location, s.logger, s.sensor, a.kind",
          {});
  std::vector<AlarmState> alarms;
  for (int i = 0; i < result.rows(); ++i) {
    AlarmState alarm;
    alarm.key = result.key(i, 0);
    alarm.kind = result.text(i, 3);
    alarm.active = result.boolean(i, 4);
    alarm.acknowledged = result.boolean(i, 5);
    alarm.pending_since = result.optional_integer(i, 6);
    alarm.raised_at = result.integer(i, 7);
    alarm.cleared_at = result.integer(i, 8);
    alarm.paused_until = result.optional_integer(i, 9);
    alarm.notified_at = result.integer(i, 10);
    alarm.detail = result.text(i, 11);
    alarms.push_back(alarm);
  }
  return alarms;
}

// Replaces the stored state of one alarm and appends its events in one transaction, so that the
// log and the state cannot disagree after a failure. With no events only the state is written.
void PostgresStorage::save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) {
  transaction([&] {
    int64_t station = station_id(alarm.key, true);
    run("INSERT INTO alarms (station_id, kind, active, acknowledged, pending_since, raised_at,"
        " cleared_at, paused_until, notified_at, detail)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"
        " ON CONFLICT (station_id, kind) DO UPDATE SET active = excluded.active,"
        " acknowledged = excluded.acknowledged, pending_since = excluded.pending_since,"
        " raised_at = excluded.raised_at, cleared_at = excluded.cleared_at,"
        " paused_until = excluded.paused_until, notified_at = excluded.notified_at,"
        " detail = excluded.detail",
        {number(station), text(alarm.kind), boolean(alarm.active), boolean(alarm.acknowledged),
         number(alarm.pending_since), number(alarm.raised_at), number(alarm.cleared_at),
         number(alarm.paused_until), number(alarm.notified_at), text(alarm.detail)});
    // Each event carries its own key, which may name another sensor than the alarm's, so its
    // station is looked up separately.
    for (const AlarmEvent& event : events) {
      run("INSERT INTO alarm_events (station_id, kind, event, at, address, user_name, detail)"
          " VALUES ($1, $2, $3, $4, $5, $6, $7)",
          {number(station_id(event.key, true)), text(event.kind), text(event.event),
           number(event.at), text(event.origin.address), text(event.origin.user),
           text(event.detail)});
    }
  });
}

// Events of all matching sensors are merged into one sequence by time, with the id keeping those
// of the same moment in the order in which they were stored.
void PostgresStorage::list_alarm_events(const ListFilter& filter,
                                        const std::function<void(const AlarmEvent&)>& row) {
  std::vector<Param> params;
  std::string where = filter_conditions(filter, "e.at", &params);
  Result result =
      run("SELECT s.location, s.logger, s.sensor, e.kind, e.event, e.at, e.address, e.user_name,"
          " e.detail FROM alarm_events e JOIN stations s ON s.id = e.station_id" +
              where + " ORDER BY e.at, e.id",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    AlarmEvent event;
    event.key = result.key(i, 0);
    event.kind = result.text(i, 3);
    event.event = result.text(i, 4);
    event.at = result.integer(i, 5);
    event.origin = {result.text(i, 6), result.text(i, 7)};
    event.detail = result.text(i, 8);
    row(event);
  }
}

// The difference between arrival and station time is the delay of transmission plus the clock
// difference, so the smallest one holds the least delay. Records of time 1000 received at 1007 and
// 1100 received at 1103 give 3. A clock that runs ahead can give a negative value. No value is
// returned if nothing arrived since the given time.
std::optional<int64_t> PostgresStorage::clock_offset(const StationKey& key, int64_t since) {
  int64_t station = station_id(key, false);
  if (station == 0) {
    return std::nullopt;
  }
  Result result =
      run("SELECT MIN(received_at - time) FROM oxygen_records WHERE station_id = $1"
          " AND received_at >= $2",
          {number(station), number(since)});
  return result.rows() > 0 ? result.optional_integer(0, 0) : std::nullopt;
}

// Stores a refused record or, if the same raw bytes were refused before, counts it again, and
// returns how often it has arrived. Refused first at 100 and again at 160, it has first_at 100,
// last_at 160 and count 2. The reason, cause and key of the first arrival are kept.
int64_t PostgresStorage::add_refused(const RefusedRecord& record) {
  std::vector<Param> params = {bytes(record.raw), text(record.reason), text(record.cause)};
  if (record.key) {
    std::vector<Param> key = key_params(*record.key);
    params.insert(params.end(), key.begin(), key.end());
  } else {
    // Three NULLs hold the places of the key, so that the record time stays $7 and the arrival
    // time $8.
    params.insert(params.end(), {Param{}, Param{}, Param{}});
  }
  params.push_back(number(record.record_time));
  params.push_back(number(record.first_at));
  // $8 fills both first_at and last_at, so the arrival time is taken from record.first_at; last_at
  // and count of the argument are not used.
  Result result =
      run("INSERT INTO refused_records (raw, reason, cause, location, logger, sensor,"
          " record_time, first_at, last_at, count) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $8, 1)"
          " ON CONFLICT (raw) DO UPDATE SET count = refused_records.count + 1,"
          " last_at = excluded.last_at RETURNING count",
          params);
  // RETURNING gives a row for the insert as well as for the update, so an empty result means that
  // nothing was stored.
  if (result.rows() == 0) {
    throw StorageError("refused record not kept");
  }
  return result.integer(0, 0);
}

void PostgresStorage::list_refused(const ListFilter& filter,
                                   const std::function<void(const RefusedRecord&)>& row) {
  // The key columns are the table's own: the alias s lets the common conditions apply.
  std::vector<Param> params;
  // The time bounds apply to the last arrival, while the list is ordered by the first. A filter on
  // location, logger or sensor leaves out records without a key, as NULL equals nothing.
  std::string where = filter_conditions(filter, "s.last_at", &params);
  Result result =
      run("SELECT s.id, s.raw, s.reason, s.cause, s.location, s.logger, s.sensor, s.record_time,"
          " s.first_at, s.last_at, s.count FROM refused_records s" +
              where + " ORDER BY s.first_at, s.id",
          params);
  for (int i = 0; i < result.rows(); ++i) {
    RefusedRecord record;
    record.id = result.integer(i, 0);
    record.raw = result.bytes(i, 1);
    record.reason = result.text(i, 2);
    record.cause = result.text(i, 3);
    // The three key columns are written together or all left NULL by add_refused(), so testing the
    // logger is enough.
    if (!result.null(i, 5)) {
      record.key = result.key(i, 4);
    }
    record.record_time = result.optional_integer(i, 7);
    record.first_at = result.integer(i, 8);
    record.last_at = result.integer(i, 9);
    record.count = result.integer(i, 10);
    row(record);
  }
}

// Returns false if no record has this id, for example because it was removed already.
bool PostgresStorage::remove_refused(int64_t id) {
  return run("DELETE FROM refused_records WHERE id = $1", {number(id)}).changed() == 1;
}

// Counts the stations with records refused for their time since the given moment, and the stations
// heard in that period. The UNION adds refused stations to the heard ones without counting any
// twice, so refused never exceeds heard: with A, B and C storing records, and B and D refused,
// heard is 4 and refused is 2. If none was refused both are 0, so 0 heard does not mean that no
// station sent anything.
TimeRefusals PostgresStorage::time_refusals(int64_t since) {
  // A station is its location and logger; each sensor has its own data file and shuttle.
  // The stations heard, a walk over every station, are counted only when some were refused.
  Result result =
      run("WITH refused AS (SELECT DISTINCT location, logger FROM refused_records"
          "  WHERE last_at >= $1 AND cause IN ('future', 'past') AND location IS NOT NULL),"
          " heard AS (SELECT s.location, s.logger FROM stations s WHERE EXISTS"
          "  (SELECT 1 FROM oxygen_records r WHERE r.station_id = s.id AND r.received_at >= $1)"
          "  UNION SELECT location, logger FROM refused)"
          " SELECT CASE WHEN EXISTS (SELECT 1 FROM refused) THEN (SELECT COUNT(*) FROM heard)"
          " ELSE 0 END, (SELECT COUNT(*) FROM refused)",
          {number(since)});
  TimeRefusals refusals;
  if (result.rows() > 0) {
    refusals.stations_heard = result.integer(0, 0);
    refusals.stations_refused = result.integer(0, 1);
  }
  return refusals;
}

}  // namespace data_server
