/*
 * Accepts web connections and collects each request whole before a worker thread sees it, so that
 * slow clients hold no worker. One front thread runs the poll loop and alone touches pending_
 * while it runs; whole requests move to queue_, from which the workers take them for the handler.
 * mutex_ guards what the threads share: the queue, the stop flag, the counters and the numbers of
 * open connections. Each connection counted by make_room is given back through finish, either when
 * it is dropped or after its answer.
 */
#include "tools/data_server/web_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace data_server {

namespace {

using Clock = std::chrono::steady_clock;

// A summary of what was turned away goes to the log at most this often: a flood of slow
// connections must not flood the log as well.
constexpr auto kLogEvery = std::chrono::seconds(10);

void set_non_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The numeric address and port of a socket address.
void address_text(const sockaddr_storage& address, std::string* text, int* port) {
  char buffer[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
    *port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    *port = ntohs(v6->sin6_port);
  }
  *text = buffer;
}

// A short answer from the front itself, sent without waiting: a client that does not read
// it loses it, and the connection is closed either way.
void answer_and_close(int fd, const char* status) {
  if (status != nullptr) {
    std::string text =
        std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL keeps a client that has gone from raising SIGPIPE, and MSG_DONTWAIT keeps a
    // slow one from holding up the front thread.
    ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)sent;
  }
  close(fd);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed because tolower is undefined for negative values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  // The carriage return goes too, since header lines are cut at the line feed only.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Judges the bytes received so far without keeping any state, so it can be called again from the
// start whenever more arrive. Only kComplete carries a size: the header with its blank line plus
// the body.
WebRequestExtent web_request_extent(std::string_view bytes, size_t max_header, size_t max_body) {
  using State = WebRequestExtent::State;
  size_t crlf = bytes.find("\r\n\r\n");
  size_t lf = bytes.find("\n\n");
  size_t header_end = std::string_view::npos;
  // Lines may end in CRLF or in a bare line feed; whichever blank line comes first ends the
  // header.
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
    header_end = crlf + 4;
  } else if (lf != std::string_view::npos) {
    header_end = lf + 2;
  }
  if (header_end == std::string_view::npos) {
    // No blank line yet: more bytes may bring it, unless the limit is already passed.
    return {bytes.size() > max_header ? State::kHeaderTooLong : State::kIncomplete};
  }
  if (header_end > max_header) {
    return {State::kHeaderTooLong};
  }
  std::string_view header = bytes.substr(0, header_end);
  std::optional<size_t> length;
  // The first line is the request line; every later one a field.
  size_t at = header.find('\n') + 1;
  // The header ends in a line feed, so each search for the end of a line succeeds. The closing
  // blank line has no colon and is skipped like any other line without one.
  while (at < header.size()) {
    size_t end = header.find('\n', at);
    std::string_view line = header.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    std::string_view name = trimmed(line.substr(0, colon));
    std::string_view value = trimmed(line.substr(colon + 1));
    if (equal_ignoring_case(name, "Transfer-Encoding")) {
      // The length of such a body is not known from the header, and chunks are not decoded here.
      return {State::kNoLength};
    }
    if (!equal_ignoring_case(name, "Content-Length")) {
      continue;
    }
    size_t number = 0;
    auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // Comes before the range check: "12abc", "-5" and an empty value are bad, while a row of
    // digits too long for size_t is read to its end and is reported below as too long a body.
    if (value.empty() || stop != value.data() + value.size()) {
      return {State::kBad};
    }
    if (error == std::errc::result_out_of_range || number > max_body) {
      return {State::kBodyTooLong};
    }
    // Repeated lengths pass only when they agree; otherwise the end of the request would be
    // ambiguous.
    if (length && *length != number) {
      return {State::kBad};
    }
    length = number;
  }
  // Both parts are within their limits by now. A header of 100 bytes with a length of 20 is
  // complete at 120 bytes; any beyond that are not part of the size.
  size_t whole = header_end + length.value_or(0);
  if (bytes.size() < whole) {
    return {State::kIncomplete};
  }
  return {State::kComplete, whole};
}

WebFront::WebFront(WebFrontOptions options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

WebFront::~WebFront() {
  stop();
}

// Binds the first address that works, then starts the workers and the front thread. On failure
// error is filled in and no thread is running.
bool WebFront::start(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string service = std::to_string(options_.port);
  if (getaddrinfo(options_.listen_address.c_str(), service.c_str(), &hints, &found) != 0) {
    *error = "cannot listen on " + options_.listen_address + " for the web page (not an address)";
    return false;
  }
  for (addrinfo* each = found; each != nullptr && listen_fd_ < 0; each = each->ai_next) {
    int fd = socket(each->ai_family, each->ai_socktype | SOCK_CLOEXEC, each->ai_protocol);
    if (fd < 0) {
      continue;
    }
    int reuse = 1;
    // Lets a restarted server bind the port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (bind(fd, each->ai_addr, each->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      close(fd);
      continue;
    }
    listen_fd_ = fd;
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) {
    *error = "cannot listen on " + options_.listen_address + " port " +
             std::to_string(options_.port) + " for the web page: " + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // The port is asked back from the socket because with port 0 the system picks one.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  std::string ignored;
  int port = 0;
  address_text(bound, &ignored, &port);
  port_ = static_cast<uint16_t>(port);
  // accept_all calls accept4 until nothing is left, which on a blocking socket would hang the
  // front thread.
  set_non_blocking(listen_fd_);
  // The pipe lets stop() wake the front thread out of poll.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  logged_at_ = Clock::now();
  for (int i = 0; i < std::max(1, options_.workers); ++i) {
    workers_.emplace_back([this] { work(); });
  }
  front_ = std::thread([this] { run(); });
  return true;
}

// Does nothing when the front is not running, so a second call or the destructor after it does no
// harm. It must not be called from the handler, because it joins the worker threads.
void WebFront::stop() {
  if (!front_.joinable()) {
    return;
  }
  {
    // Set under the lock, so that a worker between its check and its wait cannot miss the
    // notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  ssize_t written = write(wake_[1], "x", 1);
  (void)written;
  // The threads are joined before any descriptor is closed, since they use these without a lock;
  // afterwards the lists can be read without one too.
  front_.join();
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
  for (const Pending& each : pending_) {
    close(each.fd);
  }
  pending_.clear();
  // The front may have queued a request after the last worker left; such a connection is closed
  // unanswered.
  for (const WebConnection& each : queue_) {
    close(each.fd);
  }
  queue_.clear();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

WebFront::Counts WebFront::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void WebFront::run() {
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        return;
      }
    }
    // Requests not whole by their deadline are closed with 408.
    Clock::time_point now = Clock::now();
    auto deadline = std::chrono::milliseconds(options_.request_deadline_ms);
    // Back to front, as drop_pending erases the entry. Time counts from the accept, so a client
    // that sends a byte now and then gains nothing.
    for (size_t i = pending_.size(); i-- > 0;) {
      if (now - pending_[i].accepted >= deadline) {
        {
          // The lock must be released before drop_pending, because finish takes the same mutex,
          // which is not recursive.
          std::lock_guard<std::mutex> lock(mutex_);
          ++counts_.timed_out;
        }
        drop_pending(i, "408 Request Timeout");
      }
    }
    log_counts();
    int wait_ms = options_.request_deadline_ms;
    for (const Pending& each : pending_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(each.accepted + deadline - now);
      // Sleeps until the nearest deadline. The cast cuts fractions, so 0.4 ms left would give 0
      // and make the loop spin; the extra millisecond carries it past the deadline.
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<int64_t>(0, left.count()) + 1));
    }
    polled.clear();
    // Slots 0 and 1 are fixed, so pending_[i] is found at polled[i + 2].
    polled.push_back({wake_[0], POLLIN, 0});
    polled.push_back({listen_fd_, POLLIN, 0});
    for (const Pending& each : pending_) {
      polled.push_back({each.fd, POLLIN, 0});
    }
    if (poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) {
      std::perror("data-server: web: poll");
      return;
    }
    // Back to front, so that a connection that leaves the list moves none not yet read.
    for (size_t i = polled.size(); i-- > 2;) {
      if (polled[i].revents != 0) {
        read_from(i - 2);
      }
    }
    // Accepting comes last because it may drop and append entries of pending_, after which the
    // indexes no longer match polled.
    if (polled[1].revents != 0) {
      accept_all();
    }
  }
}

void WebFront::accept_all() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    // EAGAIN is the usual way out, once no connection is waiting.
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        std::perror("data-server: web: accept");
      }
      return;
    }
    Pending connection{fd, "", 0, "", 0, "", Clock::now()};
    address_text(peer, &connection.address, &connection.port);
    sockaddr_storage local{};
    size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    address_text(local, &connection.local_address, &connection.local_port);
    if (!make_room(connection.address)) {
      // A refused connection was never counted, so it is closed directly; drop_pending would lower
      // the counts through finish.
      answer_and_close(fd, "503 Service Unavailable");
      continue;
    }
    pending_.push_back(std::move(connection));
  }
}

// Room for one more connection from address: counts it when there is room, else first drops
// the oldest unfinished request of that address (or, with the front full, of anyone).
bool WebFront::make_room(const std::string& address) {
  auto oldest_pending = [&](bool same_address) -> std::optional<size_t> {
    // pending_ is in the order of the accepts.
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (!same_address || pending_[i].address == address) {
        return i;
      }
    }
    return std::nullopt;
  };
  // Each round takes a place, refuses, or drops one unfinished request and tries again. With
  // per_address 8 and 8 open, 3 of them with workers, the oldest of the 5 pending goes, the count
  // falls to 7, and the next round admits the newcomer. If all 8 are with workers, it is refused.
  for (;;) {
    bool address_full = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = open_per_address_.find(address);
      int from_address = found == open_per_address_.end() ? 0 : found->second;
      // A per_address of 0 or less switches this limit off.
      address_full = options_.per_address > 0 && from_address >= options_.per_address;
      if (!address_full && open_ < options_.max_connections) {
        ++open_per_address_[address];
        ++open_;
        ++counts_.accepted;
        return true;
      }
    }
    // An address at its own limit can displace only its own requests, not those of others.
    std::optional<size_t> victim = oldest_pending(address_full);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++(victim ? counts_.displaced : counts_.refused);
    }
    if (!victim) {
      return false;
    }
    drop_pending(*victim, "503 Service Unavailable");
  }
}

// Reads what has arrived, then keeps waiting, refuses, or hands the request to the workers. The
// entry at index may be gone on return, so the caller must not use it again.
void WebFront::read_from(size_t index) {
  Pending& connection = pending_[index];
  char chunk[4096];
  for (;;) {
    ssize_t got = recv(connection.fd, chunk, sizeof chunk, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop_pending(index, nullptr);  // the client went away
      return;
    }
    // Nothing more for now: what has been collected is judged below.
    if (got < 0) {
      break;
    }
    connection.bytes.append(chunk, static_cast<size_t>(got));
    // Bounds the memory of one connection to the limits plus at most one chunk. Past this size the
    // request cannot be judged incomplete: either its header is too long, or all it may still
    // claim is already here.
    if (connection.bytes.size() > options_.max_header + options_.max_body) {
      break;
    }
  }
  using State = WebRequestExtent::State;
  WebRequestExtent extent =
      web_request_extent(connection.bytes, options_.max_header, options_.max_body);
  const char* refusal = nullptr;
  switch (extent.state) {
    case State::kIncomplete:
      return;
    case State::kComplete:
      break;
    case State::kHeaderTooLong:
      refusal = "431 Request Header Fields Too Large";
      break;
    case State::kBodyTooLong:
      refusal = "413 Payload Too Large";
      break;
    case State::kNoLength:
      refusal = "411 Length Required";
      break;
    case State::kBad:
      refusal = "400 Bad Request";
      break;
  }
  if (refusal != nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.malformed;
    }
    drop_pending(index, refusal);
    return;
  }
  WebConnection ready;
  ready.fd = connection.fd;
  ready.peer_address = connection.address;
  ready.peer_port = connection.port;
  ready.local_address = connection.local_address;
  ready.local_port = connection.local_port;
  // Bytes after the first request are left out; the connection closes after one answer.
  ready.request = connection.bytes.substr(0, extent.size);
  // The descriptor now belongs to the queue entry. finish is not called here, since the connection
  // stays counted until a worker is done with it.
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(ready));
  }
  ready_.notify_one();
}

void WebFront::drop_pending(size_t index, const char* answer) {
  // Copied because the erase destroys the entry before finish needs its address.
  std::string address = pending_[index].address;
  answer_and_close(pending_[index].fd, answer);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  finish(address);
}

// Gives back one place taken by make_room; it must run exactly once for each, with mutex_ not held
// by the caller.
void WebFront::finish(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_;
  auto found = open_per_address_.find(address);
  // An address is forgotten at zero, so the map does not grow with every client ever seen.
  if (found != open_per_address_.end() && --found->second <= 0) {
    open_per_address_.erase(found);
  }
}

void WebFront::work() {
  for (;;) {
    WebConnection connection;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping. Requests already queued are still answered
      // before the worker leaves.
      if (queue_.empty()) {
        return;
      }
      connection = std::move(queue_.front());
      queue_.pop_front();
    }
    // Starts when a worker takes the request, so time spent in the queue does not use it up.
    connection.write_deadline =
        Clock::now() + std::chrono::milliseconds(options_.write_deadline_ms);
    // Runs without the lock, so several handlers can work at once. The handler must leave the
    // descriptor open, as it is closed below, and must not throw: nothing here catches it, and an
    // exception leaving a thread ends the program.
    handler_(connection);
    // The answer is out; no more is read from this connection.
    shutdown(connection.fd, SHUT_WR);
    close(connection.fd);
    finish(connection.peer_address);
  }
}

// Called on each pass of run(). The counters only grow, so the difference from the last summary is
// what happened since; they are copied under the lock and printed outside it, so that a slow log
// does not hold up the workers.
void WebFront::log_counts() {
  Clock::time_point now = Clock::now();
  Counts counts;
  Counts before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now - logged_at_ < kLogEvery) {
      return;
    }
    counts = counts_;
    before = logged_;
    logged_ = counts_;
    logged_at_ = now;
  }
  uint64_t refused = counts.refused - before.refused;
  uint64_t displaced = counts.displaced - before.displaced;
  uint64_t timed_out = counts.timed_out - before.timed_out;
  uint64_t malformed = counts.malformed - before.malformed;
  // A quiet period prints nothing but still starts a new interval.
  if (refused + displaced + timed_out + malformed == 0) {
    return;
  }
  std::fprintf(stderr,
               "data-server: web: turned away %llu connections at the cap (%d per address, %d in "
               "all), dropped %llu unfinished requests for newer ones, closed %llu not whole "
               "within %d s, refused %llu malformed\n",
               static_cast<unsigned long long>(refused), options_.per_address,
               options_.max_connections, static_cast<unsigned long long>(displaced),
               static_cast<unsigned long long>(timed_out), options_.request_deadline_ms / 1000,
               static_cast<unsigned long long>(malformed));
}

}  // namespace data_server
