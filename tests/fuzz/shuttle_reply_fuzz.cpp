// Fuzz target for shuttle's reply parsers: a reply is whatever the far end of the mobile link
// sent (a data server, a captive portal, noise). No reply may crash them; a refused reply
// leaves the result as it was; an accepted last time is the number that follows the key;
// and thresholds written in the server's reply form come back as they were written.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shuttle/server_protocol.hpp"

// The uploader's records and helpers live in shuttle's namespace.
using namespace shuttle;

namespace {

constexpr long kUnset = -12345;
constexpr char kLastKey[] = "{\"timestamp\":";

void fuzz_last(const char* reply) {
  long last = kUnset;
  int result = server_parse_last(reply, &last);
  // The key as it stands, then a number after any white space, as strtol reads it with the
  // base told by its start ("%li" takes 0x... as hexadecimal and a leading 0 as octal).
  bool keyed = strncmp(reply, kLastKey, sizeof kLastKey - 1) == 0;
  const char* number = reply + (keyed ? sizeof kLastKey - 1 : 0);
  char* end = nullptr;
  long expected = keyed ? strtol(number, &end, 0) : 0;
  bool readable = keyed && end != number;
  if (result != (readable ? 0 : -1)) {
    abort();
  }
  if (last != (readable ? expected : kUnset)) {
    abort();
  }
}

bool fuzz_same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || a == b;
}

void fuzz_configuration(const char* reply) {
  const ServerThresholds unset = {-7.0f, -7.0f, -7.0f, -7.0f};
  ServerThresholds read = unset;
  int result = server_parse_configuration(reply, &read);
  if (result != 0 && result != -1) {
    abort();
  }
  if (result != 0 && memcmp(&read, &unset, sizeof read) != 0) {
    abort();
  }
  if (result == 0 && strncmp(reply, "{\"low\":", 7) != 0) {
    abort();
  }
}

// Four floats from the input's bytes, written as a server writes them (every digit a float
// needs), must read back exactly.
void fuzz_round_trip(const uint8_t* data, size_t size) {
  if (size < 4 * sizeof(float)) {
    return;
  }
  float values[4];
  memcpy(values, data, sizeof values);
  char reply[SERVER_BUFFER_SIZE];
  snprintf(reply, sizeof reply,
           "{\"low\": %.9g, \"high\": %.9g, \"open\": %.9g, \"close\": %.9g, \"operationmode\": "
           "\"auto\"}",
           static_cast<double>(values[0]), static_cast<double>(values[1]),
           static_cast<double>(values[2]), static_cast<double>(values[3]));
  ServerThresholds read = {0.0f, 0.0f, 0.0f, 0.0f};
  if (server_parse_configuration(reply, &read) != 0 || !fuzz_same(read.low, values[0]) ||
      !fuzz_same(read.high, values[1]) || !fuzz_same(read.open, values[2]) ||
      !fuzz_same(read.close, values[3])) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As the exchange leaves a reply: at most SERVER_BUFFER_SIZE - 1 bytes and a NUL, here in
  // a buffer of just that length, so that a read past the NUL is caught.
  size_t length = size < SERVER_BUFFER_SIZE - 1 ? size : SERVER_BUFFER_SIZE - 1;
  std::vector<char> reply(data, data + length);
  reply.push_back('\0');
  fuzz_last(reply.data());
  fuzz_configuration(reply.data());
  fuzz_round_trip(data, size);
  return 0;
}
