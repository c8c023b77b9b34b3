// shuttle's catch-up: a backlog of record lines in the data file, uploaded to the data
// server on loopback (SQLite), in records a second, and what bounds it. Three references,
// measured in the same run: a minimal client that makes the same connections per record
// (the record, its injection state, the thresholds: one connection each, after one for
// the server's last time) and does nothing else; shuttle against a connection-only server
// that answers each request with the reply the real server gave to its kind and stores
// nothing (the cost of the connections alone); and the bare SQLite loop with a synced
// commit each for the record and its state, on the same disk (the cost of the storage
// alone, as a lone station's exchanges get it). Each run gets a fresh database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
#include "tools/data_server/bench/bare_loop.hpp"
#include "tools/data_server/database.hpp"
#include "tools/data_server/station_server.hpp"

#ifndef SHUTTLE_BINARY
#error "SHUTTLE_BINARY must name shuttle"
#endif

namespace bench {

namespace {

constexpr const char kLocation[] = "pen1";
constexpr int kLogger = 7;
constexpr long kFirstTime = 1700000000;

// One request on a connection of its own, answered by one read, as shuttle does; the
// reply in *reply when given.
bool exchange(uint16_t port, const std::string& request, std::string* reply = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, request.c_str(), request.size() + 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size() + 1);
  char answer[512];
  ssize_t n = ok ? recv(fd, answer, sizeof answer, 0) : -1;
  ok = n > 0;
  if (ok && reply != nullptr) {
    reply->assign(answer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The kind of a request, by what it asks for: the key of the connection-only server's
// replies.
std::string request_kind(const std::string& request) {
  for (const char* kind : {"/last", "/oxygen", "/state", "/configuration"}) {
    if (request.find(kind) != std::string::npos) {
      return kind;
    }
  }
  return "";
}

// A server that accepts a connection, reads the request to its NUL, answers with the reply
// of its kind and closes: the connections of an exchange without any storage.
class ConnectionOnlyServer {
 public:
  explicit ConnectionOnlyServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {}
  ~ConnectionOnlyServer() {
    stop();
  }

  bool start() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    if (listener_ < 0) {
      return;
    }
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    close(listener_);
    listener_ = -1;
  }

  uint16_t port() const {
    return port_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      std::string request;
      char chunk[512];
      while (request.find('\0') == std::string::npos) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          break;
        }
        request.append(chunk, static_cast<size_t>(n));
      }
      auto found = replies_.find(request_kind(request));
      if (found != replies_.end()) {
        send(fd, found->second.data(), found->second.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
  }

  std::map<std::string, std::string> replies_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::string record_line(int i) {
  char line[128];
  std::snprintf(line, sizeof line, "%ld %.1f 14.5 2 33.0 1 %d\n", kFirstTime + 60L * i,
                6.0 + (i % 30) / 10.0, i % 2);
  return line;
}

// The requests of the minimal client: the server's last time, then per record the record,
// its state and the thresholds.
std::string last_request() {
  return std::string("GET /") + kLocation + "/oxygen/" + std::to_string(kLogger) + "/0/last\r\r";
}

std::vector<std::string> record_requests(int i) {
  std::string base = std::string("/") + kLocation;
  std::string logger = "/" + std::to_string(kLogger) + "/0";
  char record[200];
  std::snprintf(record, sizeof record,
                "PUT %s/oxygen%s/?oxy=%.1f&temp=14.5&time=%ld&depth=2&salinity=33.0&status=1\r\r",
                base.c_str(), logger.c_str(), 6.0 + (i % 30) / 10.0, kFirstTime + 60L * i);
  const char* state = i % 2 == 0 ? "not_injecting" : "injecting";
  return {record, "PUT " + base + "/state" + logger + "/?state=" + state + "\r\r",
          "GET " + base + "/configuration" + logger + "\r\r"};
}

int minimal_client(uint16_t port, int records) {
  if (!exchange(port, last_request())) {
    return 1;
  }
  for (int i = 0; i < records; i++) {
    for (const std::string& request : record_requests(i)) {
      if (!exchange(port, request)) {
        return 1;
      }
    }
  }
  return 0;
}

int run_shuttle(uint16_t port, const std::string& folder) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::string file = std::string(kLocation) + "_oxygen_" + std::to_string(kLogger) + "_0.dat";
    std::string port_text = std::to_string(port);
    execl(SHUTTLE_BINARY, "shuttle", "-e", "-h", "127.0.0.1", "-p", port_text.c_str(), "-c",
          "marlune.cfg", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A station server on a free port over database ("sqlite:..."); null, said on standard
// error, when it cannot start.
std::unique_ptr<data_server::StationServer> start_server(const std::string& database) {
  data_server::ServerOptions server_options;
  server_options.port = 0;
  auto server = std::make_unique<data_server::StationServer>(
      server_options, data_server::storage_factory(data_server::parse_database_name(database)));
  std::string error;
  if (!server->start(&error)) {
    std::fprintf(stderr, "station-bench: data server: %s\n", error.c_str());
    return nullptr;
  }
  return server;
}

// The real server's reply to each kind of request, from an empty database: what the
// connection-only server answers.
bool real_replies(const std::string& folder, std::map<std::string, std::string>* replies) {
  std::string database = "sqlite:" + folder + "/farm-replies.db";
  std::unique_ptr<data_server::StationServer> server = start_server(database);
  if (!server) {
    return false;
  }
  std::vector<std::string> requests = record_requests(0);
  requests.insert(requests.begin(), last_request());
  bool ok = true;
  for (const std::string& request : requests) {
    ok = ok && exchange(server->port(), request, &(*replies)[request_kind(request)]);
  }
  server->stop();
  return ok;
}

// Uploads the backlog once with shuttle to the connection-only server: records a second,
// or -1.
double connection_only_run(const std::string& folder, int records,
                           const std::map<std::string, std::string>& replies) {
  ConnectionOnlyServer server(replies);
  if (!server.start()) {
    std::fprintf(stderr, "station-bench: the connection-only server cannot listen\n");
    return -1;
  }
  double start = now_seconds();
  int status = run_shuttle(server.port(), folder);
  double elapsed = now_seconds() - start;
  server.stop();
  if (status != 0) {
    std::fprintf(stderr, "station-bench: shuttle ended with %d on the connection-only server\n",
                 status);
    return -1;
  }
  return records / elapsed;
}

// The bare synced-commit loop on the disk of the runs' databases, for seconds.
double bare_commits(const std::string& folder, int seconds) {
  std::string path = folder + "/bare.db";
  double rate = data_server_bench::bare_loop(path, "FULL", seconds,
                                             data_server_bench::BareCommits::kPerRecordAndState);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::remove((path + suffix).c_str());
  }
  return rate;
}

// Uploads the backlog once with a fresh server and database: records a second, or -1.
double one_run(bool shuttle, const std::string& folder, int records, int run) {
  std::string database = "sqlite:" + folder + "/farm-" + (shuttle ? "shuttle-" : "client-") +
                         std::to_string(run) + ".db";
  std::unique_ptr<data_server::StationServer> server = start_server(database);
  if (!server) {
    return -1;
  }
  double start = now_seconds();
  int status =
      shuttle ? run_shuttle(server->port(), folder) : minimal_client(server->port(), records);
  double elapsed = now_seconds() - start;
  data_server::ServerCounters counters = server->counters();
  server->stop();
  // Every record and every state is stored once.
  if (status != 0 || counters.stored != 2 * static_cast<uint64_t>(records)) {
    std::fprintf(stderr, "station-bench: %s stored %llu of %d records and states (status %d)\n",
                 shuttle ? "shuttle" : "the minimal client",
                 static_cast<unsigned long long>(counters.stored), 2 * records, status);
    return -1;
  }
  return records / elapsed;
}

}  // namespace

int catchup_bench(const Options& options) {
  std::string folder = make_temp_dir("station-bench-catchup");
  {
    std::ofstream data(folder + "/" + kLocation + "_oxygen_" + std::to_string(kLogger) + "_0.dat");
    for (int i = 0; i < options.records; i++) {
      data << record_line(i);
    }
    // The thresholds the server gives a sensor nobody has configured: shuttle has no reason
    // to rewrite the file.
    std::ofstream config(folder + "/marlune.cfg");
    config << "station_id = KAV0\n";
  }
  std::map<std::string, std::string> replies;
  if (!real_replies(folder, &replies)) {
    remove_tree(folder);
    return 1;
  }
  // The bare loop runs about as long as one of shuttle's runs (a few seconds at least).
  std::vector<double> shuttle_rates;
  std::vector<double> client_rates;
  std::vector<double> connection_rates;
  std::vector<double> commit_rates;
  for (int run = 0; run < options.runs; run++) {
    double s = one_run(true, folder, options.records, run);
    double c = one_run(false, folder, options.records, run);
    double o = connection_only_run(folder, options.records, replies);
    int seconds = s > 0 ? std::max(3, static_cast<int>(options.records / s + 0.5)) : 3;
    double b = bare_commits(folder, seconds);
    if (s < 0 || c < 0 || o < 0 || b <= 0) {
      remove_tree(folder);
      return 1;
    }
    shuttle_rates.push_back(s);
    client_rates.push_back(c);
    connection_rates.push_back(o);
    commit_rates.push_back(b);
  }
  remove_tree(folder);
  const double shuttle_rate = median(shuttle_rates);
  const double connection_rate = median(connection_rates);
  const double commit_rate = median(commit_rates);
  note("catch-up: " + std::to_string(options.records) + " record lines, " +
       std::to_string(options.runs) + " runs, SQLite on loopback, the bare loop on the same disk");
  report("shuttle's catch-up", shuttle_rate, "records/s", "minimal client, same connections",
         median(client_rates));
  report("shuttle's catch-up", shuttle_rate, "records/s", "shuttle, connection-only server",
         connection_rate);
  report("shuttle's catch-up", shuttle_rate, "records/s",
         "bare loop, a synced commit each for record and state", commit_rate);
  // A record's time is about its connections' time plus its commits' time: whichever is
  // the larger part bounds the catch-up.
  const double record_ms = 1000 / shuttle_rate;
  const double connections_ms = 1000 / connection_rate;
  const double commits_ms = 1000 / commit_rate;
  report("catch-up: time a record", record_ms, "ms");
  report("catch-up: of which the connections (connection-only server)", connections_ms, "ms",
         "time a record", record_ms);
  report("catch-up: of which the synced commits (bare loop)", commits_ms, "ms", "time a record",
         record_ms);
  note(std::string("catch-up: bounded by ") +
       (commits_ms >= connections_ms ? "the synced commits" : "the connections") + " (" +
       std::to_string(
           static_cast<int>(100 * std::max(commits_ms, connections_ms) / record_ms + 0.5)) +
       " % of a record's time; the other takes " +
       std::to_string(
           static_cast<int>(100 * std::min(commits_ms, connections_ms) / record_ms + 0.5)) +
       " %)");
  return 0;
}

}  // namespace bench
