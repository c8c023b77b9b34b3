// Which storage engine a database text names, and a factory that opens it:
//
//   farm.db, sqlite:farm.db                     SQLite, one file (created when missing)
//   postgresql://user@host:5432/farm            PostgreSQL, a libpq connection URI
//   postgres://...                              the same
//   postgresql:host=db dbname=farm user=farm    PostgreSQL, libpq's key=value form
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/data_server/storage.hpp"

namespace data_server {

enum class Engine { kSqlite, kPostgres };

struct DatabaseName {
  Engine engine = Engine::kSqlite;
  std::string target;  // the file (SQLite) or the libpq connection string (PostgreSQL)
};

DatabaseName parse_database_name(const std::string& text);
// The engine and target without a password, for a log line.
std::string describe_database(const DatabaseName& name);
// A factory that opens a new connection of the named database at each call (each thread of
// the server takes its own). The connections throw StorageError when they fail. A SQLite
// file is created by the factory's first connection only.
StorageFactory storage_factory(const DatabaseName& name);

}  // namespace data_server
