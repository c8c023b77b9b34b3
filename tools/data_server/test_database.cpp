/*
 * Gives one test its own database and takes it away again. The constructor makes a temporary
 * directory, then either names a SQLite file in it or creates a PostgreSQL database on the cluster
 * described by the state folder. A failed step sets unavailable_ and returns with name_ still
 * empty, so a test must look at unavailable() before it uses factory().
 */
#include "tools/data_server/test_database.hpp"

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include "tools/data_server/database.hpp"

namespace data_server {

namespace {

// A file that cannot be read gives an empty string, just like an empty first line. The constructor
// counts on this: no "unavailable" file means there is no reason to skip.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Runs one statement on the cluster's maintenance database; empty when it worked.
std::string admin_statement(const std::string& connection, const std::string& sql) {
  PGconn* conn = PQconnectdb(connection.c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK) {
      error = PQerrorMessage(conn);
    }
    PQclear(result);
  }
  // PQfinish is due even after a failed connection; the error text was copied into a std::string
  // before, as it belongs to conn.
  PQfinish(conn);
  return error;
}

}  // namespace

std::string test_engine_name(TestEngine engine) {
  return engine == TestEngine::kSqlite ? "SQLite" : "PostgreSQL";
}

TestDatabase::TestDatabase(TestEngine engine) : engine_(engine) {
  std::string base = (std::filesystem::temp_directory_path() / "data-server-XXXXXX").string();
  // mkdtemp writes the real name over the X's in place, so base holds the path of the new
  // directory afterwards.
  if (mkdtemp(base.data()) == nullptr) {
    unavailable_ = "cannot make a temporary directory";
    return;
  }
  dir_ = base;
  if (engine == TestEngine::kSqlite) {
    name_ = "sqlite:" + dir_ + "/farm.db";
    return;
  }
  const char* state = getenv("DATA_SERVER_TEST_POSTGRES");
  if (state == nullptr) {
    unavailable_ = "no PostgreSQL test cluster: run the tests through ctest";
    return;
  }
  std::string reason = first_line(std::string(state) + "/unavailable");
  if (!reason.empty()) {
    unavailable_ = reason;
    return;
  }
  admin_ = first_line(std::string(state) + "/conninfo");
  if (admin_.empty()) {
    unavailable_ =
        "the PostgreSQL test cluster did not start (see the postgres_cluster_start test)";
    return;
  }
  // Names made of digits and letters only: they go into CREATE DATABASE as they stand.
  std::random_device random;
  // The process id keeps tests running in parallel apart, the random number the databases within
  // one process.
  database_ = "t" + std::to_string(getpid()) + "_" + std::to_string(random() % 1000000000);
  std::string error = admin_statement(admin_, "CREATE DATABASE " + database_);
  if (!error.empty()) {
    unavailable_ = "cannot make a test database: " + error;
    // Cleared so that the destructor does not try to drop a database that was never made.
    database_.clear();
    return;
  }
  name_ = admin_.substr(0, admin_.rfind('/') + 1) + database_;
}

TestDatabase::~TestDatabase() {
  if (!database_.empty()) {
    // FORCE ends sessions that are still connected; without it they would make the drop fail.
    admin_statement(admin_, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

StorageFactory TestDatabase::factory() const {
  return storage_factory(parse_database_name(name_));
}

}  // namespace data_server
