// What only the SQLite engine has: its schema version, WAL mode and upgrades. The cases that
// both engines share are in storage_test.cpp.
#include "tools/data_server/sqlite_storage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "tools/data_server/database.hpp"

namespace data_server {
namespace {

class SqliteStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = (std::filesystem::temp_directory_path() / "data-server-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    dir_ = base;
    path_ = dir_ + "/farm.db";
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string path_;
};

const StationKey kPen1{"/etc/pen1", 7, 0};

TEST_F(SqliteStorageTest, NewDatabaseHasTheSchemaVersionWalAndSyncedCommits) {
  SqliteStorage storage(path_);
  EXPECT_EQ(storage.schema_version(), kSqliteSchemaVersion);
  EXPECT_EQ(storage.journal_mode(), "wal");
  EXPECT_EQ(storage.synchronous(), 2);
}

OxygenRecord record_at(int64_t time) {
  OxygenRecord record;
  record.key = {"/etc/pen1", 7, 0};
  record.time = time;
  record.received_at = time;  // arrived on time: the last time is the station time
  record.oxygen = 7.9;
  record.status = 1;
  return record;
}

struct FileFault {
  const char* label;
  const char* file;  // "" for the database file, "-wal" for its WAL
  bool replace;      // put another file in its place, else remove it
  const char* said;
};

// Whatever happens to either file, the engine says so and writes nothing more: not as a
// group, not as a change of its own, not as a single record.
TEST_F(SqliteStorageTest, RemovedOrReplacedFileStopsEveryWrite) {
  const FileFault faults[] = {
      {"database removed", "", false, "farm.db was removed"},
      {"database replaced", "", true, "farm.db was replaced"},
      {"wal removed", "-wal", false, "farm.db-wal was removed"},
      {"wal replaced", "-wal", true, "farm.db-wal was replaced"},
  };
  for (const FileFault& fault : faults) {
    SCOPED_TRACE(fault.label);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    SqliteStorage storage(path_);
    storage.begin_group();
    ASSERT_TRUE(storage.add_oxygen(record_at(1001)));
    storage.commit_group();
    EXPECT_EQ(storage.storage_health(), "");

    std::string file = path_ + fault.file;
    if (fault.replace) {
      std::filesystem::copy_file(file, file + ".copy");
      std::filesystem::rename(file + ".copy", file);
    } else {
      std::filesystem::remove(file);
    }
    EXPECT_NE(storage.storage_health().find(fault.said), std::string::npos)
        << storage.storage_health();
    EXPECT_THROW(storage.begin_group(), StorageError);
    EXPECT_THROW(storage.add_oxygen(record_at(1002)), StorageError);
    EXPECT_THROW(storage.set_thresholds(record_at(0).key, {5, 9, 6, 7, "auto"}, 1), StorageError);
    EXPECT_EQ(std::filesystem::exists(file), fault.replace);
  }
}

// A file taken away after the group's writes and before its commit: the commit is refused
// and rolled back; the file, put back, holds only what was committed before.
TEST_F(SqliteStorageTest, GroupIsNotCommittedIntoAFileThatWentAway) {
  const std::string aside = dir_ + "/aside.db";
  {
    SqliteStorage storage(path_);
    storage.begin_group();
    storage.add_oxygen(record_at(1001));
    storage.commit_group();
    storage.begin_group();
    storage.add_oxygen(record_at(1002));
    std::filesystem::rename(path_, aside);
    EXPECT_THROW(storage.commit_group(), StorageError);
  }
  std::filesystem::rename(aside, path_);
  SqliteStorage storage(path_, false);
  EXPECT_EQ(storage.last_oxygen_time(record_at(0).key), 1001);
}

// The server's connections come from one factory: only its first may create the file, so
// a database removed while the server runs is never replaced by an empty one.
TEST_F(SqliteStorageTest, FactoryCreatesTheFileOnlyAtItsFirstConnection) {
  StorageFactory factory = storage_factory(parse_database_name(path_));
  factory().reset();
  EXPECT_TRUE(std::filesystem::exists(path_));
  factory().reset();
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  EXPECT_THROW(factory(), StorageError);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SqliteStorageTest, DatabaseOfANewerSchemaIsRefused) {
  { SqliteStorage storage(path_); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(SqliteStorage storage(path_), StorageError);
}

TEST_F(SqliteStorageTest, DatabaseOfTheFirstSchemaIsUpgradedWithItsRecords) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  const char* v1 =
      "CREATE TABLE stations (id INTEGER PRIMARY KEY, location TEXT NOT NULL,"
      " logger INTEGER NOT NULL, sensor INTEGER NOT NULL, UNIQUE (location, logger, sensor));"
      "CREATE TABLE oxygen_records (id INTEGER PRIMARY KEY, station_id INTEGER NOT NULL,"
      " time INTEGER NOT NULL, oxygen REAL, temperature REAL, depth REAL, salinity REAL,"
      " status INTEGER NOT NULL, received_at INTEGER NOT NULL);"
      "CREATE UNIQUE INDEX oxygen_records_station_time ON oxygen_records (station_id, time);"
      "CREATE TABLE injection_states (id INTEGER PRIMARY KEY, station_id INTEGER NOT NULL,"
      " state TEXT NOT NULL, record_time INTEGER, received_at INTEGER NOT NULL);"
      "CREATE UNIQUE INDEX injection_states_station_record"
      " ON injection_states (station_id, record_time);"
      "CREATE TABLE thresholds (station_id INTEGER PRIMARY KEY, low REAL NOT NULL,"
      " high REAL NOT NULL, open REAL NOT NULL, close REAL NOT NULL, mode TEXT NOT NULL,"
      " updated_at INTEGER NOT NULL);"
      "INSERT INTO stations VALUES (1, '/etc/pen1', 7, 0);"
      "INSERT INTO oxygen_records VALUES (1, 1, 1001, 7.9, 14.5, 2, 33.0, 1, 5000);"
      "INSERT INTO thresholds VALUES (1, 5, 9, 6.5, 7.5, 'auto', 100);"
      "PRAGMA user_version = 1;";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  SqliteStorage storage(path_);
  EXPECT_EQ(storage.schema_version(), kSqliteSchemaVersion);
  EXPECT_EQ(storage.last_oxygen_time(kPen1), 1001);
  EXPECT_EQ(storage.thresholds(kPen1)->open, 6.5);
  storage.set_thresholds(kPen1, {5.0, 9.0, 6.0, 7.0, "auto"}, 200, {"192.0.2.1", ""});
  int changes = 0;
  storage.list_threshold_changes({}, [&](const ThresholdChange&) { ++changes; });
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace data_server
