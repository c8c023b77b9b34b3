// data-server-load: many stations uploading at once to one data server, for a bounded time,
// while a browser keeps reading the overview: what the server holds, and that nothing is
// lost. Every station has a logger number of its own and speaks as shuttle does (one
// connection per request: the last time once, then per record the record, its state and
// the thresholds). At the end every station's records are counted in the database.
//
//   data-server-load [--database DB] [--stations N] [--seconds S] [--threads T]
//
// DB as for data-server (SQLite by default, in a temporary folder: TMPDIR names the disk).
// On a shared database the stations' location is unique to the run, so earlier runs are not
// counted. Exits 1 when a record is missing or stored twice, 0 otherwise; it reports
// figures, it judges no timing.
//
// With SQLite the run ends with the reference: a bare loop on the same disk that runs the
// statements the server runs for a record and its state (the station's row, the record,
// the state, the thresholds), one transaction per record, once with every commit synced
// (FULL, as the server) and once with NORMAL, each for the same time as the server ran.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_loop.hpp"
#include "tools/data_server/alarms.hpp"
#include "tools/data_server/database.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/web_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using data_server::StationKey;

struct Options {
  std::string database;
  int stations = 300;
  int seconds = 20;
  int threads = 64;
};

// One request on its own connection; the reply, "" when it failed.
std::string exchange(uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return "";
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string bytes = text + "\r\r" + std::string(1, '\0');
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      pollfd readable = {fd, POLLIN, 0};
      while (poll(&readable, 1, 30000) > 0) {
        char chunk[512];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          break;
        }
        reply.append(chunk, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return reply;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

int run(const Options& options) {
  std::string temporary;
  std::string database = options.database;
  if (database.empty()) {
    std::string base =
        (std::filesystem::temp_directory_path() / "data-server-load-XXXXXX").string();
    if (mkdtemp(base.data()) == nullptr) {
      std::perror("data-server-load: mkdtemp");
      return 1;
    }
    temporary = base;
    database = "sqlite:" + temporary + "/farm.db";
  }
  data_server::DatabaseName name = data_server::parse_database_name(database);
  data_server::StorageFactory factory = data_server::storage_factory(name);

  data_server::ServerOptions station_options;
  station_options.port = 0;
  station_options.max_connections = 4096;
  // The stations stand for as many of a farm's addresses: all of them come from loopback.
  station_options.max_connections_per_address = 4096;
  data_server::StationServer station(station_options, factory);
  data_server::AlarmMonitor alarms({}, factory);
  data_server::WebOptions web_options;
  web_options.port = 0;
  data_server::WebServer web(web_options, factory, &alarms);
  std::string error;
  if (!station.start(&error) || !alarms.open(&error) || !web.start(&error)) {
    std::cerr << "data-server-load: " << error << "\n";
    return 1;
  }
  alarms.start(5000);

  std::string location =
      "load-" + std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000) +
      "/pen";
  std::printf("data-server-load: %d stations, %d threads, %d s, %s\n", options.stations,
              options.threads, options.seconds, data_server::describe_database(name).c_str());

  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> failures{0};
  std::vector<int64_t> sent(static_cast<size_t>(options.stations), 0);  // records stored
  Clock::time_point started = Clock::now();
  Clock::time_point end = started + std::chrono::seconds(options.seconds);
  const int64_t first_time = 1700000000;

  std::vector<std::thread> uploaders;
  for (int t = 0; t < options.threads; ++t) {
    uploaders.emplace_back([&, t] {
      for (int64_t round = 0; Clock::now() < end; ++round) {
        for (int s = t; s < options.stations && Clock::now() < end; s += options.threads) {
          std::string where = location + "/oxygen/" + std::to_string(1000 + s) + "/0";
          std::string state_path = location + "/state/" + std::to_string(1000 + s) + "/0";
          std::string config_path = location + "/configuration/" + std::to_string(1000 + s) + "/0";
          if (round == 0) {
            exchange(station.port(), "GET /" + where + "/last");
            ++requests;
          }
          int64_t time = first_time + round * 60;
          char record[200];
          std::snprintf(record, sizeof record,
                        "/?oxy=%.1f&temp=14.5&time=%lld&depth=2&salinity=33.0&status=1",
                        6.0 + static_cast<double>((round + s) % 30) / 10.0,
                        static_cast<long long>(time));
          std::string reply = exchange(station.port(), "PUT /" + where + record);
          ++requests;
          if (reply == "{\"result\": \"stored\"}") {
            ++sent[static_cast<size_t>(s)];
          } else {
            ++failures;
            continue;
          }
          exchange(station.port(), "PUT /" + state_path + "/?state=not_injecting");
          exchange(station.port(), "GET /" + config_path);
          requests += 2;
        }
      }
    });
  }

  // A browser with the overview open, asking all the time.
  std::vector<double> page_ms;
  std::thread browser([&] {
    httplib::Client client("127.0.0.1", web.port());
    client.set_read_timeout(60, 0);
    while (Clock::now() < end) {
      Clock::time_point asked = Clock::now();
      httplib::Result stations = client.Get("/api/stations");
      httplib::Result alarm_list = client.Get("/api/alarms");
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      if (stations && stations->status == 200 && alarm_list) {
        page_ms.push_back(ms);
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  for (std::thread& thread : uploaders) {
    thread.join();
  }
  browser.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  alarms.stop();
  web.stop();
  data_server::ServerCounters counters = station.counters();
  station.stop();

  // Every record sent is in the database, once.
  std::unique_ptr<data_server::Storage> storage = factory();
  int64_t total_sent = 0;
  int64_t missing = 0;
  int64_t extra = 0;
  for (int s = 0; s < options.stations; ++s) {
    data_server::ListFilter filter;
    filter.location = location;
    filter.logger = 1000 + s;
    filter.sensor = 0;
    std::map<int64_t, int> times;
    storage->list_oxygen(filter, [&](const data_server::OxygenRecord& r) { ++times[r.time]; });
    int64_t expected = sent[static_cast<size_t>(s)];
    total_sent += expected;
    for (int64_t round = 0; round < expected; ++round) {
      auto found = times.find(first_time + round * 60);
      if (found == times.end()) {
        ++missing;
      } else {
        extra += found->second - 1;
        times.erase(found);
      }
    }
    extra += static_cast<int64_t>(times.size());
  }
  storage.reset();
  double bare_full = 0;
  double bare_normal = 0;
  if (name.engine == data_server::Engine::kSqlite) {
    std::string folder = std::filesystem::path(name.target).parent_path().string();
    std::string bare =
        (folder.empty() ? std::string(".") : folder) + "/bare-" + std::to_string(getpid()) + ".db";
    bare_full = data_server_bench::bare_loop(bare, "FULL", options.seconds);
    bare_normal = data_server_bench::bare_loop(bare + "-normal", "NORMAL", options.seconds);
    for (const char* suffix : {"", "-wal", "-shm", "-normal", "-normal-wal", "-normal-shm"}) {
      std::filesystem::remove(bare + suffix);
    }
  }
  if (!temporary.empty()) {
    std::filesystem::remove_all(temporary);
  }

  std::printf("requests:          %llu in %.1f s, %.0f per second\n",
              static_cast<unsigned long long>(requests.load()), elapsed,
              static_cast<double>(requests.load()) / elapsed);
  std::printf("records stored:    %lld, %.0f per second\n", static_cast<long long>(total_sent),
              static_cast<double>(total_sent) / elapsed);
  std::printf("failed requests:   %llu\n", static_cast<unsigned long long>(failures.load()));
  std::printf(
      "overview (API) while uploading: %zu reads, median %.1f ms, 95%% %.1f ms, max %.1f ms\n",
      page_ms.size(), percentile(page_ms, 0.5), percentile(page_ms, 0.95),
      percentile(page_ms, 1.0));
  std::printf("lost records:      %lld, stored twice or unasked: %lld\n",
              static_cast<long long>(missing), static_cast<long long>(extra));
  std::printf("groups committed:  %llu, %.1f records and states per group\n",
              static_cast<unsigned long long>(counters.groups),
              counters.groups == 0 ? 0.0
                                   : static_cast<double>(counters.stored + counters.duplicates) /
                                         static_cast<double>(counters.groups));
  if (bare_full > 0 && bare_normal > 0) {
    double server_rate = static_cast<double>(total_sent) / elapsed;
    std::printf("bare SQLite loop, a synced commit per record (FULL): %.0f records per second\n",
                bare_full);
    std::printf("bare SQLite loop, a commit per record, NORMAL:       %.0f records per second\n",
                bare_normal);
    std::printf("server / bare FULL: %.2f, server / bare NORMAL: %.2f\n", server_rate / bare_full,
                server_rate / bare_normal);
  }
  return missing == 0 && extra == 0 && total_sent > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "data-server-load: " << word << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (word == "--database") {
      options.database = value();
    } else if (word == "--stations") {
      options.stations = std::max(1, std::atoi(value().c_str()));
    } else if (word == "--seconds") {
      options.seconds = std::max(1, std::atoi(value().c_str()));
    } else if (word == "--threads") {
      options.threads = std::max(1, std::atoi(value().c_str()));
    } else {
      std::cerr << "usage: data-server-load [--database DB] [--stations N] [--seconds S]"
                   " [--threads T]\n";
      return 2;
    }
  }
  options.threads = std::min(options.threads, options.stations);
  try {
    return run(options);
  } catch (const data_server::StorageError& failure) {
    std::cerr << "data-server-load: " << failure.what() << "\n";
    return 1;
  }
}
