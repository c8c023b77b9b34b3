/*
 * Accepts stations over TCP on one thread, reads a NUL-terminated request from each connection,
 * answers it from the storage and closes. Each pass of the poll loop is a round: the requests read
 * in it share one storage group, their replies wait in held_, and finish_round() commits the group
 * before sending them, or resets those connections when the storage failed. Replies must therefore
 * never leave ahead of the commit, and connections must not be erased while held_ points at them.
 * Other threads reach the counters, the health text and the misbehaviour setting through mutex_;
 * the storage and the connections belong to the loop thread while it runs.
 */
#include "tools/data_server/station_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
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
// How often the storage's files (or connection) are looked at while nothing arrives, and
// how often a failed storage is opened again.
constexpr int64_t kStorageCheckMs = 5000;
// A storage that keeps failing logs a line with the count at most this often.
constexpr int64_t kFailureLogMs = 10000;
// Connections waiting to be accepted; a burst of stations after an outage fits.
constexpr int kListenBacklog = 1024;
// Put in front of the reply in the kStatusLine mode, so a client that expects the bare answer
// first meets an HTTP status line and an empty line.
constexpr const char kStatusLine[] = "HTTP/1.0 200 OK\r\n\r\n";

// Deadlines and delays use the steady clock, so setting the machine's calendar time neither
// expires nor prolongs them. Times that are stored come from calendar_now() instead; the two must
// not be mixed.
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

// Makes client bytes fit for one log line: at most the first 400 bytes are taken, and a byte
// outside 0x20 to 0x7E becomes four characters, so a line feed comes out as \x0A. A backslash that
// was in the text passes unchanged.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 400)) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      // Four characters of escape and the terminating NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

// One accepted socket and how far its exchange has come. The usual path is kReading, kWriting,
// kDraining, kDone; kHolding is for a client that is deliberately left without an answer. A
// connection set to kDone stays in connections_ until the end of the round, where run() erases it
// and lowers the count of its address.
struct StationServer::Connection {
  enum class Phase { kReading, kWriting, kDraining, kHolding, kDone };
  // A part of the reply and the monotonic time from which it may be sent. Pieces go out in queue
  // order, so their times must not decrease.
  struct Piece {
    int64_t at_ms;
    std::string bytes;
  };

  Connection(int descriptor, uint32_t peer, int64_t now_ms)
      : fd(descriptor), address(peer), accepted_ms(now_ms) {}
  // The object owns the descriptor, so erasing it from connections_ is what closes the socket. A
  // copy would close the same number twice, hence no copying.
  ~Connection() {
    close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  uint32_t address;  // the client's IPv4 address, in network order
  int64_t accepted_ms;
  Phase phase = Phase::kReading;
  // What came so far without its NUL; plan_reply() empties it. The held replies are made from it
  // before that.
  std::string input;
  int64_t deadline_ms = 0;  // reading: the first byte's, then the request's; draining: the drain's
  std::deque<Piece> pieces;
};

// Lifts the soft limit to the hard one, which needs no privilege, and returns the limit in force,
// or 0 when it cannot be read. With soft 1024, hard 4096 and 5000 needed it returns 4096 and fills
// the warning. If raising fails, the old soft limit is kept and compared with the need.
uint64_t raise_open_file_limit(uint64_t needed, std::string* warning) {
  warning->clear();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    *warning = std::string("cannot read the open-file limit: ") + std::strerror(errno);
    return 0;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    *warning = "the open-file limit is " + std::to_string(limit.rlim_cur) + ", below the " +
               std::to_string(needed) +
               " the ports may hold: beyond it new connections are refused (raise the hard "
               "limit, LimitNOFILE= of the service)";
  }
  return limit.rlim_cur;
}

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
  // Reached for a value outside the enumeration. The switch has no default, so a compiler can warn
  // when a new mode lacks its name.
  return "?";
}

// Searches by the names misbehaviour_name() gives, so the two directions cannot disagree. A new
// mode must also be added to this list, or its name is not recognised.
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

// Opens the storage, the wake pipe and the listening socket, and starts the thread last, since
// run() uses them at once. On failure it returns false with the reason in error; the pipe, the
// spare descriptor and the storage opened by then stay until stop(), which the destructor calls.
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
  // run() empties the pipe by reading until a read fails; on a blocking descriptor that loop would
  // hang after the last byte.
  set_non_blocking(wake_pipe_[0]);
  // Kept open for the moment when descriptors run out: accept_new() gives it up to take a waiting
  // connection and refuse it.
  spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int reuse = 1;
  // Lets a restarted server bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t size = sizeof address;
  // getsockname() writes the bound address back into address, so that port_ below holds the real
  // port even when the option was 0 and the system chose one.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listen_fd_, kListenBacklog) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "cannot listen on " + options_.listen_address + " port " +
             std::to_string(options_.port) + ": " + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // accept_new() accepts until the queue is empty; with a blocking socket the accept after the
  // last one would stop the whole loop.
  set_non_blocking(listen_fd_);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
  return true;
}

// Ends a poll() that is waiting, through the pipe's read end. The byte's value means nothing, and
// without the wake a stop could wait until the next deadline, up to kStorageCheckMs.
void StationServer::wake() {
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
}

// Sets the flag before the wake, so the woken loop sees it, and joins before closing anything the
// loop uses. Replies not yet sent are dropped with their connections. A second call finds the
// descriptors at -1 and the thread joined, and does no more than set the flag again.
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
  connections_.clear();
  per_address_.clear();
  if (spare_fd_ >= 0) {
    close(spare_fd_);
    spare_fd_ = -1;
  }
  storage_.reset();
}

// Applies from the next request handled: handle() copies the setting under the same lock, so one
// exchange sees one whole setting.
void StationServer::set_misbehaviour(const MisbehaviourSetting& setting) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviour_ = setting;
}

ServerCounters StationServer::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::string StationServer::storage_health() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return health_;
}

// One round is: poll, serve the connections polled, finish_round(), the storage check when due,
// erase what is done, accept. The order matters: held_ has plain pointers into connections_, so
// erasing and accepting, which may displace a connection, come after finish_round() has emptied
// it.
void StationServer::run() {
  std::vector<pollfd> fds;
  next_storage_check_ms_ = monotonic_ms() + kStorageCheckMs;
  while (!stopping_) {
    int64_t now = monotonic_ms();
    fds.clear();
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    // The poll sleeps until the nearest of the storage check, the connections' deadlines and the
    // pieces' times. At now = 10000 with the check at 14000 and a reading deadline at 12500 the
    // timeout is 2500 ms; a time already past gives 0.
    int64_t next_ms = next_storage_check_ms_;
    auto consider = [&](int64_t at) {
      if (at < next_ms) {
        next_ms = at;
      }
    };
    for (const auto& connection : connections_) {
      short events = POLLIN;
      switch (connection->phase) {
        case Connection::Phase::kReading:
        case Connection::Phase::kDraining:
          consider(connection->deadline_ms);
          break;
        case Connection::Phase::kWriting:
          // While the next piece is not due, writability is not asked for: a socket is nearly
          // always writable, and poll() would return at once again and again.
          events = 0;
          if (!connection->pieces.empty()) {
            if (connection->pieces.front().at_ms <= now) {
              events = POLLOUT;
            } else {
              consider(connection->pieces.front().at_ms);
            }
          }
          break;
        // A held connection has no deadline; it stays until the client closes, its socket fails or
        // the server stops.
        case Connection::Phase::kHolding:
        case Connection::Phase::kDone:
          break;
      }
      fds.push_back({connection->fd, events, 0});
    }
    int timeout = static_cast<int>(std::max<int64_t>(0, next_ms - now));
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
    size_t polled = connections_.size();
    for (size_t i = 0; i < polled; ++i) {
      Connection& connection = *connections_[i];
      // The first two entries are the wake pipe and the listening socket, so connection i is at i
      // + 2. This holds because connections_ does not change between filling fds and the end of
      // this loop.
      short revents = fds[i + 2].revents;
      switch (connection.phase) {
        case Connection::Phase::kReading:
          if (revents != 0) {
            // Input goes before the deadline: bytes that arrive just as the time runs out are
            // still read.
            read_from(connection, now);
          } else if (now >= connection.deadline_ms) {
            connection.phase = Connection::Phase::kDone;
            std::lock_guard<std::mutex> lock(mutex_);
            ++counters_.timed_out;
          }
          break;
        case Connection::Phase::kWriting:
          // Called whatever poll() reported: write_to() itself skips pieces that are not due and
          // sends without blocking.
          write_to(connection, now);
          break;
        case Connection::Phase::kDraining:
        case Connection::Phase::kHolding: {
          if (revents != 0) {
            char discard[512];
            // What the client still sends is thrown away; the read is there to notice its close,
            // which gives 0, or an error that ends the connection.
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
    finish_round(now);
    if (now >= next_storage_check_ms_) {
      check_storage(now);
    }
    std::erase_if(connections_, [this](const std::unique_ptr<Connection>& connection) {
      if (connection->phase != Connection::Phase::kDone) {
        return false;
      }
      auto count = per_address_.find(connection->address);
      // An address whose last connection goes loses its entry, so the map does not grow with every
      // address ever seen.
      if (count != per_address_.end() && --count->second == 0) {
        per_address_.erase(count);
      }
      return true;
    });
    if (fds[1].revents != 0) {
      accept_new(now);
    }
  }
}

// Makes room by dropping one connection that is still being read, from the given address or, with
// any_address, from whichever. New connections are appended, so the search meets the
// longest-waiting first. Connections being answered, drained or held are passed over; false means
// none could be dropped and the caller must refuse the newcomer.
bool StationServer::displace(uint32_t address, bool any_address) {
  for (auto at = connections_.begin(); at != connections_.end(); ++at) {
    const Connection& connection = **at;
    if (connection.phase != Connection::Phase::kReading ||
        (!any_address && connection.address != address)) {
      continue;
    }
    // One whose first bytes wait unread (it came in this round) has not sent nothing.
    char first;
    // MSG_PEEK leaves the byte in the socket for read_from(). A result of 0 (the client closed) or
    // an error does not protect the connection.
    if (connection.input.empty() && recv(connection.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 1) {
      continue;
    }
    auto count = per_address_.find(connection.address);
    if (count != per_address_.end() && --count->second == 0) {
      per_address_.erase(count);
    }
    connections_.erase(at);
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.displaced;
    return true;
  }
  return false;
}

// Takes connections until the queue is empty. Each passes the limit of its address and then the
// total; at a limit an unfinished connection is displaced if there is one, else the new one is
// closed without an answer.
void StationServer::accept_new(int64_t now_ms) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Neither error says the queue is empty: a signal interrupted the call, or that one client
      // gave up while waiting.
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EMFILE && errno != ENFILE) {
        return;
      }
      // No descriptor left: make one free for the new connection, or take it with the
      // spare one and refuse it, so that it does not wait in the queue for ever.
      if (displace(0, true)) {
        continue;
      }
      if (spare_fd_ >= 0) {
        close(spare_fd_);
        int refused = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) {
          close(refused);
        }
        spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;
    }
    uint32_t address = peer.sin_addr.s_addr;
    auto of_address = per_address_.find(address);
    if (of_address != per_address_.end() &&
        of_address->second >= options_.max_connections_per_address && !displace(address, false)) {
      close(fd);
      continue;
    }
    if (connections_.size() >= options_.max_connections && !displace(0, true)) {
      close(fd);
      continue;
    }
    // displace() may have dropped the map's entry: count through the map again.
    ++per_address_[address];
    auto connection = std::make_unique<Connection>(fd, address, now_ms);
    connection->deadline_ms =
        now_ms + std::min(options_.first_byte_timeout_ms, options_.request_timeout_ms);
    connections_.push_back(std::move(connection));
  }
}

// Does one recv() per round, so a client that sends much does not keep the others waiting. The
// request is complete at its NUL, at the client's close or once it is longer than kRequestMax;
// whichever comes first passes it to handle().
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
  if (connection.input.empty()) {
    // The first byte came: the whole request has its own, longer time from the accept.
    connection.deadline_ms = connection.accepted_ms + options_.request_timeout_ms;
  }
  connection.input.append(chunk, static_cast<size_t>(n));
  size_t end = connection.input.find('\0');
  if (end != std::string::npos) {
    // Cuts off the NUL and whatever followed it: a connection carries one request.
    connection.input.resize(end);
    handle(connection, now_ms);
    return;
  }
  // Bounds the memory of a client that never sends a NUL: with chunks of 512 bytes the input ends
  // at no more than kRequestMax + 512 bytes.
  if (connection.input.size() > kRequestMax) {
    handle(connection, now_ms);
  }
}

// Chooses the reply and when it may go. What touches the storage is put in held_ until the group
// is committed; a refusal that stores nothing is planned at once. A held connection keeps its
// phase kReading until finish_round(), later in the same round. Misbehaviour applies to requests
// that parse, never to refusals.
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
  // The order of these cases counts: a malformed record is tried first, then a malformed state,
  // and what is neither gets the plain error.
  if (!request && read_record_put(connection.input, &put)) {
    // A record the station will send again at every pass: kept apart and answered refused,
    // so that its upload goes on past it.
    std::string reply = keep_apart(connection.input, put, error, kRefusedContent, calendar_now());
    // Answered once the round's group is committed: "refused" says the record is kept.
    held_.push_back({&connection, Misbehaviour::kNone, 0, std::move(reply)});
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
  // An empty set of kinds means the mode applies to each kind of request.
  if (setting.kinds.empty() || setting.kinds.count(request->kind) != 0) {
    mode = setting.mode;
  }
  std::string reply = answer(*request, connection.input, mode);
  if (options_.log_requests) {
    std::fprintf(stderr, "data-server: %s %s -> %s%s%s\n", request_kind_name(request->kind),
                 printable(station_text(request->key)).c_str(),
                 group_failed_ ? "reset" : reply.c_str(),
                 mode == Misbehaviour::kNone ? "" : " misbehaving: ",
                 mode == Misbehaviour::kNone ? "" : misbehaviour_name(mode));
  }
  // Sent once the round's group is committed: a reply may speak of what the group stores.
  held_.push_back({&connection, mode, setting.delay_ms, std::move(reply)});
}

// Makes the reply text inside the round's group. Of the modes, the two that change the content are
// applied here; the others concern the sending and are left to plan_reply(). On a storage failure
// the returned error text is never sent, since finish_round() resets the round's connections.
std::string StationServer::answer(const Request& request, const std::string& raw,
                                  Misbehaviour mode) {
  try {
    if (!join_group()) {
      return reply_error("storage failure");
    }
    switch (request.kind) {
      case RequestKind::kLast: {
        // Types other than oxygen have no last time looked up and are answered 0.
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
        // The time is judged before the insert, so a record with an unacceptable time never enters
        // the oxygen records and cannot become the sensor's last time.
        std::string problem = record_time_problem(record.time, record.received_at, &cause);
        if (!problem.empty()) {
          return keep_apart(raw, put, problem, cause, record.received_at);
        }
        bool stored = storage_->add_oxygen(record);
        // add_oxygen() returning false means the station time is taken. An equal record is a
        // resend and is answered as a duplicate; a different one goes to keep_apart().
        if (!stored && !same_as_stored(*storage_, record)) {
          // A station clock put back repeats its times: the second record at a station time
          // is kept apart, not taken for a resend of the first.
          return keep_apart(
              raw, put,
              "another record of this sensor has station time " + std::to_string(record.time),
              kRefusedClash, record.received_at);
        }
        // If this query fails the group is marked failed, and the "stored" returned below is not
        // sent.
        check_server_clock(record.received_at);
        if (last_record_time_.size() >= kLastRecordLimit) {
          // Only the link from a state to its record is lost: a station whose record came before
          // the clearing and whose state comes after it has that state stored without a record
          // time.
          last_record_time_.clear();
        }
        // Remembered for the state that follows, since a state request brings no record time of
        // its own. It is set for a resent record too, so that the resent state gets the same time
        // again.
        last_record_time_[{request.key.location, request.key.logger, request.key.sensor}] =
            record.time;
        ++(stored ? round_stored_ : round_duplicates_);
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
        ++(stored ? round_stored_ : round_duplicates_);
        return reply_stored(stored);
      }
    }
  } catch (const StorageError& failure) {
    fail_group(failure.what());
  }
  return reply_error("storage failure");
}

int64_t StationServer::calendar_now() const {
  return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
}

// Stores a request that cannot be taken as a record, with its text, reason and cause, and returns
// the "refused" reply. It joins the same group as the accepted records, so the caller must hold
// the reply until the commit. The count from add_refused() tells a first arrival, which is always
// logged, from a repeat, logged only with log_requests.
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
    if (!join_group()) {
      return reply_error("storage failure");
    }
    count = storage_->add_refused(record);
  } catch (const StorageError& failure) {
    // Not kept: the round's exchanges are reset and the station sends the record again.
    fail_group(failure.what());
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
  // Counted once the round's group is committed: a failed group keeps nothing apart.
  ++round_kept_apart_;
  // A refusal for its time may mean that this server's clock is wrong, so the clock is checked;
  // bad content or a clash says nothing about it.
  if (std::strcmp(cause, kRefusedFuture) == 0 || std::strcmp(cause, kRefusedPast) == 0) {
    check_server_clock(now);
  }
  return reply_refused(reason);
}

// Compares how many stations were refused for their time with how many were heard, and logs when
// the verdict changes, not at each check. It does nothing without a storage or in a failed group.
void StationServer::check_server_clock(int64_t now) {
  if (!storage_ || group_failed_) {
    return;
  }
  // At most one query a minute: after a check at 1000, a call at 1059 returns and one at 1060
  // checks. When the calendar clock was set back, now is below the last check and the check runs
  // at once instead of waiting for the old time to return.
  if (clock_checked_at_ != 0 && now >= clock_checked_at_ && now - clock_checked_at_ < 60) {
    return;
  }
  clock_checked_at_ = now;
  TimeRefusals refusals;
  try {
    refusals = storage_->time_refusals(now - kClockWindow);
  } catch (const StorageError& failure) {
    fail_group(failure.what());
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

// Opens the round's group at the first request that needs the storage; later ones join it. Returns
// false once the round has failed, so nothing more is written in it. Opening the storage or the
// group may throw StorageError, which the callers turn into fail_group().
bool StationServer::join_group() {
  if (group_failed_) {
    return false;
  }
  if (group_open_) {
    return true;
  }
  if (!storage_) {
    // The connection failed at an earlier round (a database server restarted, say): open
    // a new one. A removed SQLite file stays missing: the factory does not make it anew.
    storage_ = storage_factory_();
  }
  storage_->begin_group();
  group_open_ = true;
  return true;
}

// Marks the round as failed and keeps the first reason, as later errors are often just its
// consequence. The rollback waits for finish_round().
void StationServer::fail_group(const std::string& why) {
  if (!group_failed_) {
    group_failed_ = true;
    group_failure_ = why;
  }
}

// Settles the round as a whole. If three stations were answered and the third one's write failed,
// the first two are reset as well, because their records are rolled back with it. The counts of
// stored, duplicate and kept-apart records are added after the commit for the same reason.
void StationServer::finish_round(int64_t now_ms) {
  if (held_.empty() && !group_open_) {
    return;
  }
  // A round can fail without an open group, when the storage or the group could not be opened;
  // there is nothing to commit then.
  if (group_open_ && !group_failed_) {
    try {
      storage_->commit_group();
    } catch (const StorageError& failure) {
      fail_group(failure.what());
    }
  }
  if (group_failed_) {
    if (storage_) {
      storage_->abandon_group();
      // Opened again at the next round: a connection that failed may be broken for good.
      storage_.reset();
    }
    for (const Held& held : held_) {
      // A reset, not a close: the uploader's receive fails and its pass ends, where an
      // empty answer would count as sent.
      linger reset = {1, 0};
      setsockopt(held.connection->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      held.connection->phase = Connection::Phase::kDone;
    }
    storage_failed(group_failure_, held_.size(), now_ms);
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      counters_.stored += round_stored_;
      counters_.duplicates += round_duplicates_;
      counters_.kept_apart += round_kept_apart_;
      ++counters_.groups;
    }
    storage_works();
    for (Held& held : held_) {
      plan_reply(*held.connection, held.mode, held.delay_ms, std::move(held.reply), now_ms);
    }
  }
  held_.clear();
  group_open_ = false;
  group_failed_ = false;
  group_failure_.clear();
  round_stored_ = 0;
  round_duplicates_ = 0;
  round_kept_apart_ = 0;
}

// Finds a lost storage while no station is sending. run() calls it after finish_round(), so no
// group is open when the storage is dropped here.
void StationServer::check_storage(int64_t now_ms) {
  next_storage_check_ms_ = now_ms + kStorageCheckMs;
  // After a failure nothing is held open (a read-only or removed file stays untouched);
  // the next round that needs the storage opens it again.
  if (!storage_) {
    return;
  }
  std::string problem;
  try {
    problem = storage_->storage_health();
  } catch (const StorageError& failure) {
    problem = failure.what();
  }
  if (!problem.empty()) {
    storage_.reset();
    storage_failed(problem, 0, now_ms);
  }
}

// Publishes the reason and limits the log. If 3 exchanges fail first, that is logged; 2 more after
// 4 s are only counted; 1 more after 11 s logs "3 more exchanges", and the total stands at 6. A
// failed storage check brings 0 exchanges, and with the same reason and nothing uncounted it stays
// silent.
void StationServer::storage_failed(const std::string& why, uint64_t exchanges, int64_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.storage_errors += exchanges;
    health_ = why;
  }
  failures_total_ += exchanges;
  failures_unlogged_ += exchanges;
  if (failure_logged_.empty()) {
    std::fprintf(stderr,
                 "data-server: storage failed, nothing is acknowledged until it works again: %s\n",
                 why.c_str());
  } else if (now_ms - failure_logged_ms_ < kFailureLogMs ||
             (failures_unlogged_ == 0 && why == failure_logged_)) {
    return;
  } else {
    std::fprintf(stderr, "data-server: storage still failing, %llu more exchanges reset: %s\n",
                 static_cast<unsigned long long>(failures_unlogged_), why.c_str());
  }
  failure_logged_ = why;
  failure_logged_ms_ = now_ms;
  failures_unlogged_ = 0;
}

// Called after each successful commit; a non-empty failure_logged_ shows that a failure was
// reported and its end is still to be told. The health text is cleared here, so it stays until a
// group was really committed, not merely until the storage opened.
void StationServer::storage_works() {
  if (failure_logged_.empty()) {
    return;
  }
  std::fprintf(stderr, "data-server: storage works again; %llu exchanges were reset meanwhile\n",
               static_cast<unsigned long long>(failures_total_));
  failure_logged_.clear();
  failures_unlogged_ = 0;
  failures_total_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  health_.clear();
}

// Turns a reply into timed pieces, or into none for the modes that do not answer. A delay is put
// in a piece's time, so the loop never sleeps for one client.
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
      // An 11-byte reply goes out as 5 bytes now and 6 after the delay.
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
    // The content of these two was already changed by answer(); they are sent like a normal reply.
    case Misbehaviour::kKeysReordered:
    case Misbehaviour::kThreeNumbers:
      break;
  }
  connection.pieces.push_back({now_ms, std::move(reply)});
  connection.phase = Connection::Phase::kWriting;
  // Tried at once, as a short reply usually fits the socket's buffer and needs no further poll;
  // what does not fit is left to the loop.
  write_to(connection, now_ms);
}

// Sends the pieces that are due and returns when the socket is full or the next piece is still to
// come; the connection then stays in kWriting and the loop calls again.
void StationServer::write_to(Connection& connection, int64_t now_ms) {
  while (!connection.pieces.empty() && connection.pieces.front().at_ms <= now_ms) {
    std::string& bytes = connection.pieces.front().bytes;
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the process.
    ssize_t sent = send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        connection.phase = Connection::Phase::kDone;
      }
      return;
    }
    // After a partial send the unsent rest stays at the front, so the next call goes on where this
    // one ended.
    bytes.erase(0, static_cast<size_t>(sent));
    if (!bytes.empty()) {
      return;
    }
    connection.pieces.pop_front();
  }
  if (connection.pieces.empty()) {
    // Closes the sending side alone: the client reads the end of the reply, while this side can
    // still receive and see the client close.
    shutdown(connection.fd, SHUT_WR);
    connection.phase = Connection::Phase::kDraining;
    connection.deadline_ms = now_ms + kDrainMs;
  }
}

}  // namespace data_server
