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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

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
    "PUT //etc/pen1/oxygen/7/0/?oxy=7.9&temp=14.5&time=1001&depth=2&salinity=33.0&status=1\r\r";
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
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1001}");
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
  EXPECT_EQ(states[0].record_time, 1001);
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

TEST_P(StationServerTest, MalformedRequestGetsAnErrorAndNothingIsStored) {
  start();
  std::string reply =
      exchange("PUT /pen1/oxygen/7/0/?oxy=1&temp=1&time=x&depth=1&salinity=1&status=1\r\r");
  EXPECT_EQ(reply.rfind("{\"error\": ", 0), 0u) << reply;
  EXPECT_EQ(exchange("GET /pen1/oxygen/7/0/last\r\r"), "{\"timestamp\": 0}");
  EXPECT_EQ(server_->counters().refused, 1u);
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
class FailingCommits : public Storage {
 public:
  FailingCommits(std::unique_ptr<Storage> inner, std::atomic<bool>* failing)
      : inner_(std::move(inner)), failing_(failing) {}
  void commit_group() override {
    if (*failing_) {
      inner_->abandon_group();
      throw StorageError("database or disk is full");
    }
    inner_->commit_group();
  }
  void begin_group() override {
    inner_->begin_group();
  }
  void abandon_group() noexcept override {
    inner_->abandon_group();
  }
  std::string storage_health() override {
    return inner_->storage_health();
  }
  int64_t last_oxygen_time(const StationKey& key) override {
    return inner_->last_oxygen_time(key);
  }
  bool add_oxygen(const OxygenRecord& record) override {
    return inner_->add_oxygen(record);
  }
  bool add_state(const StateRecord& record) override {
    return inner_->add_state(record);
  }
  std::optional<Thresholds> thresholds(const StationKey& key) override {
    return inner_->thresholds(key);
  }
  using Storage::set_thresholds;
  void set_thresholds(const StationKey& key, const Thresholds& t, int64_t now,
                      const ChangeOrigin& origin) override {
    inner_->set_thresholds(key, t, now, origin);
  }
  void list_threshold_changes(const ListFilter& filter,
                              const std::function<void(const ThresholdChange&)>& row) override {
    inner_->list_threshold_changes(filter, row);
  }
  std::vector<StationKey> sensors() override {
    return inner_->sensors();
  }
  std::vector<OxygenRecord> recent_oxygen(const StationKey& key, int count) override {
    return inner_->recent_oxygen(key, count);
  }
  std::optional<StateRecord> latest_state(const StationKey& key) override {
    return inner_->latest_state(key);
  }
  std::optional<StateRecord> state_before(const StationKey& key, int64_t time) override {
    return inner_->state_before(key, time);
  }
  std::optional<int64_t> interval(const StationKey& key) override {
    return inner_->interval(key);
  }
  void set_interval(const StationKey& key, std::optional<int64_t> seconds) override {
    inner_->set_interval(key, seconds);
  }
  std::vector<AlarmState> alarms() override {
    return inner_->alarms();
  }
  void save_alarm(const AlarmState& alarm, const std::vector<AlarmEvent>& events) override {
    inner_->save_alarm(alarm, events);
  }
  void list_alarm_events(const ListFilter& filter,
                         const std::function<void(const AlarmEvent&)>& row) override {
    inner_->list_alarm_events(filter, row);
  }
  void list_oxygen(const ListFilter& filter,
                   const std::function<void(const OxygenRecord&)>& row) override {
    inner_->list_oxygen(filter, row);
  }
  void list_states(const ListFilter& filter,
                   const std::function<void(const StateRecord&)>& row) override {
    inner_->list_states(filter, row);
  }
  void list_thresholds(const ListFilter& filter,
                       const std::function<void(const SensorThresholds&)>& row) override {
    inner_->list_thresholds(filter, row);
  }

 private:
  std::unique_ptr<Storage> inner_;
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
  for (const char* request : {kRecord, kState, kLast, kConfiguration}) {
    SCOPED_TRACE(request);
    Client client(server_->port());
    ASSERT_TRUE(client.send_request(request));
    EXPECT_EQ(client.receive_all(), "");
    EXPECT_TRUE(client.reset());
  }
  EXPECT_EQ(server_->counters().storage_errors, 4u);
  EXPECT_EQ(server_->counters().stored, 0u);
  EXPECT_EQ(server_->storage_health(), "database or disk is full");
  size_t rows = 0;
  storage()->list_oxygen({}, [&](const OxygenRecord&) { ++rows; });
  storage()->list_states({}, [&](const StateRecord&) { ++rows; });
  EXPECT_EQ(rows, 0u);

  failing = false;
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 0}");
  EXPECT_EQ(exchange(kRecord), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kState), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1001}");
  EXPECT_EQ(server_->counters().stored, 2u);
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
      "PUT //etc/pen1/oxygen/7/0/?oxy=7.5&temp=14.5&time=1002&depth=2&salinity=33.0&status=1\r\r";
  for (const char* request : {later, kLast}) {
    EXPECT_EQ(exchange(request, &reset), "");
    EXPECT_TRUE(reset);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
  EXPECT_EQ(exchange(later, &reset), "{\"result\": \"stored\"}");
  EXPECT_EQ(exchange(kLast, &reset), "{\"timestamp\": 1002}");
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
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1001}");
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
  EXPECT_EQ(exchange(kLast), "{\"timestamp\": 1001}");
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
