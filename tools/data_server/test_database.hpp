// For the data server's tests: a fresh database of either engine for one test, so that the
// same cases run against SQLite and PostgreSQL, in parallel.
//
// SQLite: a file in a new temporary directory. PostgreSQL: a new database on the test
// cluster that scripts/postgres-cluster started for the CTest run (its state folder named by
// DATA_SERVER_TEST_POSTGRES); where that cluster could not be had, the case is skipped with
// the reason the script gave.
#pragma once

#include <string>

#include "tools/data_server/storage.hpp"

namespace data_server {

enum class TestEngine { kSqlite, kPostgres };

// "SQLite", "PostgreSQL": for parameterised test names.
std::string test_engine_name(TestEngine engine);

class TestDatabase {
 public:
  explicit TestDatabase(TestEngine engine);
  ~TestDatabase();  // drops the database and removes the directory
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Empty when the database is there; else why not (skip the case with it).
  const std::string& unavailable() const {
    return unavailable_;
  }
  // The text for --database ("sqlite:/tmp/.../farm.db", "postgresql://...").
  const std::string& name() const {
    return name_;
  }
  // A temporary directory of the test's own (for other files).
  const std::string& dir() const {
    return dir_;
  }
  StorageFactory factory() const;
  std::unique_ptr<Storage> open() const {
    return factory()();
  }

 private:
  TestEngine engine_;
  std::string dir_;
  std::string name_;
  std::string admin_;     // the cluster's maintenance database
  std::string database_;  // the PostgreSQL database made for the test
  std::string unavailable_;
};

}  // namespace data_server
