// The web port's front: one thread accepts the connections and reads each request whole,
// header and body, within a deadline counted from the accept, with poll over every
// connection at once; only a complete request goes to one of the workers, which answers it
// and closes the connection. A client that sends its request a byte at a time therefore
// holds a file descriptor and a few bytes of buffer, never a worker, and is closed at the
// deadline however steadily it trickles.
//
// Connections are bounded per client address and in all: a new connection from an address
// at its cap (or to a full front) takes the place of that address's (or the front's) oldest
// connection still sending its request, and is refused with 503 when every one of them is
// already with a worker. Behind a reverse proxy every connection comes from the proxy's
// address; the per-address cap is then switched off (0) and the proxy bounds slow clients.
//
// One request per connection: every answer says "Connection: close".
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace data_server {

// Where a request ends in the bytes received so far.
struct WebRequestExtent {
  enum class State {
    kIncomplete,     // more to come
    kComplete,       // the request is bytes [0, size)
    kHeaderTooLong,  // 431: no end of header within the header limit
    kBodyTooLong,    // 413: a Content-Length beyond the body limit
    kNoLength,       // 411: a body sent in chunks (browsers send a Content-Length)
    kBad,            // 400: a Content-Length that is not one whole number
  };
  State state;
  size_t size = 0;
};

// The extent of the request at the start of bytes: its header ends at the first empty line
// (CR LF CR LF, or LF LF), its body is as long as its Content-Length says (none: no body).
WebRequestExtent web_request_extent(std::string_view bytes, size_t max_header, size_t max_body);

struct WebFrontOptions {
  std::string listen_address = "127.0.0.1";
  uint16_t port = 0;                // 0: a free port
  int workers = 16;                 // requests answered at once
  int request_deadline_ms = 10000;  // the whole request, from the accept
  int write_deadline_ms = 10000;    // the whole answer
  int per_address = 32;             // connections open from one client address; 0: no cap
  int max_connections = 512;        // connections open in all
  size_t max_header = 16 * 1024;
  size_t max_body = 64 * 1024;
};

// A complete request on its connection, for a worker.
struct WebConnection {
  int fd = -1;
  std::string peer_address;
  int peer_port = 0;
  std::string local_address;
  int local_port = 0;
  std::string request;  // the whole request: header and body
  std::chrono::steady_clock::time_point write_deadline;
};

class WebFront {
 public:
  // handler answers one request on a worker (writing to connection.fd, not closing it).
  using Handler = std::function<void(const WebConnection& connection)>;

  WebFront(WebFrontOptions options, Handler handler);
  ~WebFront();
  WebFront(const WebFront&) = delete;
  WebFront& operator=(const WebFront&) = delete;

  // Binds and starts the front's thread and the workers; false with *error when binding fails.
  bool start(std::string* error);
  // Closes every connection; requests being answered are finished first.
  void stop();
  uint16_t port() const {
    return port_;
  }

  // What the front has turned away since the start.
  struct Counts {
    uint64_t accepted = 0;
    uint64_t refused = 0;    // a full address or front with nothing left to replace
    uint64_t displaced = 0;  // an unfinished request dropped for a newer connection
    uint64_t timed_out = 0;  // not whole by the deadline
    uint64_t malformed = 0;  // too long, chunked or a bad length
  };
  Counts counts() const;

 private:
  struct Pending {
    int fd;
    std::string address;
    int port;
    std::string local_address;
    int local_port;
    std::string bytes;
    std::chrono::steady_clock::time_point accepted;
  };
  void run();
  void accept_all();
  void read_from(size_t index);
  void drop_pending(size_t index, const char* answer);
  bool make_room(const std::string& address);
  void finish(const std::string& address);
  void work();
  void log_counts();

  WebFrontOptions options_;
  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread front_;
  std::vector<std::thread> workers_;

  std::vector<Pending> pending_;  // the front thread's only

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable ready_;
  std::deque<WebConnection> queue_;
  std::map<std::string, int> open_per_address_;  // pending, queued and being answered
  int open_ = 0;
  bool stopping_ = false;
  Counts counts_;
  Counts logged_;
  std::chrono::steady_clock::time_point logged_at_;
};

}  // namespace data_server
