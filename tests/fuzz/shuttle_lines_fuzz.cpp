// Fuzz target for shuttle's handling of the data file's record lines: the file is the
// daemon's, but a damaged flash, a full disk or an operator's editor can leave anything in
// it. The bytes go through uploader_take_block in two blocks against a small listener in this
// process, which records every request and answers at once, so nothing waits.
//
// Input: a control byte (bit 0: send to a port where nothing listens, so that the first
// exchange fails; bits 1 to 3: the listener resets that connection of the input, 1 to 7), a
// byte that says where the bytes are cut into two blocks, the data
// file's name up to a line feed (a default name when it is not one that shuttle accepts),
// then the file's bytes (a line feed is added at the end).
//
// No input may crash the handling or send a cut request: the requests received must be
// exactly those that the lines call for, each whole and ending in two carriage returns and
// its NUL, in the order oxygen, state (when the line has a named one), configuration.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "shuttle/server_protocol.hpp"
#include "shuttle/uploader.hpp"

// The uploader's records and helpers live in shuttle's namespace.
using namespace shuttle;

namespace {

constexpr long kLast = 1000000;  // the server's last record time: older lines are not sent
constexpr char kDefaultName[] = "/etc/pen1_oxygen_7_0.dat";
constexpr int kWaitMs = 5000;  // only a fault waits this long

int fuzz_listen_fd = -1;
ServerAddress fuzz_listener;
ServerAddress fuzz_nobody;  // a bound port that does not listen: connections are refused
StationConfig fuzz_config;  // the start values, which the listener's thresholds repeat

std::mutex fuzz_mutex;
std::vector<std::string> fuzz_received;
int fuzz_connections = 0;
int fuzz_reset_at = 0;  // the connection of this input to reset (1-based), 0 none

bool fuzz_readable(int fd) {
  pollfd watched = {fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watched, 1, kWaitMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Closes with a reset: no connection lingers in TIME_WAIT, so that millions of exchanges do
// not use up the loopback's ports.
void fuzz_reset(int fd) {
  linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

std::string fuzz_reply(const std::string& request) {
  if (request.find("/configuration/") == std::string::npos) {
    return "{\"result\": \"stored\"}";
  }
  // The start values, which a configuration file without thresholds holds: nothing is
  // written.
  char reply[SERVER_BUFFER_SIZE];
  snprintf(reply, sizeof reply,
           "{\"low\": 1.0, \"high\": 20.0, \"open\": %.9g, \"close\": %.9g, \"operationmode\": "
           "\"auto\"}",
           static_cast<double>(fuzz_config.sensor[0].oxygen_low),
           static_cast<double>(fuzz_config.sensor[0].oxygen_high));
  return reply;
}

void fuzz_serve(int fd) {
  int number;
  {
    std::lock_guard<std::mutex> lock(fuzz_mutex);
    number = ++fuzz_connections;
  }
  if (number == fuzz_reset_at) {
    fuzz_reset(fd);
    return;
  }
  // A request ends at its NUL; reading goes on a little past the buffer's size, so that a
  // request too long for it is seen as such.
  std::string request;
  while (request.find('\0') == std::string::npos && request.size() <= 2 * SERVER_BUFFER_SIZE &&
         fuzz_readable(fd)) {
    char chunk[512];
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
      break;
    }
    request.append(chunk, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> lock(fuzz_mutex);
    fuzz_received.push_back(request);
  }
  std::string reply = fuzz_reply(request);
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  // The client closes once it has the reply; the reset then ends both sides at once.
  char rest[64];
  while (fuzz_readable(fd) && recv(fd, rest, sizeof rest, 0) > 0) {
  }
  fuzz_reset(fd);
}

void fuzz_accept_forever() {
  for (;;) {
    int fd = accept(fuzz_listen_fd, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      perror("shuttle_lines_fuzz: accept");
      abort();
    }
    fuzz_serve(fd);
  }
}

// A loopback socket bound to a free port; listening when listen_too.
int fuzz_bind(bool listen_too, ServerAddress* address) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      (listen_too && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      server_resolve("127.0.0.1", ntohs(bound.sin_port), address) != 0) {
    perror("shuttle_lines_fuzz: loopback socket");
    abort();
  }
  return fd;
}

// The record-line handling as the data file's format has it, written out plainly: the
// requests that the lines call for.
int fuzz_number(const std::string& word) {
  long long value = strtoll(word.c_str(), nullptr, 10);
  return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

std::vector<std::string> fuzz_words(const std::string& line) {
  std::vector<std::string> words;
  const char* blanks = " \t\n\v\f\r";
  size_t at = line.find_first_not_of(blanks);
  while (at != std::string::npos) {
    size_t end = line.find_first_of(blanks, at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
  }
  return words;
}

void fuzz_expect_line(const std::string& line, const UploadFileName& parts,
                      std::vector<std::string>* expected) {
  std::vector<std::string> w = fuzz_words(line.substr(0, line.find('\0')));
  if (w.empty() || fuzz_number(w[0]) <= kLast || w.size() < 6) {
    return;
  }
  auto path = [&](const char* kind) {
    return std::string(parts.location) + "/" + kind + "/" + std::to_string(parts.logger) + "/" +
           std::to_string(parts.sensor);
  };
  std::string oxygen = "PUT /" + path("oxygen") + "/?oxy=" + w[1] + "&temp=" + w[2] +
                       "&time=" + w[0] + "&depth=" + w[3] + "&salinity=" + w[4] +
                       "&status=" + w[5] + "\r\r";
  if (oxygen.size() >= SERVER_BUFFER_SIZE) {
    return;
  }
  expected->push_back(oxygen + '\0');
  if (w.size() > 6 && w[6].size() == 1 && w[6][0] >= '0' && w[6][0] < '0' + SERVER_STATE_COUNT) {
    expected->push_back("PUT /" + path("state") + "/?state=" + server_state_name(w[6][0] - '0') +
                        "\r\r" + '\0');
  }
  expected->push_back("GET /" + path("configuration") + "\r\r" + '\0');
}

std::vector<std::string> fuzz_expected(const std::string& bytes, const UploadFileName& parts) {
  std::vector<std::string> expected;
  std::string line;
  for (char c : bytes) {
    if (c == '\r') {
      continue;
    }
    if (c == '\n') {
      fuzz_expect_line(line, parts, &expected);
      line.clear();
    } else if (line.size() < UPLOAD_TEXT_MAX) {
      line.push_back(c);
    }
  }
  return expected;
}

UploadFileName fuzz_parts(const std::string& name) {
  UploadFileName parts;
  if (uploader_parse_name(name.c_str(), &parts) == 0 && uploader_name_fits(&parts) == 0) {
    return parts;
  }
  uploader_parse_name(kDefaultName, &parts);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  uploader_init();
  fuzz_config = station_config;
  fuzz_listen_fd = fuzz_bind(true, &fuzz_listener);
  fuzz_bind(false, &fuzz_nobody);
  server_set_timeout_ms(kWaitMs);
  std::thread(fuzz_accept_forever).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  bool nobody = (data[0] & 1) != 0;
  int reset_at = (data[0] >> 1) & 7;
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t name_end = rest.find('\n');
  std::string name = rest.substr(0, name_end == std::string::npos ? 0 : name_end);
  std::string bytes = (name_end == std::string::npos ? rest : rest.substr(name_end + 1)) + "\n";
  size_t cut = bytes.size() * data[1] / 256;
  UploadFileName parts = fuzz_parts(name.substr(0, name.find('\0')));

  {
    std::lock_guard<std::mutex> lock(fuzz_mutex);
    fuzz_received.clear();
    fuzz_connections = 0;
    fuzz_reset_at = nobody ? 0 : reset_at;
  }
  const ServerAddress* address = nobody ? &fuzz_nobody : &fuzz_listener;
  UploadLine line = {};
  if (uploader_take_block(bytes.data(), cut, &line, kLast, &parts, address) == 0) {
    uploader_take_block(bytes.data() + cut, bytes.size() - cut, &line, kLast, &parts, address);
  }

  std::vector<std::string> expected = fuzz_expected(bytes, parts);
  // A failed record or state exchange ends the pass: nothing arrives with nobody listening,
  // and only the requests before a reset one. A failed configuration request only skips
  // the thresholds: the reset one is missing and the rest arrive.
  if (nobody) {
    expected.clear();
  } else if (reset_at > 0 && static_cast<size_t>(reset_at) <= expected.size()) {
    auto reset = expected.begin() + (reset_at - 1);
    bool ends = reset->compare(0, 4, "GET ") != 0;
    expected.erase(reset, ends ? expected.end() : reset + 1);
  }
  std::lock_guard<std::mutex> lock(fuzz_mutex);
  if (fuzz_received != expected) {
    fprintf(stderr, "received %zu requests, expected %zu\n", fuzz_received.size(), expected.size());
    for (size_t i = 0; i < fuzz_received.size() || i < expected.size(); i++) {
      fprintf(stderr, "  got  %s\n  want %s\n",
              i < fuzz_received.size() ? fuzz_received[i].c_str() : "-",
              i < expected.size() ? expected[i].c_str() : "-");
    }
    abort();
  }
  return 0;
}
