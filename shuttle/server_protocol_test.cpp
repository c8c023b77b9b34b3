// The server protocol against scripted servers on loopback ports: the bytes each request
// puts on the wire, which reply forms are read and which are refused, and the failures of
// an exchange, the bounded waits among them.
#include "shuttle/server_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/scripted_server.hpp"
#include "tests/fixture/capture.hpp"

namespace shuttle {
namespace {

using std::chrono::milliseconds;

// A request as it must arrive: the text and its NUL.
std::string wire(const char* text) {
  // The appended char makes the string one longer than strlen(text), so comparing it with a
  // received request also checks that the NUL was sent. A "\0" written at the end of the literal
  // would be lost here, as the conversion from const char* stops at the first NUL.
  return std::string(text) + '\0';
}

// Verbosity and the wait bound are settings of the whole process, not of an address or a call.
// Both are put back before and after each test, so a test that raises the one or lowers the other
// does not change the next.
class ServerProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    server_set_verbose(0);
    // 0 is below 1 and so stands for the default bound of 30000 ms.
    server_set_timeout_ms(0);
  }
  void TearDown() override {
    server_set_verbose(0);
    server_set_timeout_ms(0);
  }

  // Checks with EXPECT because gtest's ASSERT macros return without a value and do not compile in
  // a function that returns one.
  ServerAddress address_of(const ScriptedServer& server) {
    ServerAddress address;
    EXPECT_EQ(server_resolve("127.0.0.1", server.port(), &address), 0);
    return address;
  }
};

// last is -1 for a reply that must be refused. 0 is a time that can be read, so the two must stay
// distinct.
struct LastReplyCase {
  const char* reply;
  long last;
};

TEST_F(ServerProtocolTest, LastTimeIsReadOnlyFromAReplyThatStartsWithItsKey) {
  // White space is skipped before the number but not before the opening brace: the third reply
  // gives 1000 although a line break and a tab follow the colon, while the sixth fails on its
  // leading space. The reply with status line and headers fails in the same way, at its first
  // character.
  const LastReplyCase cases[] = {
      {"{\"timestamp\": 1000}", 1000},
      {"{\"timestamp\":1000}", 1000},
      {"{\"timestamp\":\r\n\t 1000}", 1000},
      {"{\"timestamp\": 0}", 0},
      {"{\"timestamp\": 1704067200, \"count\": 3}", 1704067200},
      {" {\"timestamp\": 1000}", -1},
      {"HTTP/1.0 200 OK\r\n\r\n{\"timestamp\": 1000}", -1},
      {"{\"timestamp\": }", -1},
      {"{\"time\": 1000}", -1},
      {"", -1},
  };
  for (const LastReplyCase& c : cases) {
    SCOPED_TRACE(c.reply);
    // Each case has a server of its own, so its request list starts empty and the count of one
    // below also shows that nothing was sent twice. The handler holds c by reference, which is
    // sound because the server ends with the loop's turn.
    ScriptedServer server([&](const std::string&) { return ScriptedReply::answer(c.reply); });
    ASSERT_TRUE(server.ok());
    ServerAddress address = address_of(server);
    EXPECT_EQ(server_get_last(&address, "/etc/pen1", "oxygen", 7, 0), c.last);
    ASSERT_EQ(server.requests().size(), 1u);
    // The location goes into the request as it stands behind the slash, so one that begins with a
    // slash gives two.
    EXPECT_EQ(server.requests()[0], wire("GET //etc/pen1/oxygen/7/0/last\r\r"));
  }
}

// The good replies all carry the same numbers (5, 9, 6.5 and 7.5), so one set of expectations
// serves them. A new good case must keep these values.
struct ConfigurationReplyCase {
  const char* reply;
  bool good;
};

TEST_F(ServerProtocolTest, ConfigurationIsReadOnlyWithFourNumbersInTheirOrder) {
  const ConfigurationReplyCase cases[] = {
      {"{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, \"operationmode\": \"auto\"}",
       true},
      {"{\"low\":5.0,\"high\":9.0,\"open\":6.5,\"close\":7.5,\"operationmode\":\"auto\"}", true},
      {"{\"low\": 5, \"high\": 9, \"open\": 6.5, \"close\": 7.5}", true},
      {"{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, \"operationmode\": \"\"}",
       true},
      {"{\"high\": 9.0, \"low\": 5.0, \"open\": 6.5, \"close\": 7.5, \"operationmode\": \"auto\"}",
       false},
      {"{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"operationmode\": \"auto\"}", false},
      {"{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5}",
       false},
      {"", false},
  };
  for (const ConfigurationReplyCase& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const std::string&) { return ScriptedReply::answer(c.reply); });
    ASSERT_TRUE(server.ok());
    ServerAddress address = address_of(server);
    // No reply holds -1, so a field that still has it after a refused reply was not written.
    ServerThresholds thresholds = {-1.0f, -1.0f, -1.0f, -1.0f};
    int result;
    CapturedOutput printed = capture_output(
        [&] { result = server_get_configuration(&address, "pen1", 7, 0, &thresholds); });
    const std::string& out = printed.out;
    EXPECT_EQ(printed.err, "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], wire("GET /pen1/configuration/7/0\r\r"));
    // A refused reply is still printed once, since the text is shown before the numbers are
    // judged. What is missing then is the line with the four values.
    if (!c.good) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(thresholds.open, -1.0f);
      EXPECT_EQ(out, std::string("Response: ") + c.reply + "\n");
      continue;
    }
    EXPECT_EQ(result, 0);
    // Exact comparison works here because 5, 9, 6.5 and 7.5 have exact binary float values.
    EXPECT_EQ(thresholds.low, 5.0f);
    EXPECT_EQ(thresholds.high, 9.0f);
    EXPECT_EQ(thresholds.open, 6.5f);
    EXPECT_EQ(thresholds.close, 7.5f);
    EXPECT_EQ(out, std::string("Response: ") + c.reply + "\n5.0 9.0 6.5 7.5\n");
  }
}

TEST_F(ServerProtocolTest, VerboseShowsEachReplyOnceMoreAndTheConfigurationReplyTwice) {
  const std::string config =
      "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, \"operationmode\": \"auto\"}";
  ScriptedServer server([&](const std::string& request) {
    // One server answers both exchanges, telling them apart by the request text: the last-time
    // request ends in "/last", and the configuration request for pen1 has no "last" in it.
    return ScriptedReply::answer(request.find("last") != std::string::npos ? "{\"timestamp\": 1000}"
                                                                           : config);
  });
  ServerAddress address = address_of(server);
  server_set_verbose(1);
  ServerThresholds thresholds;
  CapturedOutput printed = capture_output([&] {
    EXPECT_EQ(server_get_last(&address, "pen1", "oxygen", 7, 0), 1000);
    EXPECT_EQ(server_get_configuration(&address, "pen1", 7, 0, &thresholds), 0);
  });
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out,
            "Response: {\"timestamp\": 1000}\n"
            "Response: " +
                config + "\nResponse: " + config + "\n5.0 9.0 6.5 7.5\n");
}

TEST_F(ServerProtocolTest, ExchangeSendsTheTextWithItsNulAndReadsOnlyTheFirstPiece) {
  ScriptedServer server([](const std::string&) {
    // The second piece comes long after the first: one receive sees the first alone.
    return ScriptedReply::in_pieces({"{\"low\": 5.0, \"hi", "gh\": 9.0}"}, milliseconds(1000));
  });
  ServerAddress address = address_of(server);
  char buffer[SERVER_BUFFER_SIZE];
  // The words stand in the order of the record line, time first, but the request puts oxygen and
  // temperature before it: "1001" is the first word here and the third parameter below.
  const ServerRecordWords words = {"1001", "7.9", "14.5", "2", "33.0", "1"};
  ASSERT_GT(server_format_oxygen(buffer, "pen1", 7, 0, &words), 0);
  // The first piece, {"low": 5.0, "hi, is 16 characters long.
  EXPECT_EQ(server_exchange(&address, buffer), 16);
  // The request was longer than these 16 bytes and lay in the same buffer. The comparison holds
  // because the buffer is cleared before the receive, else the rest of the request would follow
  // the reply.
  EXPECT_STREQ(buffer, "{\"low\": 5.0, \"hi");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            wire("PUT /pen1/oxygen/7/0/"
                 "?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1\r\r"));
}

TEST_F(ServerProtocolTest, StateRequestCarriesTheStateName) {
  // The index is the state number, so the order matters, and the table needs an entry for each
  // number below SERVER_STATE_COUNT, the bound of the loop.
  const char* const names[] = {"disabled", "inactive", "not_injecting", "injecting",
                               "injection_manual_on"};
  for (int state = 0; state < SERVER_STATE_COUNT; ++state) {
    EXPECT_STREQ(server_state_name(state), names[state]);
  }
  EXPECT_EQ(server_state_name(-1), nullptr);
  EXPECT_EQ(server_state_name(5), nullptr);

  ScriptedServer server([](const std::string&) { return ScriptedReply::answer("{}"); });
  ServerAddress address = address_of(server);
  char buffer[SERVER_BUFFER_SIZE];
  ASSERT_GT(server_format_state(buffer, "pen1", 7, 0, server_state_name(2)), 0);
  EXPECT_EQ(server_exchange(&address, buffer), 2);
  EXPECT_EQ(server.requests()[0], wire("PUT /pen1/state/7/0/?state=not_injecting\r\r"));
}

struct PutReplyCase {
  const char* reply;
  bool failed;      // -1, or else the reply's length
  const char* err;  // standard error
};

TEST_F(ServerProtocolTest, PutFailsOnlyOnAnErrorAnswer) {
  // The verdict hangs on how the reply begins, not on the word error in it: {"result": "error"}
  // counts as sent, {"error": ...} does not. The last two cases differ in the space after the
  // colon, which makes no difference.
  const PutReplyCase cases[] = {
      {"{\"result\": \"stored\"}", false, ""},
      {"{\"result\": \"duplicate\"}", false, ""},
      // Kept apart by the server: stopping here would stop the uploads at this record for ever.
      {"{\"result\": \"refused\", \"reason\": \"oxygen value too long\"}", false, ""},
      {"{\"result\": \"error\"}", false, ""},
      {"", false, ""},
      {"{\"error\": \"storage failure\"}", true,
       "Error from server: {\"error\": \"storage failure\"}\n"},
      {"{\"error\":\"request too long\"}", true,
       "Error from server: {\"error\":\"request too long\"}\n"},
  };
  for (const PutReplyCase& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedServer server([&](const std::string&) { return ScriptedReply::answer(c.reply); });
    ServerAddress address = address_of(server);
    char buffer[SERVER_BUFFER_SIZE];
    // Formatted anew for each case, because the exchange leaves the reply in the buffer in place
    // of the request.
    ASSERT_GT(server_format_state(buffer, "pen1", 7, 0, "inactive"), 0);
    int result = 0;
    CapturedOutput printed = capture_output([&] { result = server_put(&address, buffer); });
    // An empty reply must give 0, not -1; {"result": "stored"} gives 20.
    EXPECT_EQ(result, c.failed ? -1 : static_cast<int>(strlen(c.reply)));
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
    // Comparing the whole list also shows that an error answer does not make server_put send again
    // by itself: the repeat is left to the caller's next pass.
    EXPECT_EQ(server.requests(),
              std::vector<std::string>{wire("PUT /pen1/state/7/0/?state=inactive\r\r")});
  }
}

TEST_F(ServerProtocolTest, ServerThatClosesAtOnceGivesAnEmptyReply) {
  ScriptedServer server([](const std::string&) { return ScriptedReply::answer(""); });
  server.set_accept_action(ScriptedReply::Action::kCloseAtOnce);
  ServerAddress address = address_of(server);
  char buffer[SERVER_BUFFER_SIZE] = "PUT /pen1/state/7/0/?state=inactive\r\r";
  int received;
  CapturedOutput printed = capture_output([&] { received = server_exchange(&address, buffer); });
  const std::string& err = printed.err;
  EXPECT_EQ(printed.out, "");
  // The close may reach the client before or after its send; either way the reply is empty,
  // or (a reset that overtook the send) the exchange is reported as failed.
  if (received == 0) {
    // The buffer held the request before the call, so an empty text shows that it was cleared even
    // though no byte came back.
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(err, "");
  } else {
    EXPECT_EQ(received, -1);
    // The reset may strike at the send or at the receive, so the check stops at the part the
    // reports share.
    EXPECT_NE(err.find("Problem "), std::string::npos) << err;
  }
}

TEST_F(ServerProtocolTest, RefusedConnectionIsReported) {
  // The inner block ends the server's life before the connect, which leaves a port number that was
  // just in use and has no listener now.
  uint16_t port;
  {
    ScriptedServer gone([](const std::string&) { return ScriptedReply::answer(""); });
    port = gone.port();
  }
  ServerAddress address;
  ASSERT_EQ(server_resolve("127.0.0.1", port, &address), 0);
  char buffer[SERVER_BUFFER_SIZE] = "GET /pen1/oxygen/7/0/last\r\r";
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(server_exchange(&address, buffer), -1); });
  EXPECT_EQ(printed.err, "Problem connecting socket: Connection refused\n");
  EXPECT_EQ(printed.out, "");
}

TEST_F(ServerProtocolTest, ServerThatNeverAnswersFailsTheExchangeAfterTheBound) {
  ScriptedServer server(
      [](const std::string&) { return ScriptedReply::of(ScriptedReply::Action::kNeverAnswer); });
  ServerAddress address = address_of(server);
  // Keeps the test to a fraction of a second in place of the default's 30.
  server_set_timeout_ms(300);
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(server_get_last(&address, "pen1", "oxygen", 7, 0), -1); });
  EXPECT_EQ(printed.err, "Problem receiving the message: Connection timed out\n");
  EXPECT_EQ(printed.out, "");
  // The request did arrive, so connect and send had succeeded and the bound was reached in the
  // receive.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ServerProtocolTest, ConnectThatHangsFailsTheExchangeAfterTheBound) {
  // A listener that accepts nothing and whose backlog is full drops further connection
  // attempts, so the next connect waits.
  ScriptedServer server([](const std::string&) { return ScriptedReply::answer(""); }, 0);
  server.pause_accepting();
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(server.port());
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that an attempt the full listener drops does not hold up the test itself.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The result is not looked at: a connect still in progress is the expected outcome for a
    // non-blocking socket.
    connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
    // The descriptors stay open until the exchange is over, since closing one earlier could free
    // its place in the queue.
    fillers.push_back(fd);
  }
  ServerAddress address = address_of(server);
  server_set_timeout_ms(300);
  char buffer[SERVER_BUFFER_SIZE] = "GET /pen1/oxygen/7/0/last\r\r";
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(server_exchange(&address, buffer), -1); });
  EXPECT_EQ(printed.err, "Problem connecting socket: Connection timed out\n");
  EXPECT_EQ(printed.out, "");
  for (int fd : fillers) {
    close(fd);
  }
}

TEST_F(ServerProtocolTest, RequestThatWouldBeCutIsRefused) {
  char buffer[SERVER_BUFFER_SIZE];
  // "GET /" + location + "/oxygen/7/0/last\r\r" is 5 + n + 18 characters: 299 fit.
  std::string location(299 - 23, 'p');
  // 5 + 276 + 18 = 299 characters, and the NUL takes the buffer's last byte.
  EXPECT_EQ(server_format_last(buffer, location.c_str(), "oxygen", 7, 0), 299);
  // One character more makes 300, which leaves no room for the NUL.
  location += 'p';
  EXPECT_EQ(server_format_last(buffer, location.c_str(), "oxygen", 7, 0), -1);
}

TEST_F(ServerProtocolTest, UnknownHostIsReported) {
  ServerAddress address;
  // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails with or
  // without a network.
  CapturedOutput printed = capture_output(
      [&] { EXPECT_EQ(server_resolve("no-such-host.invalid", 8888, &address), -1); });
  // rfind with position 0 tests for a prefix. The reason behind it is the resolver's own text and
  // may differ between machines, so it is left open.
  EXPECT_EQ(printed.err.rfind("Resolving host name: ", 0), 0u) << printed.err;
  EXPECT_EQ(printed.out, "");
}

}  // namespace
}  // namespace shuttle
