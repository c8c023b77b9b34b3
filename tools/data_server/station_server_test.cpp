// The station port over real loopback connections: the four requests end to end through
// the storage, the misbehaviours for the stations' tests, and connections that must not
// hold the others up.
#include "tools/data_server/station_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "tools/data_server/forwarding_storage.hpp"
#include "tools/data_server/test_database.hpp"

namespace data_server {
namespace {

using Clock = std::chrono::steady_clock;

// A test client: one connection, the request and its NUL sent at once. from names the
// loopback address it connects from (127.0.0.2 for a peer apart from the stations).
class Client {
 public:
  explicit Client(uint16_t port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    close(fd_);
  }
  bool connected() const {
    return connected_;
  }
  bool send_raw(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool send_request(const std::string& text) {
    return send_raw(text + std::string(1, '\0'));
  }
  // One receive, waiting at most wait_ms; "" when nothing came or the server closed.
  std::string receive_once(int wait_ms) {
    pollfd readable = {fd_, POLLIN, 0};
    if (poll(&readable, 1, wait_ms) <= 0) {
      return "";
    }
    char chunk[1024];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      reset_ = n < 0 && errno == ECONNRESET;
      return "";
    }
    return std::string(chunk, static_cast<size_t>(n));
  }
  // Everything until the server closes (or wait_ms passes).
  std::string receive_all(int wait_ms = 10000) {
    std::string all;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!closed_ && Clock::now() < end) {
      all += receive_once(100);
    }
    return all;
  }
  bool closed() const {
    return closed_;
  }
  // Whether the server reset the connection (the receive failed), rather than closed it.
  bool reset() const {
    return reset_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
};

class StationServerTest : public testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->unavailable().empty()) {
      GTEST_SKIP() << db_->unavailable();
    }
  }
  void TearDown() override {
    server_.reset();
  }

  void start(ServerOptions options = {}) {
    options.port = 0;
    server_ = std::make_unique<StationServer>(options, db_->factory());
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }

  std::string exchange(const std::string& request) {
    Client client(server_->port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send_request(request));
    return client.receive_all();
  }

  std::unique_ptr<Storage> storage() {
    return db_->open();
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<StationServer> server_;
};

constexpr const char kRecord[] =
    "PUT "
    "//etc/pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1700001001&depth=2&salinity=33.0&status=1\r\r";
constexpr const char kState[] = "PUT //etc/pen1/state/7/0/?state=not_injecting\r\r";
constexpr const char kLast[] = "GET //etc/pen1/oxygen/7/0/last\r\r";
constexpr const char kConfiguration[] = "GET //etc/pen1/configuration/7/0\r\r";
constexpr const char kDefaultReply[] =
    "{\"low\": 5.0, \"high\": 10.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": \"auto\"}";

TEST_P(StationServerTest, UploadOfAStationIsStoredAndAnswered) {
  start();
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 0}");
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kState), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"duplicate\"}");
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1700001001}");
  EXPECT_EQ(exchange("GET //etc/pen1/temperature/7/0/last\r\r"), "{\"timestamp\": 0}");
  EXPECT_EQ(exchange(kConfiguration), kDefaultReply);

  storage()->set_thresholds({"/etc/pen1", 7, 0}, {5.0, 9.0, 6.5, 7.5, "auto"}, 1);
  EXPECT_EQ(exchange(kConfiguration),
            "{\"low\": 5.0, \"high\": 9.0, \"open\": 6.5, \"close\": 7.5, "
            "\"operationmode\": \"auto\"}");

  std::vector<StateRecord> states;
  storage()->list_states({}, [&](const StateRecord& r) { states.push_back(r); });
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "not_injecting");
  EXPECT_EQ(states[0].record_time, 1700001001);
  ServerCounters counters = server_->counters();
  EXPECT_EQ(counters.stored, 2u);
  EXPECT_EQ(counters.duplicates, 1u);
}

TEST_P(StationServerTest, DefaultThresholdsAreTheOptionsOnes) {
  ServerOptions options;
  options.default_thresholds = {4.0, 11.0, 6.0, 9.0, "auto"};
  start(options);
  EXPECT_EQ(exchange(kConfiguration),
            "{\"low\": 4.0, \"high\": 11.0, \"open\": 6.0, \"close\": 9.0, "
            "\"operationmode\": \"auto\"}");
}

TEST_P(StationServerTest, MalformedRequestThatIsNoRecordGetsAnErrorAndNothingIsStored) {
  start();
  for (const char* request :
       {"GET /pen1/x/7/0\r\r", "PUT /pen1/oxygen/7/0\r\r", "DELETE /pen1/oxygen/7/0/?time=1\r\r"}) {
    std::string reply = exchange(request);
    EXPECT_EQ(reply.rfind("{\"error\": ", 0), 0u) << request << " -> " << reply;
  }
  // A station sends a record's state at every pass that sends the record: an error answer
  // would end its upload there at every pass, so a bad state is answered refused.
  for (const char* request :
       {"PUT /pen1/state/7/0/?state=flooding\r\r", "PUT /pen\x01/state/7/0/?state=injecting\r\r",
        "PUT /pen1/state/7/0/?state=injecting"}) {
    std::string reply = exchange(request);
    EXPECT_EQ(reply.rfind("{\"result\": \"refused\", \"reason\": \"", 0), 0u)
        << request << " -> " << reply;
  }
  EXPECT_EQ(exchange("GET /pen1/oxygen/7/0/last\r\r"), "{\"timestamp\": 0}");
  EXPECT_EQ(server_->counters().refused, 6u);
  EXPECT_EQ(server_->counters().stored, 0u);
  EXPECT_EQ(server_->counters().kept_apart, 0u);
  int kept = 0;
  storage()->list_refused({}, [&](const RefusedRecord&) { ++kept; });
  EXPECT_EQ(kept, 0);
}

// A request as a station builds it from a record line, with the line's words as they stand.
std::string record_put(const std::string& time, const std::string& oxygen = "7.9",
                       const std::string& location = "/etc/pen1") {
  return "PUT /" + location + "/oxygen/7/0/?oxy=" + oxygen + "&temp=14.5&time=" + time +
         "&depth=2&salinity=33.0&status=1\r\r";
}

constexpr int64_t kNow = 1767000000;  // the server's clock in these cases

TEST_P(StationServerTest, RecordRefusedForContentOrTimeIsKeptApartAndAnsweredRefused) {
  struct Case {
    const char* label;
    std::string request;
    const char* cause;
    bool key_read;
    std::optional<int64_t> time;
  };
  const Case cases[] = {
      {"oxygen of 33 characters", record_put("1766999000", std::string(33, '7')), kRefusedContent,
       true, 1766999000},
      {"time not a number", record_put("17669x9000"), kRefusedContent, true, std::nullopt},
      // A station cuts a request that does not fit its buffer, the ending included.
      {"cut short", "PUT //etc/pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1766999001&de",
       kRefusedContent, true, 1766999001},
      {"location with a control character", record_put("1766999002", "7.9", "pen\x01"),
       kRefusedContent, false, 1766999002},
      {"2100-01-01", record_put("4102444800"), kRefusedFuture, true, 4102444800},
      {"one second more than a day ahead", record_put(std::to_string(kNow + 86401)), kRefusedFuture,
       true, kNow + 86401},
      {"one second before 2000", record_put("946684799"), kRefusedPast, true, 946684799},
  };
  ServerOptions options;
  options.clock = [] { return kNow; };
  start(options);
  for (const Case& c : cases) {
    std::string reply = exchange(c.request);
    EXPECT_EQ(reply.rfind("{\"result\": \"refused\", \"reason\": \"", 0), 0u)
        << c.label << " -> " << reply;
  }
  // The edges that are accepted.
  EXPECT_EQ(exchange(record_put(std::to_string(kNow + 86400))), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(record_put("946684800", "7.9", "pen2")), "{\"result\": \"stored\"}");

  std::vector<RefusedRecord> kept;
  storage()->list_refused({}, [&](const RefusedRecord& r) { kept.push_back(r); });
  ASSERT_EQ(kept.size(), std::size(cases));
  for (size_t i = 0; i < kept.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(kept[i].raw, c.request) << c.label;
    EXPECT_EQ(kept[i].cause, c.cause) << c.label;
    EXPECT_FALSE(kept[i].reason.empty()) << c.label;
    EXPECT_EQ(kept[i].key.has_value(), c.key_read) << c.label;
    if (c.key_read) {
      EXPECT_EQ(*kept[i].key, (StationKey{"/etc/pen1", 7, 0})) << c.label;
    }
    EXPECT_EQ(kept[i].record_time, c.time) << c.label;
    EXPECT_EQ(kept[i].first_at, kNow) << c.label;
    EXPECT_EQ(kept[i].count, 1) << c.label;
  }
  EXPECT_EQ(server_->counters().kept_apart, std::size(cases));
  EXPECT_EQ(server_->counters().refused, 0u);
}

TEST_P(StationServerTest, RefusedRecordSentAgainIsCountedAndNeverMovesTheLastTime) {
  int64_t now = kNow;
  ServerOptions options;
  options.clock = [&now] { return now; };
  start(options);
  const std::string future = record_put("4102444800");
  // Three passes, each: the good record before it, the refused one, the good one after.
  for (int pass = 0; pass < 3; ++pass) {
    exchange(record_put(std::to_string(kNow - 120)));
    EXPECT_EQ(exchange(future).rfind("{\"result\": \"refused\"", 0), 0u);
    EXPECT_EQ(exchange("PUT //etc/pen1/state/7/0/?state=injecting\r\r").rfind("{\"result\": ", 0),
              0u);
    exchange(record_put(std::to_string(kNow - 60)));
    EXPECT_EQ(exchange("GET //etc/pen1/oxygen/7/0/last\r\r"),
              "{\"timestamp\": " + std::to_string(kNow - 60) + "}");
    now += 10;
  }
  std::vector<RefusedRecord> kept;
  storage()->list_refused({}, [&](const RefusedRecord& r) { kept.push_back(r); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].count, 3);
  EXPECT_EQ(kept[0].first_at, kNow);
  EXPECT_EQ(kept[0].last_at, kNow + 20);
  int records = 0;
  storage()->list_oxygen({}, [&](const OxygenRecord&) { ++records; });
  EXPECT_EQ(records, 2);
  // The state sent after the refused record belongs to it, not to the good one before.
  std::vector<StateRecord> states;
  storage()->list_states({}, [&](const StateRecord& r) { states.push_back(r); });
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].record_time, 4102444800);
}

TEST_P(StationServerTest, OtherRecordAtAStoredStationTimeIsKeptApartAndAResendIsADuplicate) {
  ServerOptions options;
  options.clock = [] { return kNow; };
  start(options);
  const std::string time = std::to_string(kNow - 60);
  EXPECT_EQ(exchange(record_put(time, "7.9")), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(record_put(time, "7.9")), "{\"result\": \"duplicate\"}");
  EXPECT_EQ(exchange(record_put(time, "5.1")).rfind("{\"result\": \"refused\"", 0), 0u);
  std::vector<RefusedRecord> kept;
  storage()->list_refused({}, [&](const RefusedRecord& r) { kept.push_back(r); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].cause, kRefusedClash);
  ServerCounters counters = server_->counters();
  EXPECT_EQ(counters.duplicates, 1u);
  EXPECT_EQ(counters.kept_apart, 1u);
}

// shuttle's rule, played against the port: each pass asks for the last time once and then
// sends every line of the data file stamped after it, also those appended later.
class UploadPlay {
 public:
  explicit UploadPlay(std::function<std::string(const std::string&)> exchange)
      : exchange_(std::move(exchange)) {}
  void new_pass() {
    std::string reply = exchange_("GET //etc/pen1/oxygen/7/0/last\r\r");
    last_ = std::stoll(reply.substr(reply.find(':') + 1));
    for (size_t i = 0; i < file_.size(); ++i) {
      send(i);
    }
  }
  void append(int64_t time, const std::string& oxygen) {
    file_.push_back({time, oxygen});
    send(file_.size() - 1);
  }
  struct Line {
    int64_t time;
    std::string oxygen;
  };
  const std::vector<Line>& file() const {
    return file_;
  }

 private:
  void send(size_t i) {
    if (file_[i].time > last_) {
      exchange_(record_put(std::to_string(file_[i].time), file_[i].oxygen));
    }
  }
  std::function<std::string(const std::string&)> exchange_;
  std::vector<Line> file_;
  int64_t last_ = 0;
};

TEST_P(StationServerTest, StationTwoHoursAheadForAnHourThenPutRightLosesNoRecord) {
  int64_t now = kNow;
  ServerOptions options;
  options.clock = [&now] { return now; };
  start(options);
  UploadPlay play([this](const std::string& request) { return exchange(request); });
  play.new_pass();
  // A record a minute; the clock put right at a boot after an hour (shuttle starts again
  // then), a pass broken off half an hour later. Up to two hours after the boot the station
  // repeats the times of its hour ahead: the second record of such a time is kept apart.
  for (int minute = 0; minute < 150; ++minute) {
    if (minute == 60 || minute == 90) {
      play.new_pass();
    }
    int64_t station_time = now + (minute < 60 ? 7200 : 0);
    // Every reading differs from the one two hours before it.
    play.append(station_time, std::to_string(4 + minute / 30) + "." + std::to_string(minute % 10));
    now += 60;
  }
  std::map<int64_t, std::string> stored;
  storage()->list_oxygen({},
                         [&](const OxygenRecord& r) { stored[r.time] = decimal_text(*r.oxygen); });
  std::map<int64_t, std::vector<std::string>> apart;
  storage()->list_refused({}, [&](const RefusedRecord& r) {
    EXPECT_EQ(r.cause, kRefusedClash);
    apart[*r.record_time].push_back(r.raw);
  });
  int lost = 0;
  int kept_apart = 0;
  for (const UploadPlay::Line& line : play.file()) {
    auto found = stored.find(line.time);
    if (found != stored.end() && found->second == line.oxygen) {
      continue;
    }
    const std::vector<std::string>& raws = apart[line.time];
    if (std::find(raws.begin(), raws.end(), record_put(std::to_string(line.time), line.oxygen)) !=
        raws.end()) {
      ++kept_apart;
      continue;
    }
    ++lost;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(kept_apart, 30);  // minutes 120 to 149 repeat the times of minutes 0 to 29
  EXPECT_EQ(stored.size(), 120u);
  EXPECT_GT(server_->counters().duplicates, 0u);  // the records within the lead, sent again
}

TEST_P(StationServerTest, OverlongRequestIsRefusedWithoutWaitingForItsEnd) {
  start();
  Client client(server_->port());
  ASSERT_TRUE(client.send_raw(std::string(kRequestMax + 100, 'G')));
  std::string reply = client.receive_all();
  EXPECT_EQ(reply, "{\"error\": \"request too long\"}");
  EXPECT_TRUE(client.closed());
}

TEST_P(StationServerTest, RequestNeverFinishedIsDroppedAtItsDeadline) {
  ServerOptions options;
  options.request_timeout_ms = 200;
  start(options);
  Client client(server_->port());
  ASSERT_TRUE(client.send_raw("GET /pen1/oxy"));
  EXPECT_EQ(client.receive_all(), "");
  EXPECT_TRUE(client.closed());
}

struct MisbehaviourCase {
  Misbehaviour mode;
  std::string reply;  // all the bytes the client gets for the configuration request
};

TEST_P(StationServerTest, MisbehavioursChangeOnlyTheReplyOfTheirKinds) {
  const MisbehaviourCase cases[] = {
      {Misbehaviour::kCloseWithoutAnswer, ""},
      {Misbehaviour::kStatusLine, std::string("HTTP/1.0 200 OK\r\n\r\n") + kDefaultReply},
      {Misbehaviour::kKeysReordered,
       "{\"high\": 10.0, \"low\": 5.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": "
       "\"auto\"}"},
      {Misbehaviour::kThreeNumbers,
       "{\"low\": 5.0, \"high\": 10.0, \"open\": 7.0, \"operationmode\": \"auto\"}"},
      {Misbehaviour::kTwoPieces, kDefaultReply},
      {Misbehaviour::kSlow, kDefaultReply},
  };
  start();
  for (const MisbehaviourCase& c : cases) {
    SCOPED_TRACE(misbehaviour_name(c.mode));
    server_->set_misbehaviour({c.mode, {RequestKind::kConfiguration}, 300});
    EXPECT_EQ(exchange(kLast), "{\"timestamp\": 0}");
    EXPECT_EQ(exchange(kConfiguration), c.reply);
  }
}

TEST_P(StationServerTest, TwoPiecesArriveApartAndSlowAnswerWaits) {
  start();
  server_->set_misbehaviour({Misbehaviour::kTwoPieces, {}, 500});
  Client pieces(server_->port());
  ASSERT_TRUE(pieces.send_request(kLast));
  std::string first = pieces.receive_once(10000);
  EXPECT_EQ(first, "{\"timest");
  EXPECT_EQ(first + pieces.receive_all(), "{\"timestamp\": 0}");

  server_->set_misbehaviour({Misbehaviour::kSlow, {}, 500});
  Client slow(server_->port());
  Clock::time_point sent = Clock::now();
  ASSERT_TRUE(slow.send_request(kLast));
  EXPECT_EQ(slow.receive_all(), "{\"timestamp\": 0}");
  // The server counts whole milliseconds: allow it to round the wait down a little.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(400));
}

TEST_P(StationServerTest, SilentConnectionDoesNotHoldUpOtherStations) {
  start();
  server_->set_misbehaviour({Misbehaviour::kNeverAnswer, {RequestKind::kLast}, 0});
  Client silent(server_->port());
  ASSERT_TRUE(silent.send_request(kLast));
  // Meanwhile the others are served, a record stored among them.
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kConfiguration), kDefaultReply);
  EXPECT_EQ(silent.receive_once(300), "");
  EXPECT_FALSE(silent.closed());
  // A station that dribbles its request byte by byte holds nobody up either.
  Client dribbling(server_->port());
  ASSERT_TRUE(dribbling.send_raw("GET /pen"));
  EXPECT_EQ(exchange(kConfiguration), kDefaultReply);
  ASSERT_TRUE(dribbling.send_request("1/configuration/7/0\r\r"));
  EXPECT_EQ(dribbling.receive_all(), kDefaultReply);
}

// A storage whose group commits fail while the test says so, as a full or read-only disk
// makes them fail: the writes of the group were made, and are rolled back.
class FailingCommits : public ForwardingStorage {
 public:
  FailingCommits(std::unique_ptr<Storage> inner, std::atomic<bool>* failing)
      : ForwardingStorage(std::move(inner)), failing_(failing) {}
  void commit_group() override {
    if (*failing_) {
      inner().abandon_group();
      throw StorageError("database or disk is full");
    }
    inner().commit_group();
  }

 private:
  std::atomic<bool>* failing_;
};

// Every request of a group whose commit fails is reset, reads among them, and none of its
// writes stays; once the storage works, the same requests are stored and answered.
TEST_P(StationServerTest, FailedCommitResetsEveryExchangeAndStoresNothing) {
  std::atomic<bool> failing{true};
  StorageFactory inner = db_->factory();
  ServerOptions options;
  options.port = 0;
  server_ = std::make_unique<StationServer>(
      options, [&failing, inner] { return std::make_unique<FailingCommits>(inner(), &failing); });
  std::string error;
  ASSERT_TRUE(server_->start(&error)) << error;
  // A record of 2100 is kept apart in the group that fails: not kept, so not counted so.
  const std::string far_ahead = record_put("4102444800");
  for (const std::string& request : {std::string(kRecord), std::string(kState), std::string(kLast),
                                     std::string(kConfiguration), far_ahead}) {
    SCOPED_TRACE(request);
    Client client(server_->port());
    ASSERT_TRUE(client.send_request(request));
    EXPECT_EQ(client.receive_all(), "");
    EXPECT_TRUE(client.reset());
  }
  EXPECT_EQ(server_->counters().storage_errors, 5u);
  EXPECT_EQ(server_->counters().stored, 0u);
  EXPECT_EQ(server_->counters().kept_apart, 0u);
  EXPECT_EQ(server_->storage_health(), "database or disk is full");
  size_t rows = 0;
  storage()->list_oxygen({}, [&](const OxygenRecord&) { ++rows; });
  storage()->list_states({}, [&](const StateRecord&) { ++rows; });
  EXPECT_EQ(rows, 0u);

  failing = false;
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 0}");
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kState), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1700001001}");
  EXPECT_EQ(exchange(far_ahead).rfind("{\"result\": \"refused\"", 0), 0u);
  EXPECT_EQ(server_->counters().stored, 2u);
  EXPECT_EQ(server_->counters().kept_apart, 1u);
  EXPECT_EQ(server_->storage_health(), "");
}

// The database file taken away while the server runs (here renamed, so that it can be put
// back): noticed without any request, every exchange reset, no new empty database made in
// its place; put back, the uploads go on into it.
TEST(StationServerOnSqlite, RemovedDatabaseIsNoticedAndNeverMadeAgain) {
  TestDatabase db(TestEngine::kSqlite);
  ASSERT_EQ(db.unavailable(), "");
  const std::string path = db.dir() + "/farm.db";
  const std::string aside = db.dir() + "/farm.db.aside";
  ServerOptions options;
  options.port = 0;
  StationServer server(options, db.factory());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  auto exchange = [&](const char* request, bool* reset) {
    Client client(server.port());
    EXPECT_TRUE(client.send_request(request));
    std::string reply = client.receive_all();
    *reset = client.reset();
    return reply;
  };
  bool reset = false;
  ASSERT_EQ(exchange(kRecord, &reset), "{\"result\": \"stored\"}");

  ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
  // The port looks at its files every 5 s, with or without requests.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  while (server.storage_health().empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(server.storage_health().find("farm.db was removed"), std::string::npos)
      << server.storage_health();
  const char* later =
      "PUT "
      "//etc/pen1/oxygen/7/0/?oxy=7.5&temp=14.5&time=1700001002&depth=2&salinity=33.0&status=1\r\r";
  for (const char* request : {later, kLast}) {
    EXPECT_EQ(exchange(request, &reset), "");
    EXPECT_TRUE(reset);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
  EXPECT_EQ(exchange(later, &reset), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kLast, &reset), "{\"timestamp\": 1700001002}");
  EXPECT_EQ(server.storage_health(), "");
  EXPECT_EQ(server.counters().storage_errors, 2u);
}

// --- peers that would hold the port ---------------------------------------------------------

class StationPortLimits : public testing::Test {
 protected:
  void start(ServerOptions options) {
    ASSERT_EQ(db_.unavailable(), "");
    options.port = 0;
    server_ = std::make_unique<StationServer>(options, db_.factory());
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  // A station's exchange from 127.0.0.1.
  std::string exchange(const char* request) {
    Client client(server_->port());
    EXPECT_TRUE(client.send_request(request));
    return client.receive_all();
  }

  TestDatabase db_{TestEngine::kSqlite};
  std::unique_ptr<StationServer> server_;
};

// A connection that never sends a byte goes at the first byte's time, long before the
// request's; one that has begun its request keeps the request's time.
TEST_F(StationPortLimits, SilentConnectionGoesAtItsFirstByteTime) {
  ServerOptions options;
  options.first_byte_timeout_ms = 300;
  start(options);
  Client silent(server_->port());
  Client begun(server_->port());
  ASSERT_TRUE(begun.send_raw("GET /pen1/configur"));
  EXPECT_EQ(silent.receive_all(5000), "");
  EXPECT_TRUE(silent.closed());
  EXPECT_FALSE(begun.closed());
  ASSERT_TRUE(begun.send_request("ation/7/0\r\r"));
  EXPECT_EQ(begun.receive_all(), kDefaultReply);
  EXPECT_EQ(server_->counters().timed_out, 1u);
}

// One address at its cap: its oldest unfinished connection makes room for its new one;
// the stations of other addresses are not touched.
TEST_F(StationPortLimits, FullAddressGivesWayToItsNewConnection) {
  ServerOptions options;
  options.max_connections_per_address = 4;
  start(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Client>(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected());
  }
  Client newest(server_->port(), "127.0.0.2");
  ASSERT_TRUE(newest.send_request(kConfiguration));
  EXPECT_EQ(newest.receive_all(), kDefaultReply);
  EXPECT_EQ(idle[0]->receive_all(5000), "");
  EXPECT_TRUE(idle[0]->closed());
  for (size_t i = 1; i < idle.size(); ++i) {
    EXPECT_EQ(idle[i]->receive_once(100), "");
    EXPECT_FALSE(idle[i]->closed()) << i;
  }
  EXPECT_EQ(exchange(kConfiguration), kDefaultReply);
  EXPECT_EQ(server_->counters().displaced, 1u);
}

// The whole port full of connections that sent nothing or part of a request: the oldest
// makes room for a station's.
TEST_F(StationPortLimits, FullPortDropsTheOldestUnfinishedConnection) {
  ServerOptions options;
  options.max_connections = 6;
  start(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Client>(server_->port(), "127.0.0.2"));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(idle.back()->send_raw(i % 2 == 0 ? "" : "GET /pe"));
  }
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1700001001}");
  EXPECT_EQ(idle[0]->receive_all(5000), "");
  EXPECT_TRUE(idle[0]->closed());
  EXPECT_GE(server_->counters().displaced, 1u);
}

// A database server that restarts drops the station port's connection: the request that
// meets the dead connection is reset, the next one gets a new connection.
TEST(StationServerOnPostgres, LostDatabaseConnectionIsOpenedAgain) {
  TestDatabase db(TestEngine::kPostgres);
  if (!db.unavailable().empty()) {
    GTEST_SKIP() << db.unavailable();
  }
  ServerOptions options;
  options.port = 0;
  StationServer server(options, db.factory());
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  auto exchange = [&](const char* request) {
    Client client(server.port());
    EXPECT_TRUE(client.send_request(request));
    return client.receive_all();
  };
  ASSERT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  PGconn* admin = PQconnectdb(db.name().c_str());
  PQclear(PQexec(admin,
                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                 " WHERE datname = current_database() AND pid <> pg_backend_pid()"));
  PQfinish(admin);
  Client failing(server.port());
  ASSERT_TRUE(failing.send_request(kLast));
  EXPECT_EQ(failing.receive_all(), "");
  EXPECT_TRUE(failing.reset());
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1700001001}");
  EXPECT_EQ(server.counters().storage_errors, 1u);
  EXPECT_EQ(server.storage_health(), "");
}

INSTANTIATE_TEST_SUITE_P(Engines, StationServerTest,
                         testing::Values(TestEngine::kSqlite, TestEngine::kPostgres),
                         [](const testing::TestParamInfo<TestEngine>& info) {
                           return test_engine_name(info.param);
                         });

}  // namespace
}  // namespace data_server
