/*
 * Carries text commands over a Unix stream socket and holds both the serving and the asking side.
 * The server has one thread that polls the listener and a stop pipe together, and it finishes one
 * connection before it takes the next. It cuts a line from what it receives, calls the handler on
 * that thread and sends back the result; closing the connection marks the end of the answer. The
 * pipe is what wakes the thread for stop(), because its poll has no timeout.
 */
#include "tools/board_emu/board_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// How long a client may take to send its line before the server gives up on it.
constexpr int kClientLineMs = 2000;

bool make_address(const std::string& path, sockaddr_un* address, std::string* error) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // One byte must stay for the terminating zero that the memset put there: with a 108-byte
  // sun_path, 107 characters pass and 108 fail.
  if (path.size() >= sizeof address->sun_path) {
    *error = "the socket path " + path + " is longer than the " +
             std::to_string(sizeof address->sun_path - 1) +
             " characters a Unix socket takes; choose a shorter folder";
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size());
  return true;
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, so the loop drops what went out and goes on.
    // MSG_NOSIGNAL makes a peer that hung up an error return instead of a SIGPIPE.
    ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() {
  stop();
}

bool ControlServer::start(const std::string& path, Handler handler, std::string* error) {
  sockaddr_un address;
  if (!make_address(path, &address, error)) {
    return false;
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  unlink(path.c_str());  // a socket left by an earlier run that was killed
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 8) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    *error = "cannot serve " + path + ": " + std::strerror(errno);
    close(listener_);
    listener_ = -1;
    return false;
  }
  // Set before the thread starts, because it reads handler_ without a lock.
  path_ = path;
  handler_ = std::move(handler);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ControlServer::stop() {
  if (listener_ < 0) {
    return;
  }
  char stop = 1;
  ssize_t written = write(stop_pipe_[1], &stop, 1);
  (void)written;
  // Joined before the descriptors close, since serve() polls them until it sees the byte.
  thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  listener_ = stop_pipe_[0] = stop_pipe_[1] = -1;
  unlink(path_.c_str());
}

void ControlServer::serve() {
  // With signals blocked here, one sent to the process goes to another thread.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0 || fds[1].revents != 0) {
      return;
    }
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    answer(client);
    close(client);
  }
}

void ControlServer::answer(int client) {
  std::string line;
  char chunk[64];
  while (line.find('\n') == std::string::npos && line.size() < CONTROL_LINE_MAX) {
    pollfd fd = {client, POLLIN, 0};
    if (poll(&fd, 1, kClientLineMs) <= 0) {
      break;
    }
    ssize_t got = recv(client, chunk, sizeof chunk, 0);
    if (got <= 0) {
      break;  // the client may also end its line by closing its side
    }
    line.append(chunk, static_cast<size_t>(got));
  }
  // Without a newline, find gives npos and substr keeps the whole text, so a line ended by closing
  // or by the timeout still reaches the handler.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  send_all(client, handler_(line));
}

bool control_ask(const std::string& path, std::string_view command, std::string* answer,
                 std::string* error) {
  sockaddr_un address;
  if (!make_address(path, &address, error)) {
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *error = "no emulator answers at " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  std::string line(command);
  // Lets answer() stop reading at once instead of waiting out its timeout.
  line += '\n';
  if (!send_all(fd, line)) {
    *error = "cannot send to " + path;
    close(fd);
    return false;
  }
  answer->clear();
  char chunk[4096];
  for (;;) {
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    answer->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}
