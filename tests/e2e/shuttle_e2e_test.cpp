// shuttle end to end: the real binary against scripted servers (exact bytes, misbehaving
// replies) and against the data server, with data and configuration files written here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/shuttle_harness.hpp"
#include "tests/e2e/tmpfs_mount.hpp"
#include "tests/fakes/scripted_server.hpp"
#include "tools/data_server/database.hpp"
#include "tools/data_server/sqlite_storage.hpp"
#include "tools/data_server/station_server.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::Shuttle;

// The name itself carries the request path: location pen1, type oxygen, logger 7, sensor 0. That
// is why the expected requests below begin with /pen1/oxygen/7/0/, and a change here must be made
// in them too.
constexpr const char kDataFile[] = "pen1_oxygen_7_0.dat";
// This is the default path that the usage text names, so a run without -c reads the file that the
// fixture writes here.
constexpr const char kConfigFile[] = "etc/marlune.cfg";

// The file a daemon's configuration writer makes of its start values, valve type included.
const std::string kDaemonConfig =
    "sampling_interval = 60\n"
    "sensors_active    = 4\n"
    "awake_timeout     = 0\n"
    "tx_slot           = 40\n"
    "log_interval      = 300\n"
    "station_id        = KAV7\n"
    "injection_period  = 100\n"
    "lcd_contrast      = 51\n"
    "salinity          = 0.00\n"
    "fixed_temperature = 10.0\n"
    "use_saturation    = 0\n"
    "retransmissions   = 3\n"
    "oxygen_low_1      = 7.00\n"
    "oxygen_low_2      = 7.00\n"
    "oxygen_low_3      = 7.00\n"
    "oxygen_low_4      = 7.00\n"
    "oxygen_high_1     = 8.00\n"
    "oxygen_high_2     = 8.00\n"
    "oxygen_high_3     = 8.00\n"
    "oxygen_high_4     = 8.00\n"
    "time_zone         = 0\n"
    "location          = pen1\n"
    "smart_sensor_retries = 3\n"
    "valve_type        = normally_close\n";

// The open and close values, 6.5 and 7.5, differ from the 7.00 and 8.00 of kDaemonConfig, so a
// pass that accepts this reply has to rewrite oxygen_low_1 and oxygen_high_1. The low and high
// values reach standard output but not the file.
const std::string kThresholds =
    "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, \"operationmode\": \"auto\"}";

// Adds the NUL that ends a request. It is built with a count because appending the literal "\0" as
// a C string would add nothing.
std::string wire(const std::string& text) {
  return text + std::string(1, '\0');
}

// rfind with position 0 tests the start of the text alone, so a PUT whose path held the same words
// would not match. The two carriage returns tie "/last" to the end of the path.
bool is_last(const std::string& request) {
  return request.rfind("GET ", 0) == 0 && request.find("/last\r\r") != std::string::npos;
}
bool is_configuration(const std::string& request) {
  return request.rfind("GET ", 0) == 0 && request.find("/configuration/") != std::string::npos;
}

// A server that answers the last-time and configuration requests with fixed texts and the
// records with "{}".
struct Replies {
  // With 1000 as the last time, a record stamped 1000 or earlier counts as old and 1001 is the
  // first to be sent. Most data files in these tests start at 1001 for that reason.
  std::string last = "{\"timestamp\": 1000}";
  std::string configuration = kThresholds;
};

// Builds the script that a ScriptedServer calls with a request. The replies are captured by value
// because the argument is often a temporary, as in answer_with({}), and is gone when the first
// request arrives. The "{}" given to records and states holds no error, so the pass goes on.
ScriptedServer::Script answer_with(const Replies& replies) {
  return [replies](const std::string& request) {
    if (is_last(request)) {
      return ScriptedReply::answer(replies.last);
    }
    if (is_configuration(request)) {
      return ScriptedReply::answer(replies.configuration);
    }
    return ScriptedReply::answer("{}");
  };
}

// Puts the port first and the caller's arguments after it, so that a file name at the end of more
// stays the last argument.
std::vector<std::string> args_for(const ScriptedServer& server, std::vector<std::string> more) {
  std::vector<std::string> args = {"-p", std::to_string(server.port())};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The search resumes one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa". The texts counted here don't overlap themselves.
size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// Spells carriage return and NUL as \r and \0, so that a failure message shows how a request
// ended. Each request gets a line of its own.
std::string requests_text(const std::vector<std::string>& requests) {
  std::string out;
  for (const std::string& request : requests) {
    for (char c : request) {
      if (c == '\r') {
        out += "\\r";
      } else if (c == '\0') {
        out += "\\0";
      } else {
        out += c;
      }
    }
    out += '\n';
  }
  return out;
}

// Base of the tests that need one shuttle and the usual configuration. The scripted server is made
// in the test body instead, because its script differs from test to test. GoogleTest builds a new
// fixture for each test, so no file or process state passes between them.
class ShuttleE2E : public testing::Test {
 protected:
  void SetUp() override {
    shuttle_.write_file(kConfigFile, kDaemonConfig);
  }

  // Runs shuttle with -e to its end; its exit status.
  int run_to_end(const ScriptedServer& server, std::vector<std::string> more) {
    // Without -e shuttle goes on following its file and wait_exit would run into its deadline. The
    // start is checked with EXPECT because GoogleTest's ASSERT macros return without a value and
    // can't be used in a function that returns int.
    more.insert(more.begin(), "-e");
    EXPECT_TRUE(shuttle_.start(args_for(server, more)));
    return shuttle_.wait_exit();
  }

  // Joins what shuttle printed with what the server received, since a wrong exchange can rarely be
  // understood from one side alone.
  std::string report(const ScriptedServer& server) {
    return shuttle_.report() + "--- requests ---\n" + requests_text(server.requests());
  }

  Shuttle shuttle_;
};

// --- command line ---------------------------------------------------------------------------

std::string usage_text() {
  // The program names itself by the path it was started with, so the expected text takes the path
  // from the harness. The comparison is for equality: a changed option line in shuttle must be
  // changed here as well.
  return std::string("Usage: ") + e2e::shuttle_binary() +
         " [-vV] [-h host] [-p port] filename\n"
         "Options are:\n"
         "  -v      Increase verbosity\n"
         "  -e      Exit at the end of file or on errors\n"
         "  -V      Print version\n"
         "  -h host Specify the host to connect to (default 127.0.0.1)\n"
         "  -p port Specify the port of the socket listening in the host (default 8888)\n"
         "  -c file Specify the configuration file to use (default ./etc/marlune.cfg)\n";
}

// The parameter is the complete argument list. No configuration file is written for these runs, so
// the usage text has to come before shuttle would need one.
class ShuttleUsage : public testing::TestWithParam<std::vector<std::string>> {};

// The exit status is zero even for an unknown option, and the equality check also rules out other
// text on standard output.
TEST_P(ShuttleUsage, PrintsTheUsageTextAndExitsWithZero) {
  Shuttle shuttle;
  ASSERT_TRUE(shuttle.start(GetParam()));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  EXPECT_EQ(shuttle.stdout_text(), usage_text()) << shuttle.report();
}

// The four ways to miss a usable command line: no arguments, options without a file name, an
// unknown option in front of a valid name, and -h without its value.
INSTANTIATE_TEST_SUITE_P(Arguments, ShuttleUsage,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"-v", "-e"},
                                         std::vector<std::string>{"-x", kDataFile},
                                         std::vector<std::string>{"-h"}));

TEST(ShuttleVersion, VersionBeforeAFileNameExitsAtOnce) {
  // The server is there to show that it is not contacted: its connection count must still be zero
  // at the end.
  ScriptedServer server(answer_with({}));
  Shuttle shuttle;
  // No configuration file either: -V ends the program before it is read.
  ASSERT_TRUE(shuttle.start({"-V", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  // regex_match has to cover the complete output, so the version line must be all there is:
  // digits, a colon, twelve lower-case hexadecimal digits and a line feed.
  EXPECT_TRUE(std::regex_match(shuttle.stdout_text(), std::regex("[0-9]+:[0-9a-f]{12}\n")))
      << shuttle.report();
  EXPECT_EQ(server.connections(), 0);
}

// Adding 65536 leaves the low sixteen bits as they were. If the server listens on 40000, shuttle
// is given 105536, and 105536 - 65536 is 40000 again. The verbose "Port:" line and the request
// that arrives both show the reduced number.
TEST_F(ShuttleE2E, PortTakesTheLowSixteenBits) {
  ScriptedServer server(answer_with({}));
  std::vector<std::string> args = {"-e", "-v", "-p", std::to_string(65536 + server.port()),
                                   kDataFile};
  // An empty data file keeps the exchange to one request, the one for the last time.
  shuttle_.write_file(kDataFile, "");
  ASSERT_TRUE(shuttle_.start(args));
  EXPECT_EQ(shuttle_.wait_exit(), 0) << shuttle_.report();
  EXPECT_NE(shuttle_.stdout_text().find("Port: " + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << shuttle_.report();
  EXPECT_EQ(server.requests().size(), 1u) << report(server);
}

// The configuration is read before the network is used, so the failure shows as two lines on
// standard error, one for the open and one for the reading as a whole, and as no connection at the
// server.
TEST_F(ShuttleE2E, MissingConfigurationFileEndsWithStatusOne) {
  ScriptedServer server(answer_with({}));
  shuttle_.write_file(kDataFile, "");
  EXPECT_EQ(run_to_end(server, {"-c", "etc/none.cfg", kDataFile}), 1) << report(server);
  EXPECT_EQ(shuttle_.stderr_text(),
            "Error opening etc/none.cfg for reading\n"
            "Error reading configuration file etc/none.cfg\n");
  EXPECT_EQ(server.connections(), 0);
}

// Status 1 belongs to a run whose single data file can't be opened. When other files are there, a
// missing one is reported but the run still ends with 0, as
// ExitAtEndEndsOnceEveryFilesPassHasEnded expects.
TEST_F(ShuttleE2E, MissingDataFileEndsWithStatusOne) {
  ScriptedServer server(answer_with({}));
  EXPECT_EQ(run_to_end(server, {kDataFile}), 1) << report(server);
  EXPECT_EQ(shuttle_.stderr_text(), std::string("Unable to open input file ") + kDataFile + "\n");
}

// --- the data file's name -------------------------------------------------------------------

struct NameCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and must
  // differ from the other labels of the suite.
  const char* label;
  std::string name;
  // 1 for a refused name. An accepted name ends with 0 although the server gives no last time,
  // because a failed exchange does not change the exit status.
  int status;
  std::string progress;  // verbose lines of the parts, or "" for a refused name
  std::string request;   // the last-time request, or "" when nothing may be sent
  std::string error;     // standard error
};

class ShuttleName : public testing::TestWithParam<NameCase> {};

// Follows a name through its outcomes. A refused one must cause no connection. An accepted one
// must show its parts in the verbose output and lead to exactly one request, built from those
// parts.
TEST_P(ShuttleName, NameIsTakenApartOrRefused) {
  const NameCase& c = GetParam();
  // The server refuses the last time, so the pass ends before the file is opened.
  ScriptedServer server(answer_with({.last = "", .configuration = ""}));
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  ASSERT_TRUE(shuttle.start({"-e", "-v", "-p", std::to_string(server.port()), c.name}));
  EXPECT_EQ(shuttle.wait_exit(), c.status) << shuttle.report();
  EXPECT_EQ(shuttle.stderr_text(), c.error) << shuttle.report();
  if (c.request.empty()) {
    EXPECT_EQ(server.connections(), 0);
    return;
  }
  EXPECT_NE(shuttle.stdout_text().find(c.progress), std::string::npos) << shuttle.report();
  // This is an ASSERT because the next line indexes the list, which would be undefined if it were
  // empty.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], wire(c.request));
}

// Names are split from the right, so underscores left over belong to the location:
// pen_a_oxygen_7_0.dat gives pen_a, oxygen, 7 and 0. A directory stays part of the location too,
// hence the double slash after GET for the absolute name. The refusals cover too few underscores,
// too short a name and a location of 250 characters.
INSTANTIATE_TEST_SUITE_P(
    Names, ShuttleName,
    testing::Values(NameCase{"Absolute", "/etc/pen1_oxygen_7_0.dat", 0,
                             "Location: /etc/pen1\nType: oxygen\nLogger: 7\nSensor: 0\n",
                             "GET //etc/pen1/oxygen/7/0/last\r\r", "Error getting last unixtime\n"},
                    NameCase{"UnderscoreInLocation", "pen_a_oxygen_7_0.dat", 0,
                             "Location: pen_a\nType: oxygen\nLogger: 7\nSensor: 0\n",
                             "GET /pen_a/oxygen/7/0/last\r\r", "Error getting last unixtime\n"},
                    NameCase{"OneUnderscore", "kav_measurements.dat", 1, "", "",
                             "Filename does not have enough '_'s\n"
                             "Error parsing filename kav_measurements.dat\n"},
                    NameCase{"TooShort", "a_b_c", 1, "", "",
                             "Filename too short to be valid\nError parsing filename a_b_c\n"},
                    NameCase{"LocationTooLongForTheRequests",
                             std::string(250, 'p') + "_oxygen_7_0.dat", 1, "", "",
                             "Location " + std::string(250, 'p') +
                                 " too long for the server's requests\nError parsing filename " +
                                 std::string(250, 'p') + "_oxygen_7_0.dat\n"}),
    [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// --- records ---------------------------------------------------------------------------------

TEST_F(ShuttleE2E, RecordsNewerThanTheServersLastAreSentByteForByte) {
  ScriptedServer server(answer_with({}));
  // One record before the server's last time of 1000, one equal to it and one after it. The equal
  // one counts as old, which the "1000 <= 1000" message below confirms. The words of a line are
  // time, oxygen, temperature, depth, salinity, status and injection state.
  shuttle_.write_file(kDataFile,
                      "999 7.0 14.0 2 33.0 1 2\n"
                      "1000 7.1 14.1 2 33.0 1 2\n"
                      "1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {"-v", kDataFile}), 0) << report(server);
  // A sent record makes three requests in this order: the reading, the state and the thresholds.
  // The last time is asked for once, at the start of the pass. Numbers travel as they are written
  // in the file, so 33.0 does not become 33.
  const std::vector<std::string> expected = {
      wire("GET /pen1/oxygen/7/0/last\r\r"),
      wire("PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1\r\r"),
      wire("PUT /pen1/state/7/0/?state=not_injecting\r\r"),
      wire("GET /pen1/configuration/7/0\r\r"),
  };
  EXPECT_EQ(server.requests(), expected) << report(server);
  const std::string out = shuttle_.stdout_text();
  EXPECT_NE(out.find("Last Unixtime: 1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Old measurement 999 <= 1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Old measurement 1000 <= 1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("injection_state:not_injecting (2)\n"), std::string::npos) << out;
  // Every request ends with carriage return, carriage return, NUL.
  for (const std::string& request : server.requests()) {
    // The length 3 is needed: without it the constructor would stop at the NUL and compare against
    // two carriage returns.
    EXPECT_EQ(request.substr(request.size() - 3), std::string("\r\r\0", 3));
  }
}

// One data line and what its seventh word must lead to: a state request, a message on standard
// error, or neither.
struct StateCase {
  const char* label;
  std::string line;
  std::string state_request;  // "" when none may be sent
  std::string error;
};

class ShuttleState : public testing::TestWithParam<StateCase> {};

// Separates the state requests from the others by their path, so that a missing state and a wrong
// state fail with different messages.
TEST_P(ShuttleState, StateWordSelectsTheStateRequest) {
  const StateCase& c = GetParam();
  ScriptedServer server(answer_with({}));
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  shuttle.write_file(kDataFile, c.line + "\n");
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  std::vector<std::string> requests = server.requests();
  std::vector<std::string> states;
  for (const std::string& request : requests) {
    if (request.find("/state/") != std::string::npos) {
      states.push_back(request);
    }
  }
  if (c.state_request.empty()) {
    EXPECT_TRUE(states.empty()) << requests_text(requests);
  } else {
    EXPECT_EQ(states, std::vector<std::string>{wire(c.state_request)}) << requests_text(requests);
  }
  EXPECT_EQ(shuttle.stderr_text(), c.error);
  // The record and the threshold request go out either way.
  EXPECT_EQ(requests.size(), 3u + states.size()) << requests_text(requests);
}

// The numbers 0 to 4 have a word each. 5 and x have none: the record is still sent, and a message
// says that the state was not. A line that ends after the status has no state at all, which is
// accepted without a message.
INSTANTIATE_TEST_SUITE_P(
    States, ShuttleState,
    testing::Values(StateCase{"Disabled", "1001 7.9 14.5 2 33.0 1 0",
                              "PUT /pen1/state/7/0/?state=disabled\r\r", ""},
                    StateCase{"Inactive", "1001 7.9 14.5 2 33.0 1 1",
                              "PUT /pen1/state/7/0/?state=inactive\r\r", ""},
                    StateCase{"NotInjecting", "1001 7.9 14.5 2 33.0 1 2",
                              "PUT /pen1/state/7/0/?state=not_injecting\r\r", ""},
                    StateCase{"Injecting", "1001 7.9 14.5 2 33.0 1 3",
                              "PUT /pen1/state/7/0/?state=injecting\r\r", ""},
                    StateCase{"ManualOn", "1001 7.9 14.5 2 33.0 1 4",
                              "PUT /pen1/state/7/0/?state=injection_manual_on\r\r", ""},
                    StateCase{"Missing", "1001 7.9 14.5 2 33.0 1", "", ""},
                    StateCase{"OutOfRange", "1001 7.9 14.5 2 33.0 1 5", "",
                              "Record 1001: injection state 5 has no name, not sent\n"},
                    StateCase{"NotANumber", "1001 7.9 14.5 2 33.0 1 x", "",
                              "Record 1001: injection state x has no name, not sent\n"}),
    [](const testing::TestParamInfo<StateCase>& info) { return info.param.label; });

// The first line has five words, one short of the six that a record needs; the seventh, the state,
// may be absent. The message names the record by its first word, and reading goes on with the next
// line.
TEST_F(ShuttleE2E, LineWithTooFewWordsIsSkippedWithAMessage) {
  ScriptedServer server(answer_with({}));
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0\n1002 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  EXPECT_EQ(shuttle_.stderr_text(), "Record 1001 has too few words, skipped\n");
  std::vector<std::string> requests = server.requests();
  // The last time plus the three requests of record 1002. The skipped line adds neither a state
  // nor a threshold request.
  ASSERT_EQ(requests.size(), 4u) << report(server);
  EXPECT_NE(requests[1].find("time=1002&"), std::string::npos) << report(server);
}

TEST_F(ShuttleE2E, LongLineKeepsItsFirst255Characters) {
  ScriptedServer server(answer_with({}));
  // The prefix is 25 characters, so 275 of 'x' bring the line to 300. The padding stands after the
  // state as an eighth word, so cutting it leaves a complete record.
  std::string line = "1001 7.9 14.5 2 33.0 1 2 ";
  line += std::string(300 - line.size(), 'x');
  shuttle_.write_file(kDataFile, line + "\n1002 7.8 14.4 2 33.0 1 3\n");
  EXPECT_EQ(run_to_end(server, {"-v", kDataFile}), 0) << report(server);
  const std::string out = shuttle_.stdout_text();
  // The message comes once for each character dropped: 300 - 255 = 45.
  EXPECT_EQ(count_of(out, "Line too long, truncating.\n"), 45u) << out;
  EXPECT_NE(out.find("Input: " + line.substr(0, 255) + "\n"), std::string::npos) << out;
  // The next line starts afresh.
  EXPECT_NE(out.find("Input: 1002 7.8 14.4 2 33.0 1 3\n"), std::string::npos) << out;
  // Both records are sent: 1 request for the last time and 2 times 3 for the records. A truncated
  // line is still used if its words are there.
  EXPECT_EQ(server.requests().size(), 7u) << report(server);
}

TEST_F(ShuttleE2E, RecordThatWouldMakeTooLongARequestIsSkipped) {
  ScriptedServer server(answer_with({}));
  // The line fits its 255 characters; the request with it does not fit 299.
  std::string long_word(230, '9');
  // The line is 5 + 230 + 16 = 251 characters and passes the line limit. Its request would be 309
  // characters with the two carriage returns: 26 up to "oxy=", the 230 digits, 51 for the other
  // values and 2 for the ending.
  shuttle_.write_file(kDataFile,
                      "1001 " + long_word + " 14.5 2 33.0 1 2\n1002 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  EXPECT_EQ(shuttle_.stderr_text(), "Record 1001 too long for a request, skipped\n");
  std::vector<std::string> requests = server.requests();
  // Skipping the record skips its state and threshold requests as well, so the four requests are
  // the last time and the three of record 1002.
  ASSERT_EQ(requests.size(), 4u) << report(server);
  EXPECT_NE(requests[1].find("time=1002&"), std::string::npos);
}

TEST_F(ShuttleE2E, CarriageReturnsAreIgnoredAndALoneOneIsNoLine) {
  ScriptedServer server(answer_with({}));
  // Carriage returns are placed before line feeds and also inside words: "10\r02" must read as
  // 1002 and "7.\r8" as 7.8. The first line consists of one alone.
  shuttle_.write_file(kDataFile,
                      "\r\n1001 7.9 14.5 2 33.0 1 2\r\n10\r02 7.\r8 14.4 2 33.0 1 3\r\n");
  EXPECT_EQ(run_to_end(server, {"-v", kDataFile}), 0) << report(server);
  const std::vector<std::string> requests = server.requests();
  // 1 + 2 * 3 requests: the empty first line causes none.
  ASSERT_EQ(requests.size(), 7u) << report(server);
  EXPECT_EQ(requests[1],
            wire("PUT /pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1"
                 "\r\r"));
  EXPECT_EQ(requests[2], wire("PUT /pen1/state/7/0/?state=not_injecting\r\r"));
  EXPECT_EQ(requests[4],
            wire("PUT /pen1/oxygen/7/0/?oxy=7.8&temp=14.4&time=1002&depth=2&salinity=33.0&status=1"
                 "\r\r"));
  EXPECT_EQ(requests[5], wire("PUT /pen1/state/7/0/?state=injecting\r\r"));
  // The line of a lone carriage return is empty and skipped.
  EXPECT_NE(shuttle_.stdout_text().find("Input: \n"), std::string::npos);
}

// Without -e, the end of the file is a pause and not an end. The test appends one record in two
// parts and checks that shuttle joins them.
TEST_F(ShuttleE2E, WithoutExitAtEndItFollowsTheFileAndWaitsForALinesEnd) {
  ScriptedServer server(answer_with({}));
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  ASSERT_TRUE(shuttle_.start(args_for(server, {"-v", kDataFile})));
  // The four requests of the first record must be in before the count below has a meaning. The
  // "Waiting..." line then shows that shuttle has reached the end of the file.
  ASSERT_TRUE(server.wait_requests(4, kDeadline)) << report(server);
  ASSERT_TRUE(shuttle_.wait_stdout("Waiting...\n")) << report(server);

  // Half a line: kept until its line feed comes, however long that takes.
  shuttle_.append_file(kDataFile, "1002 7.8 14.4");
  size_t waits = shuttle_.count_stdout("Waiting...\n");
  // Two more waits are asked for because the first may belong to a turn that had read the file
  // before the append. The second comes from a turn that began after it and so has seen the half
  // line.
  ASSERT_TRUE(shuttle_.wait_stdout("Waiting...\n", waits + 2)) << report(server);
  EXPECT_EQ(server.requests().size(), 4u) << report(server);

  shuttle_.append_file(kDataFile, " 2 33.0 1 3\n");
  ASSERT_TRUE(server.wait_requests(7, kDeadline)) << report(server);
  // Index 4 is the first request after the four of record 1001. Its values come from both parts of
  // the line.
  EXPECT_EQ(server.requests()[4],
            wire("PUT /pen1/oxygen/7/0/?oxy=7.8&temp=14.4&time=1002&depth=2&salinity=33.0&status=1"
                 "\r\r"));
  // A deadline of zero asks for the state at this moment. Shuttle must still be running, since
  // nothing has told it to end.
  EXPECT_EQ(shuttle_.wait_exit(Millis(0)), e2e::kStillRunning);
}

TEST_F(ShuttleE2E, ExitAtEndStopsAtTheEndOfTheFile) {
  ScriptedServer server(answer_with({}));
  // The second line is complete except for its line feed. With -e it is left alone, so the
  // requests are the four of the first record.
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n1002 7.9 14.5 2 33.0 1 2");
  EXPECT_EQ(run_to_end(server, {"-v", kDataFile}), 0) << report(server);
  // The last line has no line feed yet: it is not a record.
  EXPECT_EQ(server.requests().size(), 4u) << report(server);
  EXPECT_EQ(shuttle_.count_stdout("Waiting..."), 0u);
}

// --- replies ---------------------------------------------------------------------------------

struct LastReplyCase {
  // A way of answering the last-time request, and whether shuttle takes a time from it.
  const char* label;
  ScriptedReply reply;
  bool accepted;
};

class ShuttleLastReply : public testing::TestWithParam<LastReplyCase> {};

// The last time decides which records are sent, so a doubtful reply must end the pass before a
// record goes out.
TEST_P(ShuttleLastReply, OnlyAReplyBeginningWithTheKeyGivesTheLastTime) {
  const LastReplyCase& c = GetParam();
  // Capturing by reference works here because c refers to the test's parameter, which outlives the
  // server.
  ScriptedServer server([&](const std::string& request) {
    if (is_last(request)) {
      return c.reply;
    }
    return ScriptedReply::answer(is_configuration(request) ? kThresholds : "{}");
  });
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  // One record at the server's last time and one after it. An accepted reply therefore gives four
  // requests, and a reply misread as 0 would give seven.
  shuttle.write_file(kDataFile, "1000 7.9 14.5 2 33.0 1 2\n1001 7.9 14.5 2 33.0 1 2\n");
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  if (c.accepted) {
    EXPECT_EQ(server.requests().size(), 4u) << requests_text(server.requests());
    EXPECT_EQ(shuttle.stderr_text(), "");
  } else {
    // The last-time request is the whole exchange, and the exit status above is still 0: a pass
    // that fails this way is reported on standard error only.
    EXPECT_EQ(server.requests().size(), 1u) << requests_text(server.requests());
    EXPECT_NE(shuttle.stderr_text().find("Error getting last unixtime\n"), std::string::npos);
  }
}

// The reply must begin with the key at its first byte, so a leading blank or an HTTP status line
// is refused. Delay alone does no harm: a whole reply after 500 ms is taken, while one whose
// second piece follows a second later is not put together.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShuttleLastReply,
    testing::Values(
        LastReplyCase{"Blank", ScriptedReply::answer("{\"timestamp\": 1000}"), true},
        LastReplyCase{"NoBlank", ScriptedReply::answer("{\"timestamp\":1000}"), true},
        LastReplyCase{"Slow", ScriptedReply::answer("{\"timestamp\": 1000}", Millis(500)), true},
        LastReplyCase{"LeadingBlank", ScriptedReply::answer(" {\"timestamp\": 1000}"), false},
        LastReplyCase{"StatusLine",
                      ScriptedReply::answer("HTTP/1.0 200 OK\r\n\r\n{\"timestamp\": 1000}"), false},
        LastReplyCase{"TwoPieces",
                      ScriptedReply::in_pieces({"{\"timestamp\": ", "1000}"}, Millis(1000)), false},
        LastReplyCase{"ClosedAtOnce", ScriptedReply::of(ScriptedReply::Action::kCloseAtOnce),
                      false}),
    [](const testing::TestParamInfo<LastReplyCase>& info) { return info.param.label; });

struct ConfigurationReplyCase {
  const char* label;
  // Sent as it stands, and it must also appear unchanged after "Response: " in the output, whether
  // it is accepted or not.
  std::string reply;
  bool rewritten;
};

class ShuttleConfigurationReply : public testing::TestWithParam<ConfigurationReplyCase> {};

// A reply that doesn't fit is not an error: the exit status stays 0 and the configuration file
// must be the same to the last byte.
TEST_P(ShuttleConfigurationReply, OnlyFourNumbersInTheirOrderChangeTheThresholds) {
  const ConfigurationReplyCase& c = GetParam();
  ScriptedServer server(answer_with({.last = "{\"timestamp\": 1000}", .configuration = c.reply}));
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  shuttle.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  std::string config = shuttle.read_file(kConfigFile);
  // Printed whatever verbose says.
  EXPECT_NE(shuttle.stdout_text().find("Response: " + c.reply + "\n"), std::string::npos)
      << shuttle.report();
  if (!c.rewritten) {
    EXPECT_EQ(config, kDaemonConfig);
    return;
  }
  EXPECT_NE(config.find("oxygen_low_1      = 6.50\n"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_high_1     = 7.50\n"), std::string::npos) << config;
  // The four numbers are printed in the order low, high, open, close. The second pair is the one
  // that goes to the file, as oxygen_low_1 and oxygen_high_1.
  EXPECT_NE(shuttle.stdout_text().find("5.0 9.0 6.5 7.5\n"), std::string::npos);
}

// The operation mode may be missing, but the four numbers may not, and their keys must come in the
// order low, high, open, close. A reply with high before low holds the same values and is still
// refused, as is one with nan in place of a number.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShuttleConfigurationReply,
    testing::Values(
        ConfigurationReplyCase{"Full", kThresholds, true},
        ConfigurationReplyCase{"WithoutOperationMode",
                               "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5}",
                               true},
        ConfigurationReplyCase{"KeysReordered",
                               "{\"high\": 9.0, \"low\": 5.0, \"open\": 6.5, \"close\": 7.5, "
                               "\"operationmode\": \"auto\"}",
                               false},
        ConfigurationReplyCase{
            "ThreeNumbers",
            "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"operationmode\": \"auto\"}", false},
        ConfigurationReplyCase{"StatusLine", "HTTP/1.0 200 OK\r\n\r\n" + kThresholds, false},
        ConfigurationReplyCase{"NotANumber",
                               "{\"low\": 5.0, \"high\": 9.0, \"open\": nan, \"close\": 7.5, "
                               "\"operationmode\": \"a\"}",
                               false}),
    [](const testing::TestParamInfo<ConfigurationReplyCase>& info) { return info.param.label; });

// --- answers to the record and state requests -------------------------------------------

constexpr const char kThreeRecords[] =
    "1001 7.9 14.5 2 33.0 1 2\n1002 7.8 14.4 2 33.0 1 3\n1003 7.7 14.3 2 33.0 1 3\n";
// The "error" key is what makes shuttle end a pass. A reply with a "result" key does not, even if
// the result is "refused".
constexpr const char kStorageFailure[] = "{\"error\": \"storage failure\"}";

// Depth, salinity and status are fixed to 2, 33.0 and 1, the values in all lines of kThreeRecords.
// The oxygen and temperature are passed as text because shuttle copies them from the file without
// reformatting.
std::string oxygen_request(int time, const char* oxygen, const char* temperature) {
  return wire("PUT /pen1/oxygen/7/0/?oxy=" + std::string(oxygen) + "&temp=" + temperature +
              "&time=" + std::to_string(time) + "&depth=2&salinity=33.0&status=1\r\r");
}
// These strings must stay above kThreeRecordRequests: objects in one source file are initialized
// in the order of their definitions, and the list copies them.
const std::string kLastRequest = wire("GET /pen1/oxygen/7/0/last\r\r");
const std::string kConfigurationRequest = wire("GET /pen1/configuration/7/0\r\r");
const std::string kNotInjecting = wire("PUT /pen1/state/7/0/?state=not_injecting\r\r");
// Records 1002 and 1003 share this text, so it stands twice in the list below and a script can't
// tell the two requests apart.
const std::string kInjecting = wire("PUT /pen1/state/7/0/?state=injecting\r\r");

// The requests of the three records one after the other, each record's three.
const std::vector<std::string> kThreeRecordRequests = {
    kLastRequest,          oxygen_request(1001, "7.9", "14.5"), kNotInjecting,
    kConfigurationRequest, oxygen_request(1002, "7.8", "14.4"), kInjecting,
    kConfigurationRequest, oxygen_request(1003, "7.7", "14.3"), kInjecting,
    kConfigurationRequest,
};

struct PutReplyCase {
  const char* label;
  size_t request;     // the index in kThreeRecordRequests of the request given the answer
  std::string reply;  // its answer; every other record and state is answered {"result": ...}
  size_t sent;        // requests shuttle makes before it ends
  std::string error;  // standard error
};

class ShuttlePutReply : public testing::TestWithParam<PutReplyCase> {};

// Gives one request of the full exchange a special answer and compares everything sent with a
// prefix of kThreeRecordRequests. Index 0 is the last time, 1 to 3 belong to record 1001, 4 to 6
// to 1002 and 7 to 9 to 1003.
TEST_P(ShuttlePutReply, OnlyAnErrorAnswerEndsThePass) {
  const PutReplyCase& c = GetParam();
  const std::string special = kThreeRecordRequests[c.request];
  ScriptedServer server([&](const std::string& request) {
    if (is_last(request)) {
      return ScriptedReply::answer("{\"timestamp\": 1000}");
    }
    if (is_configuration(request)) {
      return ScriptedReply::answer(kThresholds);
    }
    // The state of 1002 is the first "injecting" one: the pass ends there when it fails.
    return ScriptedReply::answer(request == special ? c.reply : "{\"result\": \"stored\"}");
  });
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  shuttle.write_file(kDataFile, kThreeRecords);
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  // The prefix includes the request that got the special answer. An error at index 4 gives sent =
  // 5: indexes 0 to 4 arrive and nothing after them.
  const std::vector<std::string> expected(kThreeRecordRequests.begin(),
                                          kThreeRecordRequests.begin() + c.sent);
  EXPECT_EQ(server.requests(), expected) << shuttle.report() << requests_text(server.requests());
  EXPECT_EQ(shuttle.stderr_text(), c.error) << shuttle.report();
}

// An error to the record at index 4 stops the pass after 5 requests, an error to the state at
// index 5 after 6. A refusal and an empty answer let all 10 requests through without a message, so
// a record that the server refuses does not hold up the ones behind it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ShuttlePutReply,
    testing::Values(PutReplyCase{"ErrorToARecord", 4, kStorageFailure, 5,
                                 std::string("Error from server: ") + kStorageFailure + "\n"},
                    PutReplyCase{"ErrorToAState", 5, kStorageFailure, 6,
                                 std::string("Error from server: ") + kStorageFailure + "\n"},
                    PutReplyCase{"Refused", 4,
                                 "{\"result\": \"refused\", \"reason\": \"oxygen too long\"}", 10,
                                 ""},
                    PutReplyCase{"Empty", 4, "", 10, ""}),
    [](const testing::TestParamInfo<PutReplyCase>& info) { return info.param.label; });

// A server that keeps what it answers stored, and whose storage fails once: the records
// from the failed one on come at the next pass, none of them is lost.
TEST_F(ShuttleE2E, RecordAnsweredWithAnErrorIsSentAgainAtTheNextPass) {
  // What the server remembers between requests: the newest time it has stored and whether its one
  // failure has happened. It starts at 1000, like the other scripted replies.
  struct Kept {
    long last = 1000;
    bool failed_once = false;
  };
  auto kept = std::make_shared<Kept>();
  ScriptedServer server([kept](const std::string& request) {
    if (is_last(request)) {
      return ScriptedReply::answer("{\"timestamp\": " + std::to_string(kept->last) + "}");
    }
    if (is_configuration(request)) {
      return ScriptedReply::answer(kThresholds);
    }
    // Only a record request carries "&time=". A state request lacks it and is answered as stored
    // without touching the last time.
    size_t at = request.find("&time=");
    if (at == std::string::npos) {
      return ScriptedReply::answer("{\"result\": \"stored\"}");
    }
    // The 6 skips "&time=" itself, and stol stops at the '&' that follows the digits.
    long time = std::stol(request.substr(at + 6));
    // The failure leaves the last time at 1001, which is how the next pass finds 1002 again. The
    // flag makes it happen once, so the second pass can finish.
    if (time == 1002 && !kept->failed_once) {
      kept->failed_once = true;
      return ScriptedReply::answer(kStorageFailure);
    }
    kept->last = std::max(kept->last, time);
    return ScriptedReply::answer("{\"result\": \"stored\"}");
  });
  shuttle_.write_file(kDataFile, kThreeRecords);
  ASSERT_TRUE(shuttle_.start(args_for(server, {"-v", kDataFile})));
  // The second pass starts after shuttle's pause between passes.
  ASSERT_TRUE(server.wait_requests(12, kDeadline + Millis(10000))) << report(server);
  ASSERT_TRUE(shuttle_.wait_stdout("Waiting...\n")) << report(server);
  // The first pass up to 1002's record, then the second from the last time on: 1002 again
  // and 1003, which the first pass did not send.
  std::vector<std::string> expected(kThreeRecordRequests.begin(), kThreeRecordRequests.begin() + 5);
  // The expected list adds up to the 12 requests waited for: 5 of the first pass, 1 for the new
  // last time, and the 6 of records 1002 and 1003. Record 1001 must not appear a second time.
  expected.push_back(kLastRequest);
  expected.insert(expected.end(), kThreeRecordRequests.begin() + 4, kThreeRecordRequests.end());
  EXPECT_EQ(server.requests(), expected) << report(server);
  EXPECT_EQ(shuttle_.stderr_text(), std::string("Error from server: ") + kStorageFailure + "\n");
  EXPECT_NE(shuttle_.stdout_text().find("Last Unixtime: 1001\n"), std::string::npos)
      << report(server);
}

// One copy of the reply is printed without regard to -v, as the ConfigurationReply tests show, and
// -v adds the second. A single record makes a single configuration request, so the count is
// exactly 2.
TEST_F(ShuttleE2E, VerboseShowsTheConfigurationReplyTwice) {
  ScriptedServer server(answer_with({}));
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {"-v", kDataFile}), 0) << report(server);
  EXPECT_EQ(count_of(shuttle_.stdout_text(), "Response: " + kThresholds + "\n"), 2u)
      << shuttle_.report();
}

TEST_F(ShuttleE2E, ServerThatClosesAtOnceTakesTheRecordsAsSent) {
  ScriptedServer server([](const std::string& request) {
    if (is_last(request)) {
      return ScriptedReply::answer("{\"timestamp\": 1000}");
    }
    // The last-time request needs a real answer, since an empty one would end the pass at once.
    // The close comes with the later requests.
    return ScriptedReply::of(ScriptedReply::Action::kCloseAtOnce);
  });
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n1002 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  // Both records, their states and the threshold requests: an empty reply is no failure of
  // the exchange, it only leaves the thresholds alone.
  EXPECT_EQ(server.requests().size(), 7u) << report(server);
  EXPECT_EQ(shuttle_.read_file(kConfigFile), kDaemonConfig);
}

// A reset counts as a failed exchange, unlike a plain close without an answer, which the test
// before this one covers. The exit status 0 shows that the process ended by itself and not by a
// signal.
TEST_F(ShuttleE2E, ResetConnectionEndsThePassWithoutKillingShuttle) {
  ScriptedServer server([](const std::string& request) {
    if (is_last(request)) {
      return ScriptedReply::answer("{\"timestamp\": 1000}");
    }
    return ScriptedReply::of(ScriptedReply::Action::kResetAtOnce);
  });
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n1002 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  EXPECT_NE(shuttle_.stderr_text().find("Problem "), std::string::npos) << report(server);
  // The last time and the first record. The reset ends the pass there, so neither the record's
  // state nor the second record is tried.
  EXPECT_EQ(server.requests().size(), 2u) << report(server);
}

// --- the configuration file -----------------------------------------------------------------

TEST_F(ShuttleE2E, RewriteKeepsTheValveTypeAndFillsMissingKeysWithStartValues) {
  ScriptedServer server(answer_with({}));
  // A short file by hand: no station identifier, no retries, no limits but the first.
  shuttle_.write_file(kConfigFile,
                      "sampling_interval = 30\nlocation = pen1\noxygen_low_1 = 7.0\n"
                      "valve_type = normally_close\n");
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  // Each line shows a rule of the rewrite. A value found in the file is kept (30), an absent key
  // gets its start value (KAV0 as station_id), and the first low and high limits come from the
  // reply. The rewritten keys are aligned in a fixed order, while the valve_type line stays as it
  // was written, unaligned.
  EXPECT_EQ(shuttle_.read_file(kConfigFile),
            "sampling_interval = 30\n"
            "sensors_active    = 4\n"
            "awake_timeout     = 0\n"
            "tx_slot           = 40\n"
            "log_interval      = 300\n"
            "station_id        = KAV0\n"
            "injection_period  = 100\n"
            "lcd_contrast      = 51\n"
            "salinity          = 0.00\n"
            "fixed_temperature = 10.0\n"
            "use_saturation    = 0\n"
            "retransmissions   = 3\n"
            "oxygen_low_1      = 6.50\n"
            "oxygen_low_2      = 7.00\n"
            "oxygen_low_3      = 7.00\n"
            "oxygen_low_4      = 7.00\n"
            "oxygen_high_1     = 7.50\n"
            "oxygen_high_2     = 8.00\n"
            "oxygen_high_3     = 8.00\n"
            "oxygen_high_4     = 8.00\n"
            "time_zone         = 0\n"
            "location          = pen1\n"
            "smart_sensor_retries = 3\n"
            "valve_type = normally_close\n");
}

TEST_F(ShuttleE2E, RewriteOfAFileWithoutValveTypeWritesNone) {
  ScriptedServer server(answer_with({}));
  // kDaemonConfig ends with the valve_type line, so cutting at that key leaves the 23 lines before
  // it. The rewrite must give 23 again.
  std::string without = kDaemonConfig.substr(0, kDaemonConfig.find("valve_type"));
  shuttle_.write_file(kConfigFile, without);
  shuttle_.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  EXPECT_EQ(run_to_end(server, {kDataFile}), 0) << report(server);
  std::string config = shuttle_.read_file(kConfigFile);
  EXPECT_EQ(count_of(config, "\n"), 23u) << config;
  EXPECT_EQ(config.find("valve_type"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_low_1      = 6.50\n"), std::string::npos) << config;
}

// The thresholds are text, because they go into the reply unquoted and are then looked for in the
// file. A case that expects a rewrite must give them with two decimals, as the file has them.
struct ThresholdCase {
  const char* label;
  const char* open;
  const char* close;
  bool rewritten;
};

class ShuttleThresholds : public testing::TestWithParam<ThresholdCase> {};

// The reply is compared with the limits already in the file, and the file is touched only if they
// differ and the new pair is acceptable.
TEST_P(ShuttleThresholds, FileIsRewrittenOnlyWhenAThresholdDiffers) {
  const ThresholdCase& c = GetParam();
  std::string reply = std::string("{\"low\": 5.0, \"high\": 9.0, \"open\": ") + c.open +
                      ", \"close\": " + c.close + ", \"operationmode\": \"auto\"}";
  ScriptedServer server(answer_with({.last = "{\"timestamp\": 1000}", .configuration = reply}));
  Shuttle shuttle;
  // Written by hand, so that any rewrite shows.
  const std::string by_hand = "oxygen_low_1=7.0\noxygen_high_1=8.0\nvalve_type=normally_close\n";
  shuttle.write_file(kConfigFile, by_hand);
  shuttle.write_file(kDataFile, "1001 7.9 14.5 2 33.0 1 2\n");
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  std::string config = shuttle.read_file(kConfigFile);
  // Equality with the hand-written text catches even a rewrite with unchanged values, because a
  // rewrite would align the keys and add the missing ones.
  if (!c.rewritten) {
    EXPECT_EQ(config, by_hand);
    return;
  }
  EXPECT_NE(config.find(std::string("oxygen_low_1      = ") + c.open + "\n"), std::string::npos)
      << config;
  EXPECT_NE(config.find(std::string("oxygen_high_1     = ") + c.close + "\n"), std::string::npos)
      << config;
}

// A difference of 0.0005 is taken as equal. Half a unit in either value is enough for a rewrite.
// An infinite or negative value, or an open above the close, refuses the pair as a whole: with
// "inf" and 8.50, the valid 8.50 is not written either. 0.00 and 1000.00 are still accepted.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, ShuttleThresholds,
    testing::Values(ThresholdCase{"Equal", "7.00", "8.00", false},
                    ThresholdCase{"WithinATolerance", "7.0005", "7.9995", false},
                    ThresholdCase{"OpenOnly", "6.50", "8.00", true},
                    ThresholdCase{"CloseOnly", "7.00", "8.50", true},
                    ThresholdCase{"Both", "6.50", "7.50", true},
                    ThresholdCase{"Infinite", "inf", "8.50", false},
                    ThresholdCase{"OpenNegative", "-5.00", "8.00", false},
                    ThresholdCase{"OpenAboveClose", "8.50", "6.50", false},
                    ThresholdCase{"Edges", "0.00", "1000.00", true}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return info.param.label; });

// --- several data files, the daemon's rotation ----------------------------------------------

constexpr const char kSensor1File[] = "pen1_oxygen_7_1.dat";
// The last number of the name is the sensor, counted from 0. The configuration counts from 1, so
// the file of sensor 1 belongs to oxygen_low_2 and oxygen_high_2.
constexpr const char kSensor2File[] = "pen1_oxygen_7_2.dat";

// Only the time varies, so the tests on several files can identify a record by its time alone.
std::string record_line(long time) {
  return std::to_string(time) + " 7.9 14.5 2 33.0 1 2\n";
}

// Gives consecutive times: records_from(1001, 3) holds 1001, 1002 and 1003. times_from with the
// same arguments gives the list to compare with.
std::string records_from(long first, int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += record_line(first + i);
  }
  return lines;
}

// The time of a record request, or -1 for any other request.
long record_time(const std::string& request) {
  size_t at = request.find("&time=");
  return at == std::string::npos ? -1 : std::stol(request.substr(at + 6));
}

// The sensor number of a request's path: the number behind the logger's "/7/".
int request_sensor(const std::string& request) {
  // Works for readings, states, last times and configuration requests alike, since each has the
  // logger in front of the sensor. "/pen1/oxygen/7/1/last" gives 1. A request for another logger
  // gives -1.
  size_t at = request.find("/7/");
  return at == std::string::npos ? -1 : std::stoi(request.substr(at + 3));
}

// A server that keeps each sensor's records as a data server does: it answers the last
// time from what it has, the thresholds set for the sensor (the station's own until set),
// and a storage failure to the records of the sensors told to fail.
class KeepingServer {
 public:
  // The script calls back into this object, so the server may start answering as soon as it is
  // built. Since server_ is declared last, the other members are ready by then.
  KeepingServer() : server_([this](const std::string& request) { return answer(request); }) {}
  // A test that fails while a record is held must not leave the server's thread waiting.
  ~KeepingServer() {
    release();
  }

  uint16_t port() const {
    return server_.port();
  }
  ScriptedServer& scripted() {
    return server_;
  }
  // The setters take the mutex because answer() may be running for a request at the same moment.
  void set_last(int sensor, long last) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_[sensor] = last;
  }
  // Replaces the complete reply text, so a threshold request that arrives later gets the new pair.
  // Nothing is sent to shuttle by itself: it learns of the change after its next record.
  void set_thresholds(int sensor, const std::string& open, const std::string& close) {
    std::lock_guard<std::mutex> lock(mutex_);
    thresholds_[sensor] = "{\"low\": 5.0, \"high\": 9.0, \"open\": " + open +
                          ", \"close\": " + close + ", \"operationmode\": \"auto\"}";
  }
  void fail_records_of(int sensor) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[sensor] = true;
  }
  // Holds the answer to the record of this time until release().
  void hold_record(long time) {
    // Must be set before the record arrives, since answer() compares the time once. One time can
    // be held at once, and a second call replaces the first.
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = time;
  }
  void release() {
    {
      // The inner scope ends the lock before the notification, so the thread that wakes can take
      // the mutex straight away.
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = -1;
    }
    changed_.notify_all();
  }
  // Waits until the record of this time is held.
  bool wait_holding(Millis deadline) {
    // The predicate makes the order of events unimportant: if the record is already held, the call
    // returns true at once. It returns false if the deadline passes first.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [this] { return holding_; });
  }
  // The record times stored of a sensor, in order of arrival.
  std::vector<long> times(int sensor) const {
    // Returns a copy made under the lock, so the caller can examine it while further records
    // arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    return stored_[sensor];
  }
  // Waits until the sensor's stored records number count.
  bool wait_stored(int sensor, size_t count, Millis deadline) {
    // The test is for at least count, so more records may be there when it returns. A test that
    // needs the exact list compares times() afterwards.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return stored_[sensor].size() >= count; });
  }

 private:
  // Turns one request into a reply and updates the sensor's records. The order of the checks
  // matters: the sensor is checked before it is used as an index, and last-time and configuration
  // requests are answered before the time is looked for, because they have none.
  ScriptedReply answer(const std::string& request) {
    int sensor = request_sensor(request);
    // A unique_lock is needed in place of a lock_guard, because the wait for a held record has to
    // give up the mutex while it sleeps.
    std::unique_lock<std::mutex> lock(mutex_);
    // -1 stands for a path without a sensor, and the arrays below have four entries.
    if (sensor < 0 || sensor >= 4) {
      return ScriptedReply::answer("{\"error\": \"no such sensor\"}");
    }
    if (is_last(request)) {
      return ScriptedReply::answer("{\"timestamp\": " + std::to_string(last_[sensor]) + "}");
    }
    if (is_configuration(request)) {
      return ScriptedReply::answer(thresholds_[sensor]);
    }
    long time = record_time(request);
    // No time means a state request. It is confirmed but not kept, so times() speaks of readings
    // alone.
    if (time < 0) {
      return ScriptedReply::answer("{\"result\": \"stored\"}");
    }
    // The failure returns before anything is stored. The last time stays where it was, and
    // shuttle's next pass offers the same record again.
    if (failing_[sensor]) {
      return ScriptedReply::answer(kStorageFailure);
    }
    // Reports that the record has arrived, then sleeps until release() sets held_ to -1. The wait
    // frees the mutex, without which release() could not get in. The record is stored after the
    // wait, so it isn't in times() while it is held.
    if (time == held_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return held_ < 0; });
      holding_ = false;
    }
    // The time is added without looking for an earlier copy, so a record sent twice shows up twice
    // in times().
    stored_[sensor].push_back(time);
    // The maximum keeps the last time from going back if an older record arrives after a newer
    // one.
    last_[sensor] = std::max(last_[sensor], time);
    changed_.notify_all();
    return ScriptedReply::answer("{\"result\": \"stored\"}");
  }

  // Mutable so that times(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  long last_[4] = {0, 0, 0, 0};
  // The open and close values equal the 7.00 and 8.00 of kDaemonConfig, so a sensor whose
  // thresholds were not set causes no rewrite.
  std::string thresholds_[4] = {
      "{\"low\": 5.0, \"high\": 9.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": \"a\"}",
      "{\"low\": 5.0, \"high\": 9.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": \"a\"}",
      "{\"low\": 5.0, \"high\": 9.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": \"a\"}",
      "{\"low\": 5.0, \"high\": 9.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": \"a\"}",
  };
  bool failing_[4] = {false, false, false, false};
  // -1 can't match a record, since requests without a time have been answered before the
  // comparison.
  long held_ = -1;
  bool holding_ = false;
  std::vector<long> stored_[4];
  // Declared last: its thread calls answer() and must stop before the members go.
  ScriptedServer server_;
};

std::vector<long> times_from(long first, int count) {
  std::vector<long> times;
  for (int i = 0; i < count; ++i) {
    times.push_back(first + i);
  }
  return times;
}

// Adds the server with a memory to the common fixture, for tests with several files or a file that
// is renamed while it is read.
class ShuttleFiles : public ShuttleE2E {
 protected:
  // Leaves out -e, so shuttle follows its files unless the test passes the option itself.
  bool start(std::vector<std::string> more) {
    more.insert(more.begin(), {"-p", std::to_string(server_.port())});
    return shuttle_.start(more);
  }
  std::string report() {
    return shuttle_.report() + "--- requests ---\n" + requests_text(server_.scripted().requests());
  }
  // Moves the data file to its older generation as the daemon does, replacing the older.
  void rotate(const std::string& name) {
    // rename replaces an existing ".1" in one step. A process that has either file open keeps
    // reading the same contents, which the rotation tests rely on.
    ASSERT_EQ(std::rename((shuttle_.dir() + "/" + name).c_str(),
                          (shuttle_.dir() + "/" + name + ".1").c_str()),
              0);
  }

  // Members of the derived fixture are destroyed before those of its base, so the server is gone
  // before shuttle_.
  KeepingServer server_;
};

TEST_F(ShuttleFiles, HandEditMadeAfterStartSurvivesAThresholdRewrite) {
  shuttle_.write_file(kDataFile, record_line(1001));
  ASSERT_TRUE(start({"-v", kDataFile}));
  ASSERT_TRUE(server_.wait_stored(0, 1, kDeadline)) << report();
  // The edit below must come after shuttle has read its configuration and finished its first
  // record. Otherwise the new value could come from the first reading and the test would prove
  // nothing.
  ASSERT_TRUE(shuttle_.wait_stdout("Waiting...\n")) << report();

  std::string edited = kDaemonConfig;
  // The 22 characters are the length of "sampling_interval = 60", and the replacement has the same
  // length.
  edited.replace(edited.find("sampling_interval = 60"), 22, "sampling_interval = 30");
  shuttle_.write_file(kConfigFile, edited);
  // Set before the append, so that the threshold request that follows record 1002 already gets the
  // new pair.
  server_.set_thresholds(0, "6.50", "7.50");
  shuttle_.append_file(kDataFile, record_line(1002));
  ASSERT_TRUE(shuttle_.wait_stdout("5.0 9.0 6.5 7.5\n")) << report();
  // The rewrite comes before the next turn's reading.
  size_t waits = shuttle_.count_stdout("Waiting...\n");
  ASSERT_TRUE(shuttle_.wait_stdout("Waiting...\n", waits + 1)) << report();

  // The edit and the two new limits must all be in the file. Had shuttle written the values it
  // read at its start, the interval would be back at 60. 24 is the length of a key padded to 18
  // characters, "= " and a value such as 7.00.
  std::string expected = edited;
  expected.replace(expected.find("oxygen_low_1      = 7.00"), 24, "oxygen_low_1      = 6.50");
  expected.replace(expected.find("oxygen_high_1     = 8.00"), 24, "oxygen_high_1     = 7.50");
  EXPECT_EQ(shuttle_.read_file(kConfigFile), expected) << report();
}

// Both sensors get new thresholds in one run. If the rewrite for one were based on values from
// before the other, one pair would return to 7.00 and 8.00.
TEST_F(ShuttleFiles, TwoSensorsThresholdsChangedAtOnceBothReachTheFile) {
  shuttle_.write_file(kDataFile, record_line(1001));
  shuttle_.write_file(kSensor1File, record_line(1001));
  server_.set_thresholds(0, "6.50", "7.50");
  server_.set_thresholds(1, "5.25", "9.75");
  ASSERT_TRUE(start({"-e", kDataFile, kSensor1File}));
  ASSERT_EQ(shuttle_.wait_exit(), 0) << report();

  std::string expected = kDaemonConfig;
  expected.replace(expected.find("oxygen_low_1      = 7.00"), 24, "oxygen_low_1      = 6.50");
  expected.replace(expected.find("oxygen_high_1     = 8.00"), 24, "oxygen_high_1     = 7.50");
  // Sensor 1 changes the keys that end in _2, since the configuration counts sensors from 1.
  expected.replace(expected.find("oxygen_low_2      = 7.00"), 24, "oxygen_low_2      = 5.25");
  expected.replace(expected.find("oxygen_high_2     = 8.00"), 24, "oxygen_high_2     = 9.75");
  EXPECT_EQ(shuttle_.read_file(kConfigFile), expected) << report();
  // Each file's requests carry its own sensor's number.
  std::vector<std::string> requests = server_.scripted().requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), wire("GET /pen1/configuration/7/1\r\r")),
            1)
      << report();
  EXPECT_EQ(server_.times(1), std::vector<long>{1001}) << report();
}

TEST_F(ShuttleFiles, FileWhoseServerFailsEndsOnlyItsOwnPass) {
  shuttle_.write_file(kDataFile, record_line(1001));
  shuttle_.write_file(kSensor1File, record_line(1001));
  // Sensor 1's records fail for the whole test, so its second pass ends as the first did.
  server_.fail_records_of(1);
  ASSERT_TRUE(start({"-v", kDataFile, kSensor1File}));
  ASSERT_TRUE(server_.wait_stored(0, 1, kDeadline)) << report();
  ASSERT_TRUE(shuttle_.wait_stdout("Retrying in 10 seconds...\n")) << report();

  // Sensor 0 goes on while sensor 1 waits for its next pass, which sends its record again.
  shuttle_.append_file(kDataFile, record_line(1002));
  ASSERT_TRUE(server_.wait_stored(0, 2, kDeadline)) << report();
  const std::string sensor1_last = wire("GET /pen1/oxygen/7/1/last\r\r");
  // Three of these lines are needed: the first pass of each sensor prints one, since both start
  // from 0, and the second pass of sensor 1 prints the third. The longer deadline covers the
  // announced ten seconds.
  ASSERT_TRUE(shuttle_.wait_stdout("Last Unixtime: 0\n", 3, kDeadline + Millis(10000))) << report();
  std::vector<std::string> requests = server_.scripted().requests();
  // Two last-time requests for sensor 1 mean that its pass was started again, while sensor 0
  // stayed in its first pass and sent 1002 from there.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), sensor1_last), 2) << report();
  EXPECT_EQ(server_.times(0), (std::vector<long>{1001, 1002})) << report();
  EXPECT_EQ(shuttle_.wait_exit(Millis(0)), e2e::kStillRunning);
}

TEST_F(ShuttleFiles, ExitAtEndEndsOnceEveryFilesPassHasEnded) {
  shuttle_.write_file(kDataFile, records_from(1001, 3));
  shuttle_.write_file(kSensor1File, records_from(1001, 2));
  server_.fail_records_of(1);
  // Sensor 2's file is not there: said, and the others go on.
  ASSERT_TRUE(start({"-e", kDataFile, kSensor1File, kSensor2File}));
  EXPECT_EQ(shuttle_.wait_exit(), 0) << report();
  // The failure of sensor 1 and the missing file of sensor 2 leave sensor 0 untouched: its three
  // records arrive before the process ends with 0.
  EXPECT_EQ(server_.times(0), times_from(1001, 3)) << report();
  EXPECT_EQ(server_.times(1), std::vector<long>{}) << report();
  // Every file's first pass starts in the first turn, before any record is read.
  EXPECT_EQ(shuttle_.stderr_text(), std::string("Unable to open input file ") + kSensor2File +
                                        "\nError from server: " + kStorageFailure + "\n")
      << report();
  // Sensor 1's pass ended at its first record: one record request, no state after it.
  std::vector<std::string> requests = server_.scripted().requests();
  // One request for the last time and one for the record that failed.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return request_sensor(r) == 1; }),
            2)
      << report();
}

TEST_F(ShuttleFiles, MissingFileIsSaidOnceAndPickedUpWhenItAppears) {
  shuttle_.write_file(kDataFile, record_line(1001));
  ASSERT_TRUE(start({"-v", kDataFile, kSensor1File}));
  ASSERT_TRUE(server_.wait_stored(0, 1, kDeadline)) << report();
  // Two passes of sensor 1 without its file.
  ASSERT_TRUE(shuttle_.wait_stdout("Retrying in 10 seconds...\n", 2, kDeadline + Millis(10000)))
      << report();
  // The file appears after two failed attempts, so it can only be found by a later pass. That is
  // why the wait below allows ten more seconds.
  shuttle_.write_file(kSensor1File, record_line(1005));
  ASSERT_TRUE(server_.wait_stored(1, 1, kDeadline + Millis(10000))) << report();
  // Equality and not a search: the message must be there once, although at least two passes met
  // the missing file.
  EXPECT_EQ(shuttle_.stderr_text(), std::string("Unable to open input file ") + kSensor1File + "\n")
      << report();
  EXPECT_EQ(server_.times(1), std::vector<long>{1005}) << report();
  EXPECT_EQ(server_.times(0), std::vector<long>{1001}) << report();
}

TEST_F(ShuttleFiles, FileIsFollowedAcrossTheDaemonsRename) {
  shuttle_.write_file(kDataFile, records_from(1001, 3));
  ASSERT_TRUE(start({kDataFile}));
  // Shuttle must have the first file open and be at its end before the rename, so that following
  // it across the new name is what gets tested.
  ASSERT_TRUE(server_.wait_stored(0, 3, kDeadline)) << report();
  // A last line and the rename right after it, as the daemon's append that passes the
  // bound; then the new file.
  shuttle_.append_file(kDataFile, record_line(1004));
  rotate(kDataFile);
  shuttle_.write_file(kDataFile, records_from(1005, 2));
  // Six records: three from the start, 1004 written just before the rename, and 1005 and 1006 in
  // the new file. 1004 would be missing if shuttle moved to the new file without reading the old
  // one to its end.
  ASSERT_TRUE(server_.wait_stored(0, 6, kDeadline)) << report();
  // One more append shows that shuttle now follows the new file and has not just read it once.
  shuttle_.append_file(kDataFile, record_line(1007));
  ASSERT_TRUE(server_.wait_stored(0, 7, kDeadline)) << report();
  EXPECT_EQ(server_.times(0), times_from(1001, 7)) << report();
}

TEST_F(ShuttleFiles, EveryPassReadsTheOlderGenerationFirst) {
  shuttle_.write_file(std::string(kDataFile) + ".1", records_from(1001, 3));
  shuttle_.write_file(kDataFile, records_from(1004, 2));
  // The last time lies inside the older generation, so 1001 is left out, 1002 and 1003 come from
  // ".1", and 1004 and 1005 from the current file. Read the other way round, the server's last
  // time would have been 1005 before the older records were offered.
  server_.set_last(0, 1001);
  ASSERT_TRUE(start({"-e", kDataFile}));
  EXPECT_EQ(shuttle_.wait_exit(), 0) << report();
  EXPECT_EQ(server_.times(0), times_from(1002, 4)) << report();
  EXPECT_EQ(shuttle_.stderr_text(), "") << report();
}

TEST_F(ShuttleFiles, GenerationRenamedWhileTheOneBeforeIsReadIsReadNext) {
  shuttle_.write_file(std::string(kDataFile) + ".1", records_from(1001, 2));
  shuttle_.write_file(kDataFile, records_from(2001, 2));
  // With the answer to 1001 held back, shuttle stands in the middle of the older generation, at a
  // known point, while the files are moved.
  server_.hold_record(1001);
  ASSERT_TRUE(start({kDataFile}));
  ASSERT_TRUE(server_.wait_holding(kDeadline)) << report();
  // While the oldest is read, the one after it becomes the older and a new one begins.
  rotate(kDataFile);
  shuttle_.write_file(kDataFile, records_from(3001, 2));
  // From here shuttle has to finish a file that no longer has a name, since the rename replaced
  // it. Record 1002 is still readable through the open file. Then comes the generation now called
  // ".1", then the new one.
  server_.release();
  ASSERT_TRUE(server_.wait_stored(0, 6, kDeadline)) << report();
  EXPECT_EQ(server_.times(0), (std::vector<long>{1001, 1002, 2001, 2002, 3001, 3002})) << report();
}

// The daemon's rotation played fast: a bound of five records, each generation renamed only
// once the server has every record of the older one, so that nothing may be lost.
TEST_F(ShuttleFiles, ManyRenamesLoseAndRepeatNoRecord) {
  constexpr int kGenerations = 40;
  constexpr int kPerGeneration = 5;
  shuttle_.write_file(kDataFile, "");
  ASSERT_TRUE(start({kDataFile}));
  long time = 100001;
  for (int generation = 0; generation < kGenerations; ++generation) {
    // The rename in this turn replaces generation - 2, so the records up to and including that one
    // must be stored first. At generation 2 that is (2 - 1) * 5 = 5 records, those of generation
    // 0. The generation after it may still be partly unread when it is renamed.
    if (generation >= 2) {
      ASSERT_TRUE(
          server_.wait_stored(0, static_cast<size_t>((generation - 1) * kPerGeneration), kDeadline))
          << report();
    }
    if (generation > 0) {
      rotate(kDataFile);
    }
    for (int i = 0; i < kPerGeneration; ++i) {
      shuttle_.append_file(kDataFile, record_line(time++));
    }
  }
  ASSERT_TRUE(server_.wait_stored(0, kGenerations * kPerGeneration, kDeadline)) << report();
  // The exact list of 200 times shows at once that no record is missing, none came twice and the
  // order held across 39 renames.
  EXPECT_EQ(server_.times(0), times_from(100001, kGenerations * kPerGeneration)) << report();
}

// The files are the same in all cases, 2001 and 2002 in the older generation and 2003 in the
// current one. What varies is where the server's last time falls.
struct RotatedCase {
  const char* label;
  long last;         // the server's last time
  std::string said;  // on standard error
};

class ShuttleRotated : public testing::TestWithParam<RotatedCase> {};

TEST_P(ShuttleRotated, RecordsRotatedAwayAreSaidWithTheirSpan) {
  const RotatedCase& c = GetParam();
  KeepingServer server;
  server.set_last(0, c.last);
  Shuttle shuttle;
  shuttle.write_file(kConfigFile, kDaemonConfig);
  shuttle.write_file(std::string(kDataFile) + ".1", records_from(2001, 2));
  shuttle.write_file(kDataFile, records_from(2003, 1));
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server.port()), kDataFile}));
  EXPECT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  EXPECT_EQ(shuttle.stderr_text(), c.said) << shuttle.report();
}

// A message is due if the server's last time is before the oldest record still on disk: 1500 is
// before 2001, so records may have gone in between. At 2001 or 2002 the files join up with the
// server's data. With 0 the server has no record to measure a gap from, so nothing is said.
INSTANTIATE_TEST_SUITE_P(
    Spans, ShuttleRotated,
    testing::Values(RotatedCase{"Lost", 1500,
                                std::string("Records of ") + kDataFile +
                                    " from 1500 to 2001 were rotated away before they were sent\n"},
                    RotatedCase{"ServerHasNone", 0, ""},
                    RotatedCase{"OlderStartsAtTheLast", 2001, ""},
                    RotatedCase{"OlderStartsBeforeTheLast", 2002, ""}),
    [](const testing::TestParamInfo<RotatedCase>& info) { return info.param.label; });

// --- against the data server ----------------------------------------------------------------

class ShuttleWithDataServer : public ShuttleE2E {
 protected:
  // Calls the base first because that writes the configuration which the runs below name with -c.
  // Port 0 lets the system choose a free port, and server_->port() tells which one it is. The
  // lambda holds its own copy of the path.
  void SetUp() override {
    ShuttleE2E::SetUp();
    database_ = shuttle_.dir() + "/farm.db";
    data_server::ServerOptions options;
    options.port = 0;
    std::string path = database_;
    server_ = std::make_unique<data_server::StationServer>(
        options, [path] { return std::make_unique<data_server::SqliteStorage>(path); });
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  // Starts a new Shuttle for each run, while the data, configuration and database stay with
  // shuttle_. That is why the configuration is passed by its full path and the callers pass the
  // data file the same way.
  int run_to_end(std::vector<std::string> more, Millis deadline = e2e::kDeadline) {
    Shuttle shuttle;
    std::vector<std::string> args = {"-e", "-p", std::to_string(server_->port()), "-c",
                                     shuttle_.dir() + "/" + kConfigFile};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_TRUE(shuttle.start(args));
    int status = shuttle.wait_exit(deadline);
    // The process object ends with this function, so its output is saved for the caller's failure
    // messages.
    last_report_ = shuttle.report();
    return status;
  }

  // Reads the database file through a storage of its own, not through the server, so it sees what
  // was really committed. The empty filter lists every station.
  std::vector<data_server::OxygenRecord> records() {
    data_server::SqliteStorage storage(database_);
    std::vector<data_server::OxygenRecord> rows;
    storage.list_oxygen({}, [&](const data_server::OxygenRecord& r) { rows.push_back(r); });
    return rows;
  }

  std::string database_;
  std::string last_report_;
  std::unique_ptr<data_server::StationServer> server_;
};

// The server refuses station times before 2000 and more than a day ahead of its clock, so
// these records are stamped near now (2025-12-29).

TEST_F(ShuttleWithDataServer, SecondPassSendsOnlyWhatTheServerLacks) {
  const std::string data = shuttle_.dir() + "/" + kDataFile;
  // The second record has negative readings and status 0. It must be stored like any other, since
  // shuttle passes the values on and does not judge them.
  shuttle_.write_file(kDataFile,
                      "1767001001 7.9 14.5 2 33.0 1 2\n1767001002 -1.0 -100.0 0 33.0 0 3\n");
  ASSERT_EQ(run_to_end({data}), 0) << last_report_;
  shuttle_.append_file(kDataFile, "1767001003 7.5 14.0 2 33.0 1 1\n");
  ASSERT_EQ(run_to_end({"-v", data}), 0) << last_report_;
  // The second run takes its starting point from the server. No state is handed over from the
  // first run, which was a separate process.
  EXPECT_NE(last_report_.find("Last Unixtime: 1767001002\n"), std::string::npos) << last_report_;

  std::vector<data_server::OxygenRecord> rows = records();
  ASSERT_EQ(rows.size(), 3u);
  // The data file was named by its full path, so the location is that path up to pen1 and not pen1
  // alone.
  EXPECT_EQ(rows[0].key, (data_server::StationKey{shuttle_.dir() + "/pen1", 7, 0}));
  EXPECT_EQ(rows[1].time, 1767001002);
  EXPECT_EQ(rows[1].oxygen, -1.0);
  EXPECT_EQ(rows[1].status, 0);
  EXPECT_EQ(rows[2].time, 1767001003);
  data_server::ServerCounters counters = server_->counters();
  // Three records and their three states were stored. No duplicates means that the second run did
  // not offer the first two records again.
  EXPECT_EQ(counters.stored, 6u);
  EXPECT_EQ(counters.duplicates, 0u);
}

TEST_F(ShuttleWithDataServer, ThresholdsSetAtTheServerReachTheConfigurationFile) {
  const std::string data = shuttle_.dir() + "/" + kDataFile;
  shuttle_.write_file(kDataFile, "1767001001 7.9 14.5 2 33.0 1 2\n");
  // Unknown to the server: its defaults are the station's own, nothing changes.
  ASSERT_EQ(run_to_end({data}), 0) << last_report_;
  EXPECT_EQ(shuttle_.read_file(kConfigFile), kDaemonConfig);

  // The thresholds are written into the database directly while the server runs. The key must be
  // the one shuttle derives from the full path, or the server would go on answering with its
  // defaults.
  data_server::SqliteStorage(database_).set_thresholds({shuttle_.dir() + "/pen1", 7, 0},
                                                       {5.0, 9.0, 6.25, 7.75, "auto"}, 1);
  // Without a new record shuttle would not ask for the thresholds, because that request is made
  // after a record has been sent.
  shuttle_.append_file(kDataFile, "1767001002 7.9 14.5 2 33.0 1 2\n");
  Shuttle shuttle;
  ASSERT_TRUE(shuttle.start({"-e", "-p", std::to_string(server_->port()), "-c",
                             shuttle_.dir() + "/" + kConfigFile, data}));
  ASSERT_EQ(shuttle.wait_exit(), 0) << shuttle.report();
  std::string config = shuttle_.read_file(kConfigFile);
  EXPECT_NE(config.find("oxygen_low_1      = 6.25\n"), std::string::npos) << config;
  EXPECT_NE(config.find("oxygen_high_1     = 7.75\n"), std::string::npos) << config;
  EXPECT_NE(config.find("valve_type        = normally_close\n"), std::string::npos) << config;
}

// Every record of a backlog waits for its synced commit: on a loaded machine, in the
// sanitizer tree, that takes far longer than one exchange's bound.
constexpr Millis kBacklogDeadline{300000};

TEST_F(ShuttleWithDataServer, LargeBacklogIsUploadedWhole) {
  std::string backlog;
  // Times run from 1767100000 to 1767101999 without a gap, so 2000 rows with the right first and
  // last time mean the whole backlog.
  for (int i = 0; i < 2000; ++i) {
    backlog += std::to_string(1767100000 + i) + " 7.9 14.5 2 33.0 1 2\n";
  }
  shuttle_.write_file(kDataFile, backlog);
  ASSERT_EQ(run_to_end({shuttle_.dir() + "/" + kDataFile}, kBacklogDeadline), 0) << last_report_;
  std::vector<data_server::OxygenRecord> rows = records();
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows.front().time, 1767100000);
  EXPECT_EQ(rows.back().time, 1767101999);
}

// --- hostile peers and storage faults -------------------------------------------------------

// A peer that keeps count connections open from 127.0.0.2 without ever sending a byte, and
// opens a new one for each that the server closes, until it is destroyed.
class IdlePeer {
 public:
  // The connections are opened before the thread starts, and from then on the thread alone uses
  // fds_ until it is joined, so the vector needs no lock.
  IdlePeer(uint16_t port, size_t count) : port_(port), fds_(count, -1) {
    for (int& fd : fds_) {
      fd = open_one();
    }
    thread_ = std::thread([this] { keep_open(); });
  }
  // The order matters: the loop must have ended before the descriptors are closed, or it could
  // poll or replace one that is already gone. The poll timeout of 100 ms limits how long the join
  // takes.
  ~IdlePeer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      close(fd);
    }
  }
  uint64_t reopened() const {
    return reopened_;
  }

 private:
  int open_one() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
    return fd;
  }
  void keep_open() {
    std::vector<pollfd> polled(fds_.size());
    while (!stop_) {
      for (size_t i = 0; i < fds_.size(); ++i) {
        // Filled anew in each turn because descriptors may have been replaced. The server's close
        // makes a socket readable, and errors are reported by poll without being asked for.
        polled[i] = {fds_[i], POLLIN, 0};
      }
      if (poll(polled.data(), polled.size(), 100) <= 0) {
        continue;
      }
      for (size_t i = 0; i < fds_.size(); ++i) {
        // Any event is taken as the end of the connection, and a new one takes its place in the
        // same slot, so the number held stays at count.
        if (polled[i].revents != 0) {
          close(fds_[i]);
          fds_[i] = open_one();
          ++reopened_;
        }
      }
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  // Atomic because the destructor sets it in one thread while the loop reads it in another.
  // reopened_ is shared in the same way, in the other direction.
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reopened_{0};
  std::thread thread_;
};

// 2 000 idle connections from one address, renewed as fast as the server drops them, while
// 20 stations upload from another: every station's records arrive within two passes.
TEST_F(ShuttleWithDataServer, IdleConnectionsOfOneAddressDoNotStopTheStations) {
  // The idle client sockets alone need 2,000 descriptors, and the data server that accepts
  // connections runs in the same process. The soft limit is therefore raised to the hard one, and
  // the test stops with a message if that is below 2,600.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2600u) << "the hard open-file limit is too low for this test";
  // Created before the stations start, so that they meet a server already busy with idle
  // connections.
  IdlePeer peer(server_->port(), 2000);

  constexpr int kStations = 20;
  constexpr int kRecords = 3;
  std::vector<std::unique_ptr<Shuttle>> stations;
  for (int s = 0; s < kStations; ++s) {
    stations.push_back(std::make_unique<Shuttle>());
    std::string lines;
    for (int r = 0; r < kRecords; ++r) {
      lines += std::to_string(1767002000 + r) + " 7.9 14.5 2 33.0 1 2\n";
    }
    stations.back()->write_file(kConfigFile, kDaemonConfig);
    // The stations differ by logger, 100 to 119. Location and sensor are the same for all, so the
    // logger is also what records_of filters by.
    stations.back()->write_file("pen1_oxygen_" + std::to_string(100 + s) + "_0.dat", lines);
  }
  auto records_of = [&](int s) {
    data_server::SqliteStorage storage(database_);
    data_server::ListFilter filter;
    filter.logger = 100 + s;
    size_t rows = 0;
    storage.list_oxygen(filter, [&](const data_server::OxygenRecord&) { ++rows; });
    return rows;
  };
  std::string reports;
  // The second pass starts only the stations whose records are not complete yet. A station that
  // needs a third pass fails the test.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<int> running;
    for (int s = 0; s < kStations; ++s) {
      if (records_of(s) < kRecords) {
        EXPECT_TRUE(
            stations[s]->start({"-e", "-h", "127.0.0.1", "-p", std::to_string(server_->port()),
                                "pen1_oxygen_" + std::to_string(100 + s) + "_0.dat"}));
        running.push_back(s);
      }
    }
    // Waiting begins after all stations of the pass have been started, so that they upload side by
    // side and not one after the other.
    for (int s : running) {
      EXPECT_EQ(stations[s]->wait_exit(), 0);
      reports += stations[s]->report();
    }
  }
  for (int s = 0; s < kStations; ++s) {
    EXPECT_EQ(records_of(s), static_cast<size_t>(kRecords)) << "station " << s << "\n" << reports;
  }
  // Shows that the server really dropped idle connections during the run. Without it the test
  // could pass although the connections were never renewed.
  EXPECT_GT(peer.reopened(), 0u);
}

// The database's disk fills up while a station uploads, then is remounted read-only, then
// is usable again: no record answered on the way is lost, none is stored twice. The disk is
// a small tmpfs of the test's own holding the database.
TEST(ShuttleStorageFaults, FullThenReadOnlyDiskLosesNoRecord) {
  // Locals are destroyed in reverse order, so this object outlives the mount and the server, which
  // both depend on its directory.
  Shuttle station;
  station.write_file(kConfigFile, kDaemonConfig);
  const std::string disk_dir = station.dir() + "/disk";
  std::filesystem::create_directory(disk_dir);
  e2e::TmpfsMount disk(disk_dir, "1m");
  // A system that refuses the mount skips the test. If mounting fails in some other way, the
  // ASSERT below makes it a failure.
  if (!disk.mounted() && disk.refused()) {
    GTEST_SKIP() << disk.why();
  }
  ASSERT_TRUE(disk.mounted()) << disk.why();
  const std::string database = disk_dir + "/farm.db";
  data_server::ServerOptions options;
  options.port = 0;
  data_server::StationServer server(
      options, data_server::storage_factory(data_server::parse_database_name(database)));
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  // Appends to the station's data file, which lies outside the small disk. The station can thus go
  // on recording while the database can't be written.
  auto append = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      station.append_file(kDataFile, std::to_string(1767300000 + i) + " 7.9 14.5 2 33.0 1 2\n");
    }
  };
  // Asks every 50 ms until the fact holds or 60 seconds of sleeping have been counted. The last
  // call decides the result, so a fact that comes true during the final sleep still counts.
  auto wait_for = [&](const auto& fact) {
    e2e::Millis waited{0};
    while (!fact() && waited < e2e::Millis(60000)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waited += e2e::Millis(50);
    }
    return fact();
  };
  // Each line is a record and its state.
  auto stored = [&](uint64_t lines) {
    // The returned lambda runs after stored() has returned, so it takes lines by value. The server
    // lives in the test body and can be taken by reference.
    return [&server, lines] { return server.counters().stored >= 2 * lines; };
  };
  auto failures_above = [&](uint64_t count) {
    return [&server, count] { return server.counters().storage_errors > count; };
  };

  // Ten records go in while the disk is usable, so the later failures hit a database that already
  // holds data. The station runs without -e and keeps trying through all the faults.
  append(0, 10);
  ASSERT_TRUE(station.start({"-p", std::to_string(server.port()), kDataFile}));
  ASSERT_TRUE(wait_for(stored(10))) << station.report();

  ASSERT_GT(e2e::fill_up(disk_dir + "/filler"), 0);
  // New records are what makes the server write to the full disk. Waiting for the first storage
  // error makes sure that the fault was met before the next one is set up.
  append(10, 5);
  ASSERT_TRUE(wait_for(failures_above(0))) << station.report();
  // A storage that failed holds no file open, so the disk can be remounted read-only.
  ASSERT_TRUE(disk.remount(true)) << std::strerror(errno);
  // The count is taken after the remount, so one more error shows that a write was also tried on
  // the read-only disk.
  uint64_t failures = server.counters().storage_errors;
  ASSERT_TRUE(wait_for(failures_above(failures))) << station.report();

  // The disk must be writable again before the filler can be removed, since a read-only file
  // system refuses to delete files.
  ASSERT_TRUE(disk.remount(false)) << std::strerror(errno);
  std::filesystem::remove(disk_dir + "/filler");
  append(15, 5);
  // Twenty records in total: 10 from before the faults, 5 written while the disk was full and 5
  // after it was cleared. With their states the server's counter must reach 40.
  EXPECT_TRUE(wait_for(stored(20))) << station.report();
  // The station and the server are stopped before the database is read, so no write can change it
  // during the check.
  station.stop();
  server.stop();

  std::map<int64_t, int> times;
  data_server::SqliteStorage(database, false)
      .list_oxygen({}, [&](const data_server::OxygenRecord& r) { ++times[r.time]; });
  for (int i = 0; i < 20; ++i) {
    // The map's operator[] gives 0 for a time that is missing, so the comparison with 1 catches a
    // lost record as well as a doubled one. The size check below then rules out times that were
    // not written.
    EXPECT_EQ(times[1767300000 + i], 1) << "record " << 1767300000 + i;
  }
  EXPECT_EQ(times.size(), 20u);
}

}  // namespace
