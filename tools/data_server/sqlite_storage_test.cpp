// The SQLite engine and the listing and threshold commands, each test against a database
// of its own in a fresh temporary directory.
#include "tools/data_server/sqlite_storage.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "tools/data_server/command_line.hpp"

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

  OxygenRecord record(const StationKey& key, int64_t time, double oxygen = 7.9) {
    OxygenRecord r;
    r.key = key;
    r.time = time;
    r.oxygen = oxygen;
    r.temperature = 14.5;
    r.depth = 2;
    r.salinity = 33.0;
    r.status = 1;
    r.received_at = 5000;
    return r;
  }

  int run(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--database", path_});
    std::ostringstream out_stream;
    std::ostringstream err_stream;
    int status = run_command_line(args, out_stream, err_stream);
    if (out != nullptr) {
      *out = out_stream.str();
    }
    last_err_ = err_stream.str();
    return status;
  }

  std::string dir_;
  std::string path_;
  std::string last_err_;
};

const StationKey kPen1{"/etc/pen1", 7, 0};
const StationKey kPenA{"pen_a", 7, 0};

TEST_F(SqliteStorageTest, NewDatabaseHasTheSchemaVersionAndWal) {
  SqliteStorage storage(path_);
  EXPECT_EQ(storage.schema_version(), kSqliteSchemaVersion);
  EXPECT_EQ(storage.journal_mode(), "wal");
}

TEST_F(SqliteStorageTest, DatabaseOfANewerSchemaIsRefused) {
  { SqliteStorage storage(path_); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(SqliteStorage storage(path_), StorageError);
}

TEST_F(SqliteStorageTest, LastTimeIsTheNewestRecordOfThatSensorOnly) {
  SqliteStorage storage(path_);
  EXPECT_EQ(storage.last_oxygen_time(kPen1), 0);
  EXPECT_TRUE(storage.add_oxygen(record(kPen1, 1001)));
  EXPECT_TRUE(storage.add_oxygen(record(kPen1, 1003)));
  EXPECT_TRUE(storage.add_oxygen(record(kPen1, 1002)));
  EXPECT_TRUE(storage.add_oxygen(record(kPenA, 2000)));
  EXPECT_TRUE(storage.add_oxygen(record({"/etc/pen1", 7, 1}, 3000)));
  EXPECT_EQ(storage.last_oxygen_time(kPen1), 1003);
  EXPECT_EQ(storage.last_oxygen_time(kPenA), 2000);
  EXPECT_EQ(storage.last_oxygen_time({"/etc/pen1", 8, 0}), 0);
}

TEST_F(SqliteStorageTest, RecordSentAgainIsKeptOnce) {
  SqliteStorage storage(path_);
  EXPECT_TRUE(storage.add_oxygen(record(kPen1, 1001, 7.9)));
  EXPECT_FALSE(storage.add_oxygen(record(kPen1, 1001, 6.0)));
  int rows = 0;
  storage.list_oxygen({}, [&](const OxygenRecord& r) {
    ++rows;
    EXPECT_EQ(r.oxygen, 7.9);
  });
  EXPECT_EQ(rows, 1);
}

TEST_F(SqliteStorageTest, TextsWithQuotesAreStoredAsData) {
  SqliteStorage storage(path_);
  const StationKey odd{"pen'); DROP TABLE oxygen_records; --", 1, 0};
  EXPECT_TRUE(storage.add_oxygen(record(odd, 10)));
  EXPECT_TRUE(storage.add_oxygen(record(kPen1, 20)));
  EXPECT_EQ(storage.last_oxygen_time(odd), 10);
  EXPECT_EQ(storage.last_oxygen_time(kPen1), 20);
}

TEST_F(SqliteStorageTest, ThresholdsAreSetAndReplaced) {
  SqliteStorage storage(path_);
  EXPECT_FALSE(storage.thresholds(kPen1));
  storage.set_thresholds(kPen1, {5.0, 9.0, 6.5, 7.5, "auto"}, 100);
  storage.set_thresholds(kPen1, {5.5, 9.5, 6.0, 7.0, "manual"}, 200);
  auto thresholds = storage.thresholds(kPen1);
  ASSERT_TRUE(thresholds);
  EXPECT_EQ(thresholds->open, 6.0);
  EXPECT_EQ(thresholds->close, 7.0);
  EXPECT_EQ(thresholds->mode, "manual");
  EXPECT_FALSE(storage.thresholds(kPenA));
}

TEST_F(SqliteStorageTest, ListingIsCsvFilteredByStationAndTime) {
  {
    SqliteStorage storage(path_);
    storage.add_oxygen(record(kPen1, 1001));
    storage.add_oxygen(record(kPen1, 1002));
    storage.add_oxygen(record(kPen1, 1003));
    storage.add_oxygen(record({"a,b", 7, 0}, 1002));
    OxygenRecord failed = record(kPenA, 1002);
    failed.oxygen.reset();
    failed.status = 0;
    storage.add_oxygen(failed);
  }
  std::string out;
  ASSERT_EQ(run({"list", "oxygen", "--location", "/etc/pen1", "--from", "1002"}, &out), 0)
      << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "/etc/pen1,7,0,1003,7.9,14.5,2.0,33.0,1,5000\n");
  ASSERT_EQ(run({"list", "oxygen", "--to", "1002", "--from", "1002"}, &out), 0) << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "\"a,b\",7,0,1002,7.9,14.5,2.0,33.0,1,5000\n"
            "pen_a,7,0,1002,,14.5,2.0,33.0,0,5000\n");
  ASSERT_EQ(run({"list", "oxygen", "--logger", "8"}, &out), 0) << last_err_;
  EXPECT_EQ(out,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n");
}

TEST_F(SqliteStorageTest, ThresholdsCommandSetsWhatTheListShows) {
  ASSERT_EQ(run({"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5", "7.5"}), 0) << last_err_;
  std::string out;
  ASSERT_EQ(run({"list", "thresholds"}, &out), 0) << last_err_;
  EXPECT_NE(out.find("/etc/pen1,7,0,5.0,9.0,6.5,7.5,auto,"), std::string::npos) << out;

  const std::vector<std::string> bad[] = {
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "7.5", "6.5"},  // open above close
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "nan", "7.5"},
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5", "7.5", "a\"b"},
      {"thresholds", "/etc/pen1", "x", "0", "5", "9", "6.5", "7.5"},
      {"thresholds", "/etc/pen1", "7", "0", "5", "9", "6.5"},
  };
  for (const auto& args : bad) {
    EXPECT_EQ(run(args), 2) << args[6];
  }
  SqliteStorage storage(path_);
  EXPECT_EQ(storage.thresholds(kPen1)->open, 6.5);
}

}  // namespace
}  // namespace data_server
