// The data server's request protocol. One request per connection: connect, one send of the
// text and its NUL, one receive of the reply, close.
#include "shuttle/server_protocol.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace shuttle {

namespace {

int server_verbose = 0;                             // progress lines when not 0
int server_timeout_ms = SERVER_DEFAULT_TIMEOUT_MS;  // bound of a connect and a receive

constexpr const char* SERVER_STATE_NAMES[SERVER_STATE_COUNT] = {
    "disabled", "inactive", "not_injecting", "injecting", "injection_manual_on",
};

// The reply forms, read as sscanf reads them: the reply must start with the '{', a blank
// matches any white space or none, the keys come in this order. The "operationmode" value
// is skipped and may be anything, even absent.
constexpr const char SERVER_LAST_REPLY[] = "{\"timestamp\": %li";
constexpr const char SERVER_CONFIGURATION_REPLY[] =
    "{\"low\": %f, \"high\": %f, \"open\": %f, \"close\": %f, \"operationmode\": \"%*[^\"]";
// The start of the server's error answer, compared byte for byte (no blank before it).
constexpr const char SERVER_ERROR_REPLY[] = "{\"error\"";

// perror's form with errno set to error first.
void server_report(const char* step, int error) {
  errno = error;
  perror(step);
}

// The result of vsnprintf-style formatting into buffer: the length, or -1 when it was cut.
int server_fitted(int length) {
  if (length < 0 || static_cast<size_t>(length) >= SERVER_BUFFER_SIZE) {
    return -1;
  }
  return length;
}

// Bounds the blocking connect, send and receive on fd by the time-out: a server whose port
// swallows the connection attempt (a full backlog, a dropped packet) or that never answers
// must not stop the uploads. A connect whose bound runs out fails with EINPROGRESS.
void server_bound_transfers(int fd) {
  timeval bound = {server_timeout_ms / 1000, (server_timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

// A transfer whose bound ran out reports the time-out, not "try again" or "in progress".
int server_transfer_error(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS ? ETIMEDOUT : error;
}

// Connects fd within the bound. 0, or the errno. The error comes from connect itself, not
// from SO_ERROR, whose value an emulated board (qemu-user) hands over untranslated.
int server_connect(int fd, const sockaddr_in& address) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return server_transfer_error(errno);
  }
  return 0;
}

// 1 when reply begins with {"error" (the server's error answer), else 0.
int server_reply_is_error(const char* reply) {
  return strncmp(reply, SERVER_ERROR_REPLY, sizeof SERVER_ERROR_REPLY - 1) == 0 ? 1 : 0;
}

}  // namespace

void server_set_verbose(int verbose) {
  server_verbose = verbose;
}

void server_set_timeout_ms(int timeout_ms) {
  server_timeout_ms = timeout_ms < 1 ? SERVER_DEFAULT_TIMEOUT_MS : timeout_ms;
}

const char* server_state_name(int state) {
  if (state < 0 || state >= SERVER_STATE_COUNT) {
    return nullptr;
  }
  return SERVER_STATE_NAMES[state];
}

int server_put(const ServerAddress* address, char* buffer) {
  int received = server_exchange(address, buffer);
  if (received < 0) {
    return -1;
  }
  if (server_reply_is_error(buffer) != 0) {
    fprintf(stderr, "Error from server: %s\n", buffer);
    return -1;
  }
  return received;
}

int server_format_last(char* buffer, const char* location, const char* type, int logger,
                       int sensor) {
  return server_fitted(snprintf(buffer, SERVER_BUFFER_SIZE, "GET /%s/%s/%d/%d/last\r\r", location,
                                type, logger, sensor));
}

int server_format_configuration(char* buffer, const char* location, int logger, int sensor) {
  return server_fitted(snprintf(buffer, SERVER_BUFFER_SIZE, "GET /%s/configuration/%d/%d\r\r",
                                location, logger, sensor));
}

int server_format_oxygen(char* buffer, const char* location, int logger, int sensor,
                         const ServerRecordWords* words) {
  return server_fitted(
      snprintf(buffer, SERVER_BUFFER_SIZE,
               "PUT /%s/oxygen/%d/%d/?oxy=%s&temp=%s&time=%s&depth=%s&salinity=%s&status=%s\r\r",
               location, logger, sensor, words->oxygen, words->temperature, words->time,
               words->depth, words->salinity, words->status));
}

int server_format_state(char* buffer, const char* location, int logger, int sensor,
                        const char* state_name) {
  return server_fitted(snprintf(buffer, SERVER_BUFFER_SIZE, "PUT /%s/state/%d/%d/?state=%s\r\r",
                                location, logger, sensor, state_name));
}

int server_parse_last(const char* reply, long* last) {
  long read = 0;
  if (sscanf(reply, SERVER_LAST_REPLY, &read) != 1) {
    return -1;
  }
  *last = read;
  return 0;
}

int server_parse_configuration(const char* reply, ServerThresholds* thresholds) {
  ServerThresholds read = {0.0f, 0.0f, 0.0f, 0.0f};
  if (sscanf(reply, SERVER_CONFIGURATION_REPLY, &read.low, &read.high, &read.open, &read.close) <
      4) {
    return -1;
  }
  *thresholds = read;
  return 0;
}

}  // namespace shuttle

// The exchanges by their own names, over the helpers above.

int server_resolve(const char* host, uint16_t port, shuttle::ServerAddress* address) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int result = getaddrinfo(host, nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    const char* reason = result == EAI_SYSTEM ? strerror(errno) : gai_strerror(result);
    fprintf(stderr, "Resolving host name: %s\n", reason);
    if (found != nullptr) {
      freeaddrinfo(found);
    }
    return -1;
  }
  memset(address, 0, sizeof *address);
  address->address.sin_family = AF_INET;
  address->address.sin_port = htons(port);
  address->address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return 0;
}

int server_exchange(const shuttle::ServerAddress* address, char* buffer) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("Problem creating socket");
    return -1;
  }
  shuttle::server_bound_transfers(fd);
  int error = shuttle::server_connect(fd, address->address);
  if (error != 0) {
    shuttle::server_report("Problem connecting socket", error);
    close(fd);
    return -1;
  }
  // The NUL goes with the text. A server that has already closed must not end the program
  // with SIGPIPE: the send fails instead.
  size_t length = strnlen(buffer, shuttle::SERVER_BUFFER_SIZE - 1) + 1;
  ssize_t sent;
  do {
    sent = send(fd, buffer, length, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 || static_cast<size_t>(sent) != length) {
    shuttle::server_report("Problem sending the message",
                           sent < 0 ? shuttle::server_transfer_error(errno) : EIO);
    close(fd);
    return -1;
  }
  memset(buffer, 0, shuttle::SERVER_BUFFER_SIZE);
  ssize_t received;
  do {
    received = recv(fd, buffer, shuttle::SERVER_BUFFER_SIZE - 1, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    shuttle::server_report("Problem receiving the message", shuttle::server_transfer_error(errno));
  }
  close(fd);
  return received < 0 ? -1 : static_cast<int>(received);
}

long server_get_last(const shuttle::ServerAddress* address, const char* location, const char* type,
                     int logger, int sensor) {
  char buffer[shuttle::SERVER_BUFFER_SIZE];
  memset(buffer, 0, sizeof buffer);
  if (shuttle::server_format_last(buffer, location, type, logger, sensor) < 0) {
    return -1;
  }
  if (server_exchange(address, buffer) < 0) {
    return -1;
  }
  if (shuttle::server_verbose != 0) {
    printf("Response: %s\n", buffer);
  }
  long last = 0;
  if (shuttle::server_parse_last(buffer, &last) < 0) {
    return -1;
  }
  return last;
}

int server_get_configuration(const shuttle::ServerAddress* address, const char* location,
                             int logger, int sensor, shuttle::ServerThresholds* thresholds) {
  char buffer[shuttle::SERVER_BUFFER_SIZE];
  memset(buffer, 0, sizeof buffer);
  if (shuttle::server_format_configuration(buffer, location, logger, sensor) < 0) {
    return -1;
  }
  if (server_exchange(address, buffer) < 0) {
    return -1;
  }
  if (shuttle::server_verbose != 0) {
    printf("Response: %s\n", buffer);
  }
  printf("Response: %s\n", buffer);
  shuttle::ServerThresholds read = {0.0f, 0.0f, 0.0f, 0.0f};
  if (shuttle::server_parse_configuration(buffer, &read) < 0) {
    return -1;
  }
  printf("%.1f %.1f %.1f %.1f\n", static_cast<double>(read.low), static_cast<double>(read.high),
         static_cast<double>(read.open), static_cast<double>(read.close));
  *thresholds = read;
  return 0;
}
