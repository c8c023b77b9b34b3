/*
 * Measures how many record commits a second a single SQLite connection sustains. A short-lived
 * SqliteStorage sets up the file first, then the function opens its own connection, prepares five
 * statements once and rebinds them on every turn until the time is up. The counter of committed
 * turns also picks the next logger and record time.
 */
#include "bare_loop.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/data_server/sqlite_storage.hpp"

namespace data_server_bench {

using Clock = std::chrono::steady_clock;

double bare_loop(const std::string& path, const char* synchronous, int seconds,
                 BareCommits commits) {
  { data_server::SqliteStorage schema(path); }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    return 0;
  }
  std::string pragmas = std::string("PRAGMA journal_mode = WAL; PRAGMA synchronous = ") +
                        synchronous + "; PRAGMA foreign_keys = ON";
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  // The loop picks statements by position, so the order matters: 0 and 1 station, 2 record, 3
  // state, 4 thresholds.
  const char* texts[] = {
      "INSERT OR IGNORE INTO stations (location, logger, sensor) VALUES (?1, ?2, ?3)",
      "SELECT id FROM stations WHERE location = ?1 AND logger = ?2 AND sensor = ?3",
      "INSERT OR IGNORE INTO oxygen_records (station_id, time, oxygen, temperature,"
      " depth, salinity, status, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      "INSERT OR IGNORE INTO injection_states (station_id, state, record_time,"
      " received_at) VALUES (?1, ?2, ?3, ?4)",
      "SELECT t.low, t.high, t.open, t.close, t.mode FROM thresholds t"
      " JOIN stations s ON s.id = t.station_id"
      " WHERE s.location = ?1 AND s.logger = ?2 AND s.sensor = ?3",
  };
  sqlite3_stmt* statements[5] = {};
  for (int i = 0; i < 5; ++i) {
    sqlite3_prepare_v2(db, texts[i], -1, &statements[i], nullptr);
  }
  // Drops any rows and resets, so the statement can be bound again.
  auto run = [](sqlite3_stmt* statement) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_reset(statement);
  };
  int64_t records = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point end = started + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // Cycles through 300 loggers: records 0 and 300 both use 1000, record 299 uses 1299.
    int64_t logger = 1000 + records % 300;
    for (int pass = 0; pass < 2; ++pass) {  // the record's row, then the state's
      for (int i : {0, 1}) {
        sqlite3_bind_text(statements[i], 1, "bare/pen", -1, SQLITE_STATIC);
        sqlite3_bind_int64(statements[i], 2, logger);
        sqlite3_bind_int64(statements[i], 3, 0);
      }
      run(statements[0]);
      // Not passed to run, because the id must be read before the reset.
      sqlite3_step(statements[1]);
      int64_t station = sqlite3_column_int64(statements[1], 0);
      sqlite3_reset(statements[1]);
      // The split comes after the second station lookup; the new transaction holds the state and
      // the thresholds read.
      if (pass == 1 && commits == BareCommits::kPerRecordAndState) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      }
      if (pass == 0) {
        sqlite3_stmt* insert = statements[2];
        sqlite3_bind_int64(insert, 1, station);
        // Grows with the count, so logger 1000 gets 1700000000, then 1700000300.
        sqlite3_bind_int64(insert, 2, 1700000000 + records);
        for (int column = 3; column <= 6; ++column) {
          sqlite3_bind_double(insert, column, 7.9);
        }
        sqlite3_bind_int64(insert, 7, 1);
        sqlite3_bind_int64(insert, 8, 1700000000);
        run(insert);
      } else {
        sqlite3_stmt* insert = statements[3];
        sqlite3_bind_int64(insert, 1, station);
        sqlite3_bind_text(insert, 2, "not_injecting", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 3, 1700000000 + records);
        sqlite3_bind_int64(insert, 4, 1700000000);
        run(insert);
      }
    }
    sqlite3_bind_text(statements[4], 1, "bare/pen", -1, SQLITE_STATIC);
    sqlite3_bind_int64(statements[4], 2, logger);
    sqlite3_bind_int64(statements[4], 3, 0);
    run(statements[4]);
    // A turn counts once, by its last commit, even when split in two.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
      ++records;
    }
  }
  // The last turn may pass the deadline, so the real time divides: 2050 records in 20.5 s give
  // 100.
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  // sqlite3_close refuses to close while statements remain unfinalized.
  for (sqlite3_stmt* statement : statements) {
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return static_cast<double>(records) / elapsed;
}

}  // namespace data_server_bench
