// The emulator's control socket: a Unix stream socket that takes one command line per
// connection, answers with text and closes. A test, a script or `board-emu --ask` talks to
// a running emulator through it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

// The longest command line the server reads.
constexpr size_t CONTROL_LINE_MAX = 256;

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view command)>;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds path (an old socket there is replaced) and, on a thread of its own, answers the
  // connections one after the other with handler(command line without its line end).
  // false with the reason.
  bool start(const std::string& path, Handler handler, std::string* error);
  // Stops answering and removes the socket.
  void stop();

 private:
  void serve();
  void answer(int client);

  std::string path_;
  Handler handler_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Sends command to the socket at path and returns the whole answer in *answer. false with
// the reason in *error when nobody answers there.
bool control_ask(const std::string& path, std::string_view command, std::string* answer,
                 std::string* error);
