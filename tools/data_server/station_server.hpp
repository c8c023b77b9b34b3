// The data server's station port: the TCP port on which the farm's stations upload their
// records and fetch their thresholds (one request per connection, see request.hpp).
//
// The port runs on a thread of its own with a storage connection of its own, and serves
// every connection from one poll loop, so a slow or silent station never holds up another.
// Other ports of the server (a web page, say) get threads and storage connections of their
// own: nothing they do can block this loop, and with SQLite in WAL mode their reads never
// wait for its writes.
//
// For tests of the stations' side it can misbehave in the ways a real server may: close
// without answering, answer with a status line first, with the keys in another order, with
// only three numbers, in two pieces, slowly, or never.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "tools/data_server/request.hpp"
#include "tools/data_server/storage.hpp"

namespace data_server {

constexpr uint16_t kDefaultPort = 8888;

// The thresholds served for a sensor that nobody has configured: the station's own start
// values for injection (open 7.0, close 8.0 mg/l), so that an unconfigured server leaves a
// default station as it is, and alarm levels of 5.0 and 10.0 mg/l.
inline Thresholds default_thresholds() {
  return {5.0, 10.0, 7.0, 8.0, "auto"};
}

enum class Misbehaviour {
  kNone,
  kCloseWithoutAnswer,  // read the request, handle it, close without a byte
  kStatusLine,          // "HTTP/1.0 200 OK" and an empty line before the reply
  kKeysReordered,       // "high" before "low"; another key before "timestamp"
  kThreeNumbers,        // the thresholds without "close"
  kTwoPieces,           // the reply in two halves, delay_ms apart
  kSlow,                // the reply after delay_ms
  kNeverAnswer,         // hold the connection open, silent, until the client closes
};

// The misbehaviour and the request kinds it applies to (empty: all kinds). The request is
// handled (stored) as usual; only the reply misbehaves.
struct MisbehaviourSetting {
  Misbehaviour mode = Misbehaviour::kNone;
  std::set<RequestKind> kinds;
  int delay_ms = 1000;
};

// "close", "status-line", "reordered", "three-numbers", "two-pieces", "slow", "silent"
// and "none".
const char* misbehaviour_name(Misbehaviour mode);
std::optional<Misbehaviour> misbehaviour_from_name(std::string_view name);

struct ServerOptions {
  std::string listen_address = "127.0.0.1";  // an IPv4 address; "0.0.0.0" for every one
  uint16_t port = kDefaultPort;              // 0: a free port, see StationServer::port
  Thresholds default_thresholds = data_server::default_thresholds();
  MisbehaviourSetting misbehaviour;
  int request_timeout_ms = 10000;  // a request not complete by then is dropped
  size_t max_connections = 256;    // open connections beyond are closed at once
  bool log_requests = false;       // one line per request on standard error
  // The server's calendar clock in seconds since 1970 (the arrival time of what is
  // stored); empty: the system's. Tests set it.
  std::function<int64_t()> clock;
};

struct ServerCounters {
  uint64_t requests = 0;        // complete requests read
  uint64_t refused = 0;         // requests not in one of the four forms (answered an error)
  uint64_t kept_apart = 0;      // records refused for their content or time, kept apart
  uint64_t stored = 0;          // records and states stored
  uint64_t duplicates = 0;      // records and states that were there already
  uint64_t storage_errors = 0;  // requests the storage failed on
};

class StationServer {
 public:
  StationServer(ServerOptions options, StorageFactory storage);
  ~StationServer();  // stops the port
  StationServer(const StationServer&) = delete;
  StationServer& operator=(const StationServer&) = delete;

  // Opens the storage, binds and listens, and starts the port's thread. false with *error
  // when any of it fails.
  bool start(std::string* error);
  // Closes every connection and the port; waits for the thread. Safe to call twice.
  void stop();

  // The port listened on (the one chosen when the options said 0).
  uint16_t port() const {
    return port_;
  }

  void set_misbehaviour(const MisbehaviourSetting& setting);
  ServerCounters counters() const;

 private:
  struct Connection;
  void run();
  void accept_new(int64_t now_ms);
  void read_from(Connection& connection, int64_t now_ms);
  void handle(Connection& connection, int64_t now_ms);
  std::string answer(const Request& request, const std::string& raw, Misbehaviour mode);
  // Whether the stored record of the sensor at record's time has record's values.
  bool same_as_kept(const OxygenRecord& record);
  // Keeps a refused record apart and answers it refused (an error answer only when the
  // storage fails).
  std::string keep_apart(const std::string& raw, const RecordPut& put, const std::string& reason,
                         const char* cause, int64_t now);
  // At most once a minute: whether most stations' records are refused for their time, said
  // in the log when that changes.
  void check_server_clock(int64_t now);
  int64_t calendar_now() const;
  void plan_reply(Connection& connection, Misbehaviour mode, int delay_ms, std::string reply,
                  int64_t now_ms);
  void write_to(Connection& connection, int64_t now_ms);
  void wake();

  ServerOptions options_;
  StorageFactory storage_factory_;
  std::unique_ptr<Storage> storage_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Time of the record each sensor sent last: the state that follows it belongs to it.
  std::map<std::tuple<std::string, int32_t, int32_t>, int64_t> last_record_time_;

  // The server clock check: when it last ran (the server's calendar clock) and what it found.
  int64_t clock_checked_at_ = 0;
  bool clock_suspect_ = false;

  mutable std::mutex mutex_;  // guards misbehaviour_ and counters_
  MisbehaviourSetting misbehaviour_;
  ServerCounters counters_;
};

}  // namespace data_server
