#include "tools/data_server/station_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "tools/data_server/clock_checks.hpp"

namespace data_server {

namespace {

// After the reply the server waits this long for the station to close its side, so that
// closing first cannot turn into a reset that destroys the reply in flight.
constexpr int64_t kDrainMs = 2000;
// A sensor map that grows past this (stations by the thousand) starts again.
constexpr size_t kLastRecordLimit = 100000;
constexpr const char kStatusLine[] = "HTTP/1.0 200 OK\r\n\r\n";

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) {
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

std::string station_text(const StationKey& key) {
  return key.location + "/" + std::to_string(key.logger) + "/" + std::to_string(key.sensor);
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 400)) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

struct StationServer::Connection {
  enum class Phase { kReading, kWriting, kDraining, kHolding, kDone };
  struct Piece {
    int64_t at_ms;
    std::string bytes;
  };

  explicit Connection(int descriptor) : fd(descriptor) {}
  ~Connection() {
    close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  Phase phase = Phase::kReading;
  std::string input;
  int64_t deadline_ms = 0;  // reading: the request's; draining: the drain's
  std::deque<Piece> pieces;
};

const char* misbehaviour_name(Misbehaviour mode) {
  switch (mode) {
    case Misbehaviour::kNone:
      return "none";
    case Misbehaviour::kCloseWithoutAnswer:
      return "close";
    case Misbehaviour::kStatusLine:
      return "status-line";
    case Misbehaviour::kKeysReordered:
      return "reordered";
    case Misbehaviour::kThreeNumbers:
      return "three-numbers";
    case Misbehaviour::kTwoPieces:
      return "two-pieces";
    case Misbehaviour::kSlow:
      return "slow";
    case Misbehaviour::kNeverAnswer:
      return "silent";
  }
  return "?";
}

std::optional<Misbehaviour> misbehaviour_from_name(std::string_view name) {
  for (Misbehaviour mode :
       {Misbehaviour::kNone, Misbehaviour::kCloseWithoutAnswer, Misbehaviour::kStatusLine,
        Misbehaviour::kKeysReordered, Misbehaviour::kThreeNumbers, Misbehaviour::kTwoPieces,
        Misbehaviour::kSlow, Misbehaviour::kNeverAnswer}) {
    if (name == misbehaviour_name(mode)) {
      return mode;
    }
  }
  return std::nullopt;
}

StationServer::StationServer(ServerOptions options, StorageFactory storage)
    : options_(std::move(options)),
      storage_factory_(std::move(storage)),
      misbehaviour_(options_.misbehaviour) {}

StationServer::~StationServer() {
  stop();
}

bool StationServer::start(std::string* error) {
  try {
    storage_ = storage_factory_();
  } catch (const StorageError& failure) {
    *error = failure.what();
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  if (inet_pton(AF_INET, options_.listen_address.c_str(), &address.sin_addr) != 1) {
    *error = "not an IPv4 address: " + options_.listen_address;
    return false;
  }
  if (pipe(wake_pipe_) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  set_non_blocking(wake_pipe_[0]);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int reuse = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t size = sizeof address;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "cannot listen on " + options_.listen_address + " port " +
             std::to_string(options_.port) + ": " + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  set_non_blocking(listen_fd_);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

void StationServer::wake() {
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
}

void StationServer::stop() {
  stopping_ = true;
  wake();
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  storage_.reset();
}

void StationServer::set_misbehaviour(const MisbehaviourSetting& setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviour_ = setting;
}

ServerCounters StationServer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void StationServer::run() {
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  while (!stopping_) {
    int64_t now = monotonic_ms();
    fds.clear();
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    int64_t next_ms = -1;
    auto consider = [&](int64_t at) {
      if (next_ms < 0 || at < next_ms) {
        next_ms = at;
      }
    };
    for (const auto& connection : connections) {
      short events = POLLIN;
      switch (connection->phase) {
        case Connection::Phase::kReading:
        case Connection::Phase::kDraining:
          consider(connection->deadline_ms);
          break;
        case Connection::Phase::kWriting:
          events = 0;
          if (!connection->pieces.empty()) {
            if (connection->pieces.front().at_ms <= now) {
              events = POLLOUT;
            } else {
              consider(connection->pieces.front().at_ms);
            }
          }
          break;
        case Connection::Phase::kHolding:
        case Connection::Phase::kDone:
          break;
      }
      fds.push_back({connection->fd, events, 0});
    }
    int timeout = next_ms < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next_ms - now));
    int ready = poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      std::perror("data-server: poll");
      break;
    }
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    }
    now = monotonic_ms();
    // Connections accepted now are polled from the next round on.
    size_t polled = connections.size();
    for (size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections[i];
      short revents = fds[i + 2].revents;
      switch (connection.phase) {
        case Connection::Phase::kReading:
          if (revents != 0) {
            read_from(connection, now);
          } else if (now >= connection.deadline_ms) {
            connection.phase = Connection::Phase::kDone;
          }
          break;
        case Connection::Phase::kWriting:
          write_to(connection, now);
          break;
        case Connection::Phase::kDraining:
        case Connection::Phase::kHolding: {
          if (revents != 0) {
            char discard[512];
            ssize_t n = recv(connection.fd, discard, sizeof discard, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
              connection.phase = Connection::Phase::kDone;
            }
          }
          if (connection.phase == Connection::Phase::kDraining && now >= connection.deadline_ms) {
            connection.phase = Connection::Phase::kDone;
          }
          break;
        }
        case Connection::Phase::kDone:
          break;
      }
    }
    if (fds[1].revents != 0) {
      for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          break;
        }
        if (connections.size() >= options_.max_connections) {
          close(fd);
          continue;
        }
        auto connection = std::make_unique<Connection>(fd);
        connection->deadline_ms = now + options_.request_timeout_ms;
        connections.push_back(std::move(connection));
      }
    }
    std::erase_if(connections, [](const std::unique_ptr<Connection>& connection) {
      return connection->phase == Connection::Phase::kDone;
    });
  }
}

void StationServer::read_from(Connection& connection, int64_t now_ms) {
  char chunk[512];
  ssize_t n = recv(connection.fd, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      connection.phase = Connection::Phase::kDone;
    }
    return;
  }
  if (n == 0) {
    // Closed before its NUL: what came is the request, if anything came.
    if (connection.input.empty()) {
      connection.phase = Connection::Phase::kDone;
    } else {
      handle(connection, now_ms);
    }
    return;
  }
  connection.input.append(chunk, static_cast<size_t>(n));
  size_t end = connection.input.find('\0');
  if (end != std::string::npos) {
    connection.input.resize(end);
    handle(connection, now_ms);
    return;
  }
  if (connection.input.size() > kRequestMax) {
    handle(connection, now_ms);
  }
}

void StationServer::handle(Connection& connection, int64_t now_ms) {
  std::string error;
  std::optional<Request> request = parse_request(connection.input, &error);
  MisbehaviourSetting setting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.requests;
    setting = misbehaviour_;
  }
  RecordPut put;
  if (!request && read_record_put(connection.input, &put)) {
    // A record the station will send again at every pass: kept apart and answered refused,
    // so that its upload goes on past it.
    std::string reply = keep_apart(connection.input, put, error, kRefusedContent, calendar_now());
    plan_reply(connection, Misbehaviour::kNone, 0, std::move(reply), now_ms);
    return;
  }
  if (!request && is_state_put(connection.input)) {
    // A station sends the state right after its record, at every pass that sends the
    // record: an error answer would stop its upload there for ever.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.refused;
    }
    if (options_.log_requests) {
      std::fprintf(stderr, "data-server: state refused \"%s\": %s\n",
                   printable(connection.input).c_str(), error.c_str());
    }
    plan_reply(connection, Misbehaviour::kNone, 0, reply_refused(error), now_ms);
    return;
  }
  if (!request) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.refused;
    }
    if (options_.log_requests) {
      std::fprintf(stderr, "data-server: refused \"%s\": %s\n", printable(connection.input).c_str(),
                   error.c_str());
    }
    plan_reply(connection, Misbehaviour::kNone, 0, reply_error(error), now_ms);
    return;
  }
  Misbehaviour mode = Misbehaviour::kNone;
  if (setting.kinds.empty() || setting.kinds.count(request->kind) != 0) {
    mode = setting.mode;
  }
  std::string reply = answer(*request, connection.input, mode);
  if (options_.log_requests) {
    std::fprintf(stderr, "data-server: %s %s -> %s%s%s\n", request_kind_name(request->kind),
                 printable(station_text(request->key)).c_str(), reply.c_str(),
                 mode == Misbehaviour::kNone ? "" : " misbehaving: ",
                 mode == Misbehaviour::kNone ? "" : misbehaviour_name(mode));
  }
  plan_reply(connection, mode, setting.delay_ms, std::move(reply), now_ms);
}

std::string StationServer::answer(const Request& request, const std::string& raw,
                                  Misbehaviour mode) {
  try {
    if (!storage_) {
      // The connection failed at an earlier request (a database server restarted, say):
      // open a new one.
      storage_ = storage_factory_();
    }
    switch (request.kind) {
      case RequestKind::kLast: {
        int64_t last = request.type == "oxygen" ? storage_->last_oxygen_time(request.key) : 0;
        if (mode == Misbehaviour::kKeysReordered) {
          return "{\"unit\": \"s\", \"timestamp\": " + std::to_string(last) + "}";
        }
        return reply_last(last);
      }
      case RequestKind::kConfiguration: {
        Thresholds thresholds =
            storage_->thresholds(request.key).value_or(options_.default_thresholds);
        if (mode == Misbehaviour::kKeysReordered) {
          return "{\"high\": " + decimal_text(thresholds.high) +
                 ", \"low\": " + decimal_text(thresholds.low) +
                 ", \"open\": " + decimal_text(thresholds.open) +
                 ", \"close\": " + decimal_text(thresholds.close) + ", \"operationmode\": \"" +
                 thresholds.mode + "\"}";
        }
        if (mode == Misbehaviour::kThreeNumbers) {
          return "{\"low\": " + decimal_text(thresholds.low) +
                 ", \"high\": " + decimal_text(thresholds.high) +
                 ", \"open\": " + decimal_text(thresholds.open) + ", \"operationmode\": \"" +
                 thresholds.mode + "\"}";
        }
        return reply_thresholds(thresholds);
      }
      case RequestKind::kOxygen: {
        OxygenRecord record = request.record;
        record.received_at = calendar_now();
        RecordPut put{request.key, record.time};
        const char* cause = nullptr;
        std::string problem = record_time_problem(record.time, record.received_at, &cause);
        if (!problem.empty()) {
          return keep_apart(raw, put, problem, cause, record.received_at);
        }
        bool stored = storage_->add_oxygen(record);
        if (!stored && !same_as_kept(record)) {
          // A station clock put back repeats its times: the second record at a station time
          // is kept apart, not taken for a resend of the first.
          return keep_apart(
              raw, put,
              "another record of this sensor has station time " + std::to_string(record.time),
              kRefusedClash, record.received_at);
        }
        check_server_clock(record.received_at);
        if (last_record_time_.size() >= kLastRecordLimit) {
          last_record_time_.clear();
        }
        last_record_time_[{request.key.location, request.key.logger, request.key.sensor}] =
            record.time;
        std::lock_guard<std::mutex> lock(mutex_);
        ++(stored ? counters_.stored : counters_.duplicates);
        return reply_stored(stored);
      }
      case RequestKind::kState: {
        StateRecord record;
        record.key = request.key;
        record.state = request.state;
        record.received_at = calendar_now();
        auto found =
            last_record_time_.find({request.key.location, request.key.logger, request.key.sensor});
        if (found != last_record_time_.end()) {
          record.record_time = found->second;
        }
        bool stored = storage_->add_state(record);
        std::lock_guard<std::mutex> lock(mutex_);
        ++(stored ? counters_.stored : counters_.duplicates);
        return reply_stored(stored);
      }
    }
  } catch (const StorageError& failure) {
    std::fprintf(stderr, "data-server: storage failed: %s\n", failure.what());
    storage_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.storage_errors;
  }
  return reply_error("storage failure");
}

int64_t StationServer::calendar_now() const {
  return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

std::string StationServer::keep_apart(const std::string& raw, const RecordPut& put,
                                      const std::string& reason, const char* cause, int64_t now) {
  RefusedRecord record;
  record.raw = raw.substr(0, kRequestMax);
  record.reason = reason;
  record.cause = cause;
  record.key = put.key;
  record.record_time = put.record_time;
  record.first_at = now;
  record.last_at = now;
  int64_t count = 0;
  try {
    if (!storage_) {
      storage_ = storage_factory_();
    }
    count = storage_->add_refused(record);
  } catch (const StorageError& failure) {
    std::fprintf(stderr, "data-server: storage failed: %s\n", failure.what());
    storage_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.storage_errors;
    return reply_error("storage failure");
  }
  if (put.key) {
    // The state that follows belongs to this record, not to the one before it.
    auto station = std::make_tuple(put.key->location, put.key->logger, put.key->sensor);
    if (put.record_time) {
      last_record_time_[station] = *put.record_time;
    } else {
      last_record_time_.erase(station);
    }
  }
  if (count == 1 || options_.log_requests) {
    std::fprintf(stderr, "data-server: record kept apart (%s, %lld times): \"%s\"\n",
                 reason.c_str(), static_cast<long long>(count), printable(raw).c_str());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.kept_apart;
  }
  if (std::strcmp(cause, kRefusedFuture) == 0 || std::strcmp(cause, kRefusedPast) == 0) {
    check_server_clock(now);
  }
  return reply_refused(reason);
}

bool StationServer::same_as_kept(const OxygenRecord& record) {
  ListFilter at;
  at.location = record.key.location;
  at.logger = record.key.logger;
  at.sensor = record.key.sensor;
  at.from = record.time;
  at.to = record.time;
  bool same = true;
  storage_->list_oxygen(at, [&](const OxygenRecord& kept) { same = same_reading(kept, record); });
  return same;
}

void StationServer::check_server_clock(int64_t now) {
  if (!storage_) {
    return;
  }
  if (clock_checked_at_ != 0 && now >= clock_checked_at_ && now - clock_checked_at_ < 60) {
    return;
  }
  clock_checked_at_ = now;
  TimeRefusals refusals;
  try {
    refusals = storage_->time_refusals(now - kClockWindow);
  } catch (const StorageError& failure) {
    std::fprintf(stderr, "data-server: storage failed: %s\n", failure.what());
    storage_.reset();
    return;
  }
  bool suspect = server_clock_suspect(refusals);
  if (suspect && !clock_suspect_) {
    std::fprintf(stderr,
                 "data-server: records of %lld of %lld stations heard in the last hour were "
                 "refused for their time: the server's clock may be wrong (it reads %lld)\n",
                 static_cast<long long>(refusals.stations_refused),
                 static_cast<long long>(refusals.stations_heard), static_cast<long long>(now));
  } else if (!suspect && clock_suspect_) {
    std::fprintf(stderr, "data-server: most stations' records are accepted for their time again\n");
  }
  clock_suspect_ = suspect;
}

void StationServer::plan_reply(Connection& connection, Misbehaviour mode, int delay_ms,
                               std::string reply, int64_t now_ms) {
  connection.input.clear();
  switch (mode) {
    case Misbehaviour::kCloseWithoutAnswer:
      connection.phase = Connection::Phase::kDone;
      return;
    case Misbehaviour::kNeverAnswer:
      connection.phase = Connection::Phase::kHolding;
      return;
    case Misbehaviour::kStatusLine:
      reply = kStatusLine + reply;
      break;
    case Misbehaviour::kTwoPieces: {
      size_t half = reply.size() / 2;
      connection.pieces.push_back({now_ms, reply.substr(0, half)});
      connection.pieces.push_back({now_ms + delay_ms, reply.substr(half)});
      connection.phase = Connection::Phase::kWriting;
      return;
    }
    case Misbehaviour::kSlow:
      connection.pieces.push_back({now_ms + delay_ms, std::move(reply)});
      connection.phase = Connection::Phase::kWriting;
      return;
    case Misbehaviour::kNone:
    case Misbehaviour::kKeysReordered:
    case Misbehaviour::kThreeNumbers:
      break;
  }
  connection.pieces.push_back({now_ms, std::move(reply)});
  connection.phase = Connection::Phase::kWriting;
  write_to(connection, now_ms);
}

void StationServer::write_to(Connection& connection, int64_t now_ms) {
  while (!connection.pieces.empty() && connection.pieces.front().at_ms <= now_ms) {
    std::string& bytes = connection.pieces.front().bytes;
    ssize_t sent = send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        connection.phase = Connection::Phase::kDone;
      }
      return;
    }
    bytes.erase(0, static_cast<size_t>(sent));
    if (!bytes.empty()) {
      return;
    }
    connection.pieces.pop_front();
  }
  if (connection.pieces.empty()) {
    shutdown(connection.fd, SHUT_WR);
    connection.phase = Connection::Phase::kDraining;
    connection.deadline_ms = now_ms + kDrainMs;
  }
}

}  // namespace data_server
