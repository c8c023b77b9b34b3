/*
 * Runs a loopback TCP server on one background thread, which accepts a connection, records its
 * request, asks the script for a reply and carries it out before taking the next. The test's
 * thread shares the counters, requests and accept settings with it under mutex_, and changed_
 * wakes a waiting test. A byte written to stop_pipe_ ends the waits in poll; it is never read
 * back, so every later poll sees the stop too.
 */
#include "tests/fakes/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A request longer than this is not one of shuttle's: the server stops reading it.
constexpr size_t kRequestLimit = 4096;

}  // namespace

ScriptedServer::ScriptedServer(Script script, int listen_backlog) : script_(std::move(script)) {
  if (pipe(stop_pipe_) != 0) {
    std::perror("ScriptedServer: pipe");
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("ScriptedServer: socket");
    return;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back for port().
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, listen_backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("ScriptedServer: bind/listen");
    close(fd);
    return;
  }
  // Set only once the socket listens, because ok() judges by it; the thread starts last, as it
  // uses these members.
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  if (stop_pipe_[1] >= 0) {
    char byte = 0;
    ssize_t ignored = write(stop_pipe_[1], &byte, 1);
    (void)ignored;
  }
  // The thread must end before the descriptors it polls are closed.
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    close(listen_fd_);
  }
  for (int fd : stop_pipe_) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void ScriptedServer::set_accept_action(ScriptedReply::Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  accept_action_ = action;
}

void ScriptedServer::pause_accepting() {
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = false;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool ScriptedServer::wait_requests(size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is checked again at each wake-up, since a new connection also notifies changed_.
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

bool ScriptedServer::wait_readable(int fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, timeout_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    // A stop wins even when fd is readable too; a timeout also gives false.
    return ready > 0 && fds[1].revents == 0;
  }
}

bool ScriptedServer::pause_for(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) {
    return true;
  }
  pollfd stop = {stop_pipe_[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&stop, 1, static_cast<int>(pause.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means the whole pause passed without a stop.
  return ready == 0;
}

void ScriptedServer::run() {
  for (;;) {
    bool accepting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepting = accepting_;
    }
    if (!accepting) {
      if (!pause_for(std::chrono::milliseconds(50))) {
        return;
      }
      continue;
    }
    if (!wait_readable(listen_fd_, 50)) {
      pollfd stop = {stop_pipe_[0], POLLIN, 0};
      // Tells a stop from a plain 50 ms timeout, which both came back as false.
      if (poll(&stop, 1, 0) > 0) {
        return;
      }
      continue;
    }
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    serve(fd);
    close(fd);
  }
}

void ScriptedServer::serve(int fd) {
  ScriptedReply::Action on_accept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    on_accept = accept_action_;
  }
  changed_.notify_all();
  if (on_accept == ScriptedReply::Action::kResetAtOnce) {
    // Lingering for zero seconds makes the close in run() send a reset.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return;
  }
  if (on_accept == ScriptedReply::Action::kCloseAtOnce) {
    return;
  }
  // The request ends at its NUL (or when the client closes).
  std::string request;
  // The size is checked before each read, so a request can reach 4095 + 512 = 4607 bytes.
  while (request.size() < kRequestLimit) {
    if (!wait_readable(fd, 15000)) {
      break;
    }
    char chunk[512];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    request.append(chunk, static_cast<size_t>(n));
    if (request.find('\0') != std::string::npos) {
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when cut short or empty, and before the script runs, so wait_requests can
    // return before the reply is sent.
    requests_.push_back(request);
  }
  changed_.notify_all();
  // Called without the lock, so a script may itself call requests() or set_accept_action().
  ScriptedReply reply = script_(request);
  switch (reply.action) {
    case ScriptedReply::Action::kCloseAtOnce:
      return;
    case ScriptedReply::Action::kResetAtOnce: {
      linger reset = {1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    case ScriptedReply::Action::kNeverAnswer: {
      char chunk[64];
      // Discards further input until the client closes or the server stops; -1 sets no time limit.
      while (wait_readable(fd, -1) && recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      return;
    }
    case ScriptedReply::Action::kAnswer:
      break;
  }
  if (!pause_for(reply.delay)) {
    return;
  }
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    const std::string& piece = reply.pieces[i];
    // Three pieces get two pauses, none before the first.
    if (i > 0 && !pause_for(reply.pause)) {
      return;
    }
    // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE that would kill
    // the test.
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) {
      return;
    }
  }
}
