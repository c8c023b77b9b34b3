// shuttle's catch-up: a backlog of record lines in the data file, uploaded to the data
// server on loopback (SQLite), in records a second; next to a minimal client that makes
// the same connections per record (the record, its injection state, the thresholds: one
// connection each, after one for the server's last time) and does nothing else. Each run
// gets a fresh database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/bench/bench_main.hpp"
#include "tests/bench/bench_support.hpp"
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

// One request on a connection of its own, answered by one read, as shuttle does.
bool exchange(uint16_t port, const std::string& request) {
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
  char reply[512];
  ok = ok && recv(fd, reply, sizeof reply, 0) > 0;
  close(fd);
  return ok;
}

std::string record_line(int i) {
  char line[128];
  std::snprintf(line, sizeof line, "%ld %.1f 14.5 2 33.0 1 %d\n", kFirstTime + 60L * i,
                6.0 + (i % 30) / 10.0, i % 2);
  return line;
}

int minimal_client(uint16_t port, int records) {
  std::string base = std::string("/") + kLocation;
  std::string logger = "/" + std::to_string(kLogger) + "/0";
  if (!exchange(port, "GET " + base + "/oxygen" + logger + "/last\r\r")) {
    return 1;
  }
  for (int i = 0; i < records; i++) {
    char record[200];
    std::snprintf(record, sizeof record,
                  "PUT %s/oxygen%s/?oxy=%.1f&temp=14.5&time=%ld&depth=2&salinity=33.0&status=1\r\r",
                  base.c_str(), logger.c_str(), 6.0 + (i % 30) / 10.0, kFirstTime + 60L * i);
    const char* state = i % 2 == 0 ? "not_injecting" : "injecting";
    if (!exchange(port, record) ||
        !exchange(port, "PUT " + base + "/state" + logger + "/?state=" + state + "\r\r") ||
        !exchange(port, "GET " + base + "/configuration" + logger + "\r\r")) {
      return 1;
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

// Uploads the backlog once with a fresh server and database: records a second, or -1.
double one_run(bool shuttle, const std::string& folder, int records, int run) {
  std::string database = "sqlite:" + folder + "/farm-" + (shuttle ? "shuttle-" : "client-") +
                         std::to_string(run) + ".db";
  data_server::ServerOptions server_options;
  server_options.port = 0;
  data_server::StationServer server(
      server_options, data_server::storage_factory(data_server::parse_database_name(database)));
  std::string error;
  if (!server.start(&error)) {
    std::fprintf(stderr, "station-bench: data server: %s\n", error.c_str());
    return -1;
  }
  double start = now_seconds();
  int status =
      shuttle ? run_shuttle(server.port(), folder) : minimal_client(server.port(), records);
  double elapsed = now_seconds() - start;
  data_server::ServerCounters counters = server.counters();
  server.stop();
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
  std::vector<double> shuttle_rates;
  std::vector<double> client_rates;
  for (int run = 0; run < options.runs; run++) {
    double s = one_run(true, folder, options.records, run);
    double c = one_run(false, folder, options.records, run);
    if (s < 0 || c < 0) {
      remove_tree(folder);
      return 1;
    }
    shuttle_rates.push_back(s);
    client_rates.push_back(c);
  }
  remove_tree(folder);
  note("catch-up: " + std::to_string(options.records) + " record lines, " +
       std::to_string(options.runs) + " runs, SQLite on loopback");
  report("shuttle's catch-up", median(shuttle_rates), "records/s",
         "minimal client, same connections", median(client_rates));
  return 0;
}

}  // namespace bench
