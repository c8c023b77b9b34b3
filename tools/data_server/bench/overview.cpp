// data-server-overview: what the farm overview's API costs for a large farm. A SQLite
// database in a temporary folder is filled with SENSORS sensors (four to a station) that
// each sent a record a minute for MINUTES minutes, with thresholds set and an injection
// state, and one in a hundred below its low level; the alarms are evaluated once; then
// GET /api/stations is timed RUNS times as it comes and RUNS times gzipped, beside the
// storage's query for it and the bare SQLite query of the same rows on the same file; and
// GET /api/injection/farm for the day, what the overview asks once a minute.
//
//   data-server-overview [--sensors N] [--minutes M] [--runs R]
//
// It reports medians and sizes; it judges no timing. Exits 1 when an answer fails.
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/database.hpp"
#include "tools/data_server/web_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int sensors = 20000;
  int minutes = 60;
  int runs = 5;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The rows the overview shows, read with no server around them: per sensor its newest
// record by the earlier of station and arrival time, its latest state, thresholds and
// interval and its station's clock offset over the last hour; the text
// the SQLite engine runs for them. Returns the rows read.
int64_t bare_query(sqlite3* db) {
  const char* sql =
      "SELECT s.location, s.logger, s.sensor,"
      " r.time, r.oxygen, r.temperature, r.depth, r.salinity, r.status, r.received_at,"
      " i.state, i.record_time, i.received_at,"
      " t.low, t.high, t.open, t.close, t.mode, t.unit, t.flow_rate, v.seconds,"
      " CASE WHEN s.sensor = (SELECT MIN(f.sensor) FROM stations f"
      "  WHERE f.location = s.location AND f.logger = s.logger)"
      " THEN (SELECT MIN(c.received_at - c.time) FROM oxygen_records c"
      "  WHERE c.station_id = s.id AND c.received_at >= 1766696400) END"
      " FROM stations s"
      " LEFT JOIN oxygen_records r ON r.id = (SELECT o.id FROM oxygen_records o"
      "  WHERE o.station_id = s.id ORDER BY min(o.time, o.received_at) DESC, o.time DESC"
      "  LIMIT 1)"
      " LEFT JOIN injection_states i ON i.id = (SELECT j.id FROM injection_states j"
      "  WHERE j.station_id = s.id ORDER BY j.received_at DESC, j.id DESC LIMIT 1)"
      " LEFT JOIN thresholds t ON t.station_id = s.id"
      " LEFT JOIN station_intervals v ON v.station_id = s.id"
      " ORDER BY s.location, s.logger, s.sensor";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::cerr << "data-server-overview: " << sqlite3_errmsg(db) << "\n";
    return -1;
  }
  int64_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&]() -> int { return i + 1 < argc ? std::max(1, std::atoi(argv[++i])) : 1; };
    if (word == "--sensors") {
      options.sensors = value();
    } else if (word == "--minutes") {
      options.minutes = value();
    } else if (word == "--runs") {
      options.runs = value();
    } else {
      std::cerr << "usage: data-server-overview [--sensors N] [--minutes M] [--runs R]\n";
      return 2;
    }
  }
  std::string base = (std::filesystem::temp_directory_path() / "data-server-overview-XXXXXX");
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("data-server-overview: mkdtemp");
    return 1;
  }
  const std::string file = base + "/farm.db";
  data_server::StorageFactory factory =
      data_server::storage_factory(data_server::parse_database_name("sqlite:" + file));
  const int64_t now = 1766700000;
  int result = 0;
  {
    Clock::time_point filling = Clock::now();
    std::unique_ptr<data_server::Storage> storage = factory();
    storage->begin_group();
    for (int n = 0; n < options.sensors; ++n) {
      data_server::StationKey key{"farm/pen" + std::to_string(10000 + n / 4), 7, n % 4};
      bool low = n % 100 == 0;
      for (int m = options.minutes; m >= 0; --m) {
        data_server::OxygenRecord record;
        record.key = key;
        record.time = now - 60 * m - n % 60;
        record.received_at = record.time + 2;
        record.oxygen = low ? 3.8 : 7.0 + 0.01 * (n % 90);
        record.temperature = 14.5;
        record.depth = 2;
        record.salinity = 33.0;
        record.status = 1;
        storage->add_oxygen(record);
      }
      storage->add_state(
          {key, low ? "injecting" : "not_injecting", now - n % 60, now - n % 60 + 2});
      storage->set_thresholds(key, {5.0, 10.0, 6.5, 7.5, "auto"}, now - 86400);
    }
    storage->commit_group();
    std::printf("data-server-overview: %d sensors, %d minutes of records each, filled in %.1f s\n",
                options.sensors, options.minutes, ms_since(filling) / 1000);
  }

  data_server::AlarmMonitor alarms({}, factory, [now] { return now; });
  data_server::WebOptions web_options;
  web_options.port = 0;
  web_options.clock = [now] { return now; };
  data_server::WebServer web(web_options, factory, &alarms);
  std::string error;
  if (!alarms.open(&error) || !web.start(&error)) {
    std::cerr << "data-server-overview: " << error << "\n";
    return 1;
  }
  Clock::time_point evaluating = Clock::now();
  alarms.evaluate(now);
  std::printf("alarm evaluation: %.0f ms\n", ms_since(evaluating));

  httplib::Client client("127.0.0.1", web.port());
  client.set_read_timeout(60);
  client.set_decompress(false);
  for (bool gzip : {false, true}) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int run = 0; run < options.runs; ++run) {
      httplib::Headers headers;
      if (gzip) {
        headers.emplace("Accept-Encoding", "gzip");
      }
      Clock::time_point asked = Clock::now();
      httplib::Result answer = client.Get("/api/stations", headers);
      times.push_back(ms_since(asked));
      if (!answer || answer->status != 200) {
        std::cerr << "data-server-overview: /api/stations failed\n";
        result = 1;
        break;
      }
      bytes = answer->body.size();
    }
    std::printf("/api/stations%s: %.0f ms (median of %d), %zu bytes\n", gzip ? ", gzip" : "",
                median(times), options.runs, bytes);
  }

  {
    const int64_t day = now - now % 86400;
    const std::string path =
        "/api/injection/farm?days=" + std::to_string(day) + "," + std::to_string(day + 86400);
    std::vector<double> times;
    size_t bytes = 0;
    for (int run = 0; run < options.runs && result == 0; ++run) {
      Clock::time_point asked = Clock::now();
      httplib::Result answer = client.Get(path);
      times.push_back(ms_since(asked));
      if (!answer || answer->status != 200) {
        std::cerr << "data-server-overview: /api/injection/farm failed\n";
        result = 1;
        break;
      }
      bytes = answer->body.size();
    }
    std::printf("/api/injection/farm: %.0f ms (median of %d), %zu bytes\n", median(times),
                options.runs, bytes);
  }

  {
    std::unique_ptr<data_server::Storage> storage = factory();
    std::vector<double> times;
    for (int run = 0; run < options.runs; ++run) {
      Clock::time_point asked = Clock::now();
      int64_t rows = 0;
      storage->overview(now - 3600, std::nullopt,
                        [&](const data_server::SensorOverview&) { ++rows; });
      times.push_back(ms_since(asked));
    }
    std::printf("the storage's overview query: %.0f ms (median of %d)\n", median(times),
                options.runs);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    std::vector<double> times;
    int64_t rows = 0;
    for (int run = 0; run < options.runs; ++run) {
      Clock::time_point asked = Clock::now();
      rows = bare_query(db);
      times.push_back(ms_since(asked));
    }
    std::printf("bare SQLite query of the same rows: %.0f ms (median of %d), %lld rows\n",
                median(times), options.runs, static_cast<long long>(rows));
  }
  sqlite3_close(db);
  web.stop();
  std::filesystem::remove_all(base);
  return result;
}
