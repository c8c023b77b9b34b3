#include "tools/data_server/database.hpp"

#include <atomic>
#include <regex>

#include "tools/data_server/postgres_storage.hpp"
#include "tools/data_server/sqlite_storage.hpp"

namespace data_server {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

DatabaseName parse_database_name(const std::string& text) {
  if (starts_with(text, "postgresql://") || starts_with(text, "postgres://")) {
    return {Engine::kPostgres, text};
  }
  if (starts_with(text, "postgresql:")) {
    return {Engine::kPostgres, text.substr(std::string("postgresql:").size())};
  }
  if (starts_with(text, "sqlite:")) {
    return {Engine::kSqlite, text.substr(std::string("sqlite:").size())};
  }
  return {Engine::kSqlite, text};
}

std::string describe_database(const DatabaseName& name) {
  if (name.engine == Engine::kSqlite) {
    return "SQLite " + name.target;
  }
  // user:password@ in a URI, password=... in the key=value form.
  std::string shown =
      std::regex_replace(name.target, std::regex("://([^:@/]*):[^@/]*@"), "://$1:***@");
  shown = std::regex_replace(shown, std::regex("password\\s*=\\s*('[^']*'|\\S*)"), "password=***");
  return "PostgreSQL " + shown;
}

StorageFactory storage_factory(const DatabaseName& name) {
  if (name.engine == Engine::kPostgres) {
    return [target = name.target]() -> std::unique_ptr<Storage> {
      return std::make_unique<PostgresStorage>(target);
    };
  }
  // Only the first connection may create the file. A later one that finds it missing
  // (removed while the server runs) must not put an empty database in its place, where
  // thresholds and alarm history would quietly start again from nothing.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  return [target = name.target, opened]() -> std::unique_ptr<Storage> {
    auto storage = std::make_unique<SqliteStorage>(target, !opened->load());
    opened->store(true);
    return storage;
  };
}

}  // namespace data_server
