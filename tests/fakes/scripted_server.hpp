// A TCP server for tests of shuttle's side of the data server protocol: it listens on a free
// loopback port, records every request it receives (the bytes as they came, up to and
// including the NUL that ends a request) and answers each one as the test's script says,
// including the ways a real server can fail (closing at once, never answering, answering in
// pieces).
//
//   ScriptedServer server([](const std::string& request) {
//     return ScriptedReply::answer("{\"timestamp\": 1000}");
//   });
//   ... run the client against 127.0.0.1:server.port() ...
//   EXPECT_EQ(server.requests()[0], std::string("GET /pen1/oxygen/7/0/last\r\r\0", 29));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ScriptedReply {
  enum class Action {
    kAnswer,       // wait delay, send the pieces with pause between them, then close
    kCloseAtOnce,  // close the connection as soon as it is accepted, reading nothing
    kResetAtOnce,  // as kCloseAtOnce, but with a reset instead of an orderly close
    kNeverAnswer,  // read the request, then hold the connection until the client closes
  };
  Action action = Action::kAnswer;
  std::vector<std::string> pieces;
  std::chrono::milliseconds delay{0};  // before the first piece
  std::chrono::milliseconds pause{0};  // between two pieces

  static ScriptedReply answer(std::string text,
                              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    return {Action::kAnswer, {std::move(text)}, delay, std::chrono::milliseconds(0)};
  }
  static ScriptedReply in_pieces(std::vector<std::string> pieces, std::chrono::milliseconds pause) {
    return {Action::kAnswer, std::move(pieces), std::chrono::milliseconds(0), pause};
  }
  static ScriptedReply of(Action action) {
    return {action, {}, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  }
};

class ScriptedServer {
 public:
  // Called with the bytes of each request read (see set_accept_action for connections
  // dropped before reading); its answer says what to do with the connection.
  using Script = std::function<ScriptedReply(const std::string& request)>;

  // listen_backlog: the listening socket's backlog (a test that fills it passes 0).
  explicit ScriptedServer(Script script, int listen_backlog = 16);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const {
    return listen_fd_ >= 0;
  }
  uint16_t port() const {
    return port_;
  }

  // What to do with the next connections before reading them: kAnswer (the default) reads
  // the request and asks the script; kCloseAtOnce or kResetAtOnce drop them unread.
  void set_accept_action(ScriptedReply::Action action);

  // Stops accepting: later connections stay in the listening socket's backlog.
  void pause_accepting();

  // Every request received so far, in order.
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  int connections() const;
  // Waits until count requests have been received; false when the deadline passed first.
  bool wait_requests(size_t count, std::chrono::milliseconds deadline);

 private:
  void run();
  void serve(int fd);
  // Waits for fd to be readable or the server to stop; false on stop.
  bool wait_readable(int fd, int timeout_ms);
  bool pause_for(std::chrono::milliseconds pause);

  Script script_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  int connections_ = 0;
  ScriptedReply::Action accept_action_ = ScriptedReply::Action::kAnswer;
  bool accepting_ = true;
  std::thread thread_;
};
