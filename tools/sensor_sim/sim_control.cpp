/*
 * Provides both ends of the control conversation over a Unix stream socket, and the text format
 * they share. The listener only prepares a descriptor, which the caller then owns. The request
 * side blocks until it sees a closing line or its time runs out, and that closing line is what the
 * answer formatter appends.
 */
#include "tools/sensor_sim/sim_control.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

int sim_control_listen(const std::string& path, std::string* error) {
  sockaddr_un address{};
  // A path as long as sun_path is refused too, because the terminating NUL copied below needs a
  // byte.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    if (error != nullptr) {
      *error = "control socket path \"" + path + "\" is empty or too long";
    }
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error != nullptr) {
      *error = std::string("socket: ") + std::strerror(errno);
    }
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A socket file left by a simulator that was killed would refuse the bind.
  struct stat info;
  // lstat doesn't follow a symbolic link, and only a socket is removed: a regular file at the path
  // stays and makes the bind fail.
  if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlink(path.c_str());
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 8) != 0) {
    // The message is built before close, which may change errno.
    if (error != nullptr) {
      *error = path + ": " + std::strerror(errno);
    }
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sensor_sim_control_request(const std::string& socket_path, std::string_view line,
                                std::string* reply, int timeout_ms) {
  reply->clear();
  sockaddr_un address{};
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    *reply = "error: bad control socket path\n";
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *reply = std::string("error: socket: ") + std::strerror(errno) + "\n";
    return false;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    *reply = "error: " + socket_path + ": " + std::strerror(errno) + "\n";
    ::close(fd);
    return false;
  }
  std::string out = std::string(line) + "\n";
  // MSG_NOSIGNAL turns a closed connection into an error here instead of a SIGPIPE that would end
  // the process.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    *reply = std::string("error: send: ") + std::strerror(errno) + "\n";
    ::close(fd);
    return false;
  }
  // One deadline for the whole answer, so replies trickling in don't extend the wait.
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string got;
  for (;;) {
    // The answer ends with its "ok" or "error: ..." line.
    size_t line_start = 0;
    size_t end;
    // Only complete lines are judged, and each pass scans from the start, as a read may split a
    // line: "o" then "k\n" matches on the second pass.
    while ((end = got.find('\n', line_start)) != std::string::npos) {
      std::string_view last(got.data() + line_start, end - line_start);
      if (last == "ok" || last.substr(0, 6) == "error:") {
        *reply = got.substr(0, end + 1);
        ::close(fd);
        return last == "ok";
      }
      line_start = end + 1;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char chunk[1024];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // 0 means the other side closed before sending a closing line.
    if (n <= 0) {
      break;
    }
    got.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  *reply = got + "error: no complete answer from " + socket_path + "\n";
  return false;
}

std::string sim_control_answer(bool ok, std::string reply) {
  if (!ok) {
    return "error: " + reply + "\n";
  }
  // "a" becomes "a\nok\n", while an empty reply gives just "ok\n".
  if (!reply.empty() && reply.back() != '\n') {
    reply += '\n';
  }
  return reply + "ok\n";
}
