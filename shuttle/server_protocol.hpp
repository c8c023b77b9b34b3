// The data server's request protocol: one-line requests over TCP, each on a connection of
// its own, answered with a short JSON text and no status line.
//
// A request is formatted into a SERVER_BUFFER_SIZE buffer, sent with its terminating NUL
// and ends with two carriage returns before that NUL. The reply is read with one receive
// into the same, cleared buffer, so it is at most SERVER_BUFFER_SIZE - 1 bytes and always
// NUL-ended; a reply that arrives in several pieces is read only as far as the first.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// The protocol's buffers, records and helpers; the four exchanges below stay global.
namespace shuttle {

// Request and reply buffer: 299 characters and the NUL.
constexpr size_t SERVER_BUFFER_SIZE = 300;

// How long a connect or a receive may wait before the exchange counts as failed. A server
// that accepts and never answers must not hold the uploads up for ever.
constexpr int SERVER_DEFAULT_TIMEOUT_MS = 30000;

// The injection states the station writes into its data file (0 to 4), by number.
constexpr int SERVER_STATE_COUNT = 5;

// The server's IPv4 socket address (port in network byte order, filler zero).
struct ServerAddress {
  sockaddr_in address;
};

// The result of a configuration request, in the order of the reply. open and close are
// the oxygen levels at or below which injection starts and above which it stops.
struct ServerThresholds {
  float low;
  float high;
  float open;
  float close;
};

// Progress lines ("Response: ...") on standard output when verbose is not 0.
void server_set_verbose(int verbose);

// Bound of every connect and receive, in milliseconds (SERVER_DEFAULT_TIMEOUT_MS unless
// changed; tests lower it). A value below 1 restores the default.
void server_set_timeout_ms(int timeout_ms);

// The name the server knows for injection state number state, or nullptr when the number
// has none (outside 0 to 4).
const char* server_state_name(int state);

// One record or state request: server_exchange, then a look at the reply. A reply that
// begins with {"error" means the server has not kept what was sent (its storage failed,
// say): "Error from server: <reply>" goes to standard error and the result is -1, as for a
// failed exchange, so that the pass ends and the next one sends the record again. Any
// other reply counts as sent, an empty one and a refusal ({"result": "refused", ...}, a
// record the server keeps apart) included: the number of reply bytes.
int server_put(const ServerAddress* address, char* buffer);

// The request texts, formatted into buffer (SERVER_BUFFER_SIZE bytes). Each returns the
// text's length, or -1 when it does not fit (buffer then holds a cut text that must not be
// sent). The words of the oxygen request go in as they stand, unescaped.
int server_format_last(char* buffer, const char* location, const char* type, int logger,
                       int sensor);
int server_format_configuration(char* buffer, const char* location, int logger, int sensor);

// The six words of a record line, as they stand in the data file.
struct ServerRecordWords {
  const char* time;
  const char* oxygen;
  const char* temperature;
  const char* depth;
  const char* salinity;
  const char* status;
};
int server_format_oxygen(char* buffer, const char* location, int logger, int sensor,
                         const ServerRecordWords* words);
int server_format_state(char* buffer, const char* location, int logger, int sensor,
                        const char* state_name);

// Reads a last-time reply: {"timestamp": and a number (sscanf's %li: white space before
// it, 0x... hexadecimal, a leading 0 octal). 0 and *last set, or -1 and *last untouched.
int server_parse_last(const char* reply, long* last);

// Reads a configuration reply: {"low": L, "high": H, "open": O, "close": C, keys in this
// order, sscanf's %f numbers ("nan" and "inf" included); what follows C is not looked at.
// 0 and *thresholds filled, or -1 and *thresholds untouched when a number is missing.
int server_parse_configuration(const char* reply, ServerThresholds* thresholds);

}  // namespace shuttle

// Resolves host (a name or a dotted address) to its first IPv4 address with port. 0 and
// *address filled; -1 after "Resolving host name: <reason>" on standard error.
int server_resolve(const char* host, uint16_t port, shuttle::ServerAddress* address);

// One exchange on a connection of its own: sends the NUL-ended text in buffer with its NUL,
// clears buffer and receives the reply into it. The number of reply bytes (0 when the
// server closed without answering), or -1 after a perror-style report of the failed step
// on standard error ("Problem creating socket", "Problem connecting socket", "Problem
// sending the message", "Problem receiving the message"). Never raises SIGPIPE.
int server_exchange(const shuttle::ServerAddress* address, char* buffer);

// The server's last record time for the sensor (seconds since 1970), or -1 when the
// exchange failed or the reply does not begin with {"timestamp": and a number.
long server_get_last(const shuttle::ServerAddress* address, const char* location, const char* type,
                     int logger, int sensor);

// Asks for the sensor's thresholds. Prints "Response: <reply>" (twice when verbose) and
// then "<low> <high> <open> <close>" with one decimal each. 0 and *thresholds filled; -1
// when the exchange failed or fewer than the four numbers were read in their order.
int server_get_configuration(const shuttle::ServerAddress* address, const char* location,
                             int logger, int sensor, shuttle::ServerThresholds* thresholds);
