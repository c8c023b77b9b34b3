// The web port over real loopback connections, against both engines: the pages and the
// chart library, the API's answers to what stations uploaded, the thresholds that the page
// sets and the station then fetches, the checks on changes (token, origin, trusted user
// header), the alarms' endpoints, and a stuck web request that must not hold up uploads.
#include "tools/data_server/web_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "tools/data_server/forwarding_storage.hpp"
#include "tools/data_server/pen_station.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/test_database.hpp"

namespace data_server {
namespace {

using namespace std::chrono_literals;

// The text of a JSON string field in a JSON text, as written ("" when absent).
std::string json_field(const std::string& json, const std::string& name, size_t from = 0);

// One request on the station port, as shuttle sends it; the reply.
std::string station_exchange(uint16_t port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string bytes = text + "\r\r" + std::string(1, '\0');
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Generous: only a hang fails here.
    pollfd readable = {fd, POLLIN, 0};
    while (poll(&readable, 1, 20000) > 0) {
      char chunk[512];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        break;
      }
      reply.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::string record_request(const std::string& location, int logger, int64_t time, double oxygen,
                           int status = 1) {
  char text[300];
  std::snprintf(text, sizeof text,
                "PUT /%s/oxygen/%d/0/?oxy=%.1f&temp=14.5&time=%lld&depth=2&salinity=33.0&status=%d",
                location.c_str(), logger, oxygen, static_cast<long long>(time), status);
  return text;
}

// A storage whose record listing stops at its first row until the test lets it go: a long
// chart query, held open.
class GatedStorage : public ForwardingStorage {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  GatedStorage(std::unique_ptr<Storage> inner, Gate* gate)
      : ForwardingStorage(std::move(inner)), gate_(gate) {}

  void list_oxygen(const ListFilter& filter,
                   const std::function<void(const OxygenRecord&)>& row) override {
    inner().list_oxygen(filter, [&](const OxygenRecord& record) {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
      gate_->changed.wait(lock, [&] { return gate_->open; });
      row(record);
    });
  }

 private:
  Gate* gate_;
};

class WebServerTest : public testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->unavailable().empty()) {
      GTEST_SKIP() << db_->unavailable();
    }
    storage_ = db_->open();
  }
  void TearDown() override {
    web_.reset();
    alarms_.reset();
    station_.reset();
  }

  void start(WebOptions web = {}, StorageFactory web_storage = {}) {
    ServerOptions options;
    options.port = 0;
    options.clock = [this] { return now_.load(); };
    station_ = std::make_unique<StationServer>(options, db_->factory());
    std::string error;
    ASSERT_TRUE(station_->start(&error)) << error;
    alarm_options_.default_thresholds = default_thresholds();
    alarms_ = std::make_unique<AlarmMonitor>(alarm_options_, db_->factory(),
                                             [this] { return now_.load(); });
    ASSERT_TRUE(alarms_->open(&error)) << error;
    web.port = 0;
    web.clock = [this] { return now_.load(); };
    web.default_thresholds = default_thresholds();
    if (web.chart_library.empty()) {
      web.chart_library = DATA_SERVER_CHART_LIBRARY;
    }
    web_ =
        std::make_unique<WebServer>(web, web_storage ? web_storage : db_->factory(), alarms_.get());
    ASSERT_TRUE(web_->start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", web_->port());
    client_->set_read_timeout(20, 0);
  }

  std::string upload(const std::string& text) {
    return station_exchange(station_->port(), text);
  }

  httplib::Result post(const std::string& path, const httplib::Params& fields,
                       httplib::Headers headers = {}) {
    return client_->Post(path.c_str(), headers, fields);
  }
  httplib::Headers own_page() {
    return {{"X-Farm-Token", web_->token()},
            {"Origin", "http://127.0.0.1:" + std::to_string(web_->port())},
            {"Sec-Fetch-Site", "same-origin"}};
  }
  std::string get(const std::string& path, int expected_status = 200) {
    httplib::Result result = client_->Get(path.c_str());
    if (!result) {
      ADD_FAILURE() << path << ": no answer";
      return "";
    }
    EXPECT_EQ(result->status, expected_status) << path << ": " << result->body;
    return result->body;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Storage> storage_;
  std::atomic<int64_t> now_{1700000000};
  AlarmOptions alarm_options_;
  std::unique_ptr<StationServer> station_;
  std::unique_ptr<AlarmMonitor> alarms_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<httplib::Client> client_;
};

const httplib::Params kGoodThresholds = {
    {"location", "/etc/pen1"}, {"logger", "7"}, {"sensor", "0"},   {"low", "5"},
    {"high", "9.5"},           {"open", "6.5"}, {"close", "7.25"}, {"mode", "auto"}};

TEST_P(WebServerTest, PagesCarryTheirTokenAndTheChartLibraryIsServedByTheServer) {
  start();
  httplib::Result overview = client_->Get("/");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  EXPECT_NE(overview->body.find("<meta name=\"farm-token\" content=\"" + web_->token() + "\">"),
            std::string::npos);
  EXPECT_EQ(overview->body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(overview->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(overview->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_NE(get("/sensor?location=x&logger=1&sensor=0").find("/lib/uPlot.iife.min.js"),
            std::string::npos);
  ASSERT_TRUE(web_->has_chart_library()) << "npm ci did not install uPlot into the build tree";
  EXPECT_NE(get("/lib/uPlot.iife.min.js").find("uPlot"), std::string::npos);
  EXPECT_FALSE(get("/lib/uPlot.min.css").empty());
  EXPECT_NE(get("/static/farm.js").find("X-Farm-Token"), std::string::npos);
  get("/static/nothing.js", 404);
}

TEST_P(WebServerTest, UploadedRecordsComeBackAsStationsRecordsStatesAndCsv) {
  start();
  int64_t t0 = now_ - 300;
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, t0, 7.9)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen1/state/7/0/?state=not_injecting"), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, t0 + 60, 6.2)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen1/state/7/0/?state=injecting"), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("<b>pen</b>", 3, t0, -1.0, 0)), "{\"result\": \"stored\"}");
  now_ += 45;

  std::string stations = get("/api/stations");
  EXPECT_NE(stations.find("{\"location\":\"/etc/pen1\",\"logger\":7,\"sensor\":0,"
                          "\"key\":\"%2Fetc%2Fpen1/7/0\",\"latest\":{"
                          "\"time\":" +
                          std::to_string(t0 + 60) + ",\"oxygen\":6.2,"),
            std::string::npos)
      << stations;
  // Since the reading was taken (240 s before its arrival), not since it arrived.
  EXPECT_NE(stations.find("\"seconds_since\":285"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"state\":{\"state\":\"injecting\""), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"thresholds\":{\"low\":5,\"high\":10,\"open\":7,\"close\":8"),
            std::string::npos)
      << stations;
  EXPECT_NE(stations.find("\"location\":\"\\u003cb\\u003epen\\u003c/b\\u003e\""), std::string::npos)
      << stations;
  EXPECT_EQ(stations.find("<b>"), std::string::npos);
  EXPECT_NE(stations.find("\"saturation\":null"), std::string::npos);  // the failed reading

  std::string key = "location=%2Fetc%2Fpen1&logger=7&sensor=0";
  std::string records = get("/api/records?" + key + "&from=" + std::to_string(t0 + 1) +
                            "&to=" + std::to_string(now_));
  EXPECT_NE(records.find("\"time\":[" + std::to_string(t0 + 60) + "],\"oxygen\":[6.2]"),
            std::string::npos)
      << records;
  std::string all = get("/api/records?" + key);  // the last day by default
  EXPECT_NE(all.find("\"oxygen\":[7.9,6.2]"), std::string::npos) << all;
  std::string states =
      get("/api/states?" + key + "&from=" + std::to_string(t0 + 1) + "&to=" + std::to_string(now_));
  // The state in force at the start of the range comes first, then those in it.
  EXPECT_NE(states.find("\"state\":\"not_injecting\""), std::string::npos) << states;
  EXPECT_LT(states.find("not_injecting"), states.find("\"state\":\"injecting\"")) << states;

  httplib::Result csv = client_->Get(("/api/records.csv?" + key).c_str());
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(csv->body,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0," +
                std::to_string(t0) + ",7.9,14.5,2.0,33.0,1," + std::to_string(now_ - 45) +
                "\n/etc/pen1,7,0," + std::to_string(t0 + 60) + ",6.2,14.5,2.0,33.0,1," +
                std::to_string(now_ - 45) + "\n");

  const char* bad[] = {"/api/records?location=x&logger=1",
                       "/api/records?location=x&logger=one&sensor=0",
                       "/api/records?location=x&logger=1&sensor=0&from=20&to=10",
                       "/api/records?location=x&logger=1&sensor=0&from=0&to=99999999",
                       "/api/records?location=x&logger=1&sensor=0&from=1e3",
                       "/api/states?logger=1&sensor=0"};
  for (const char* path : bad) {
    EXPECT_NE(get(path, 400).find("\"error\""), std::string::npos) << path;
  }
}

TEST_P(WebServerTest, ChangesAreRefusedUnlessTheyComeFromTheServersOwnPage) {
  start();
  std::string own = "http://127.0.0.1:" + std::to_string(web_->port());
  struct Case {
    const char* label;
    httplib::Headers headers;
  };
  const Case refused[] = {
      {"no token", {{"Origin", own}}},
      {"wrong token", {{"X-Farm-Token", "0123456789abcdef0123456789abcdef"}, {"Origin", own}}},
      {"another site's origin",
       {{"X-Farm-Token", web_->token()}, {"Origin", "http://evil.example"}}},
      {"cross-site fetch", {{"X-Farm-Token", web_->token()}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const char* path : {"/api/thresholds", "/api/alarms/pause", "/api/alarms/acknowledge"}) {
    for (const Case& c : refused) {
      httplib::Params fields = kGoodThresholds;
      fields.emplace("minutes", "30");
      fields.emplace("kind", "low_oxygen");
      httplib::Result result = post(path, fields, c.headers);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 403) << path << ", " << c.label;
    }
  }
  EXPECT_FALSE(storage_->thresholds({"/etc/pen1", 7, 0}));
  EXPECT_TRUE(alarms_->current().empty());
  httplib::Result accepted = post("/api/thresholds", kGoodThresholds, own_page());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200) << accepted->body;
}

TEST_P(WebServerTest, ThresholdsSetOnThePageAreCheckedKeptAndFetchedByTheStation) {
  start();
  struct Case {
    const char* field;
    std::string value;
  };
  const Case bad[] = {{"open", "nan"},
                      {"open", "inf"},
                      {"close", "7.5x"},
                      {"low", "-1"},
                      {"high", "1e9"},
                      {"open", "7.25"},
                      {"open", "8"},
                      {"low", "9.6"},
                      {"mode", "a\"b"},
                      {"logger", "7.5"},
                      {"location", std::string(300, 'x')}};
  for (const Case& c : bad) {
    httplib::Params fields = kGoodThresholds;
    fields.erase(c.field);
    fields.emplace(c.field, c.value);
    httplib::Result result = post("/api/thresholds", fields, own_page());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << c.field << "=" << c.value;
    EXPECT_NE(result->body.find("\"error\":"), std::string::npos) << result->body;
  }
  httplib::Params missing = kGoodThresholds;
  missing.erase("close");
  EXPECT_EQ(post("/api/thresholds", missing, own_page())->status, 400);
  EXPECT_FALSE(storage_->thresholds({"/etc/pen1", 7, 0}));

  httplib::Headers headers = own_page();
  headers.emplace("X-Forwarded-User", "mallory");  // no header is trusted unless told
  httplib::Result saved = post("/api/thresholds", kGoodThresholds, headers);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(upload("GET //etc/pen1/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 9.5, \"open\": 6.5, \"close\": 7.25, \"operationmode\": "
            "\"auto\"}");
  std::string changes = get("/api/thresholds?location=%2Fetc%2Fpen1&logger=7&sensor=0");
  EXPECT_NE(changes.find("\"set\":true"), std::string::npos) << changes;
  EXPECT_NE(changes.find("\"at\":1700000000"), std::string::npos) << changes;
  EXPECT_NE(changes.find("\"address\":\"127.0.0.1\",\"user\":\"\""), std::string::npos) << changes;
}

TEST_P(WebServerTest, TrustedProxyHeaderNamesTheUserAndTheClient) {
  WebOptions web;
  web.user_header = "X-Forwarded-User";
  start(web);
  httplib::Headers headers = own_page();
  headers.emplace("X-Forwarded-User", "núria\r");
  headers.emplace("X-Forwarded-For", "198.51.100.4, 203.0.113.9");
  ASSERT_EQ(post("/api/thresholds", kGoodThresholds, headers)->status, 200);
  std::vector<ThresholdChange> changes;
  storage_->list_threshold_changes({}, [&](const ThresholdChange& c) { changes.push_back(c); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].origin.user, "núria");
  EXPECT_EQ(changes[0].origin.address, "203.0.113.9 via 127.0.0.1");
}

TEST_P(WebServerTest, AlarmsAreListedAcknowledgedAndPausedThroughTheApi) {
  alarm_options_.hold_off[kAlarmLowOxygen] = 0;
  start();
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_, 3.1)), "{\"result\": \"stored\"}");
  alarms_->evaluate(now_);
  std::string listed = get("/api/alarms");
  EXPECT_NE(listed.find("\"kind\":\"low_oxygen\",\"title\":\"Oxygen below the low level\","
                        "\"state\":\"raised\""),
            std::string::npos)
      << listed;
  EXPECT_NE(get("/api/stations").find("\"alarms\":[{\"location\":\"/etc/pen1\""),
            std::string::npos);

  httplib::Params alarm = {
      {"location", "/etc/pen1"}, {"logger", "7"}, {"sensor", "0"}, {"kind", "low_oxygen"}};
  httplib::Result done = post("/api/alarms/acknowledge", alarm, own_page());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_EQ(post("/api/alarms/acknowledge", alarm, own_page())->status, 409);
  alarm.erase("kind");
  alarm.emplace("kind", "fire");
  EXPECT_EQ(post("/api/alarms/acknowledge", alarm, own_page())->status, 400);
  alarm.erase("kind");
  alarm.emplace("minutes", "100000");
  EXPECT_EQ(post("/api/alarms/pause", alarm, own_page())->status, 409);
  alarm.erase("minutes");
  alarm.emplace("minutes", "90");
  EXPECT_EQ(post("/api/alarms/pause", alarm, own_page())->status, 200);

  std::string history = get("/api/alarms/history?location=%2Fetc%2Fpen1&logger=7&sensor=0");
  EXPECT_NE(history.find("\"event\":\"acknowledged\",\"at\":1700000000,\"address\":\"127.0.0.1\""),
            std::string::npos)
      << history;
  EXPECT_NE(history.find("\"event\":\"paused\""), std::string::npos) << history;
  EXPECT_NE(get("/api/alarms").find("\"state\":\"acknowledged\""), std::string::npos);
}

// The number after "name": in a JSON text from from on; nullopt when absent or null.
std::optional<int64_t> json_integer(const std::string& json, const std::string& name,
                                    size_t from = 0) {
  size_t at = json.find("\"" + name + "\":", from);
  if (at == std::string::npos || json.compare(at + name.size() + 3, 4, "null") == 0) {
    return std::nullopt;
  }
  return std::stoll(json.substr(at + name.size() + 3));
}

TEST_P(WebServerTest, ForecastOfTheLastEvaluationIsInTheOverviewAndTheSensorsOwnAnswer) {
  start();
  const StationKey falling{"/etc/pen1", 7, 0};
  storage_->set_thresholds(falling, {5.0, 10.0, 6.5, 7.5, "auto"}, 0);
  PenStation pen;
  pen.key = falling;
  pen.rates.consumption = 0.03;
  std::vector<OxygenRecord> records;
  std::vector<StateRecord> states;
  for (int64_t t = now_ - 3600; t < now_; t += pen.interval) {
    pen.report_interval(t, &records, &states);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    storage_->add_oxygen(records[i]);
    storage_->add_state(states[i]);
  }
  ASSERT_EQ(upload(record_request("/etc/pen2", 7, now_, 7.0)), "{\"result\": \"stored\"}");
  now_ = records.back().time;
  alarms_->evaluate(now_);

  std::string stations = get("/api/stations");
  size_t pen1 = stations.find("\"location\":\"/etc/pen1\"");
  size_t pen2 = stations.find("\"location\":\"/etc/pen2\"");
  ASSERT_NE(pen1, std::string::npos);
  ASSERT_NE(pen2, std::string::npos);
  size_t forecast = stations.find("\"forecast\":{\"rate_per_hour\":-1.", pen1);
  EXPECT_LT(forecast, pen2) << stations;
  EXPECT_NE(json_field(stations, "text", forecast).find("mg/l per hour, reaches 5.0 in about"),
            std::string::npos)
      << stations;
  std::optional<int64_t> in = json_integer(stations, "reaches_low_in", forecast);
  ASSERT_TRUE(in) << stations;
  EXPECT_NE(stations.find("\"forecast\":null", pen2), std::string::npos) << stations;

  // Five minutes on, without another evaluation: the same fit, five minutes nearer.
  now_ += 300;
  std::string own = get("/api/thresholds?location=%2Fetc%2Fpen1&logger=7&sensor=0");
  EXPECT_EQ(json_integer(own, "reaches_low_in", own.find("\"forecast\":{")), *in - 300) << own;
  EXPECT_EQ(json_field(own, "unit"), "mg/l") << own;
  EXPECT_NE(
      get("/api/thresholds?location=%2Fetc%2Fpen2&logger=7&sensor=0").find("\"forecast\":null"),
      std::string::npos);
}

TEST_P(WebServerTest, StuckWebRequestsDoNotHoldUpTheStationPort) {
  GatedStorage::Gate gate;
  StorageFactory inner = db_->factory();
  WebOptions web;
  web.threads = 2;
  start(web, [inner, &gate]() -> std::unique_ptr<Storage> {
    return std::make_unique<GatedStorage>(inner(), &gate);
  });
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_ - 100, 7.9)), "{\"result\": \"stored\"}");

  // A long chart query, held in the middle of its rows...
  std::future<std::string> chart = std::async(std::launch::async, [this] {
    httplib::Client slow("127.0.0.1", web_->port());
    slow.set_read_timeout(60, 0);
    httplib::Result result = slow.Get("/api/records?location=%2Fetc%2Fpen1&logger=7&sensor=0");
    return result ? result->body : std::string("no answer");
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, 30s, [&] { return gate.entered; }));
  }
  // ...and browsers that opened connections and never finished their request, more than
  // the web port has threads.
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(web_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send(fd, "GET /api/stations HTTP/1.1\r\nHost: x\r\n", 37, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }

  // Meanwhile every station's upload is answered and stored.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(upload(record_request("/etc/pen" + std::to_string(i % 4), 7, now_ + i, 7.0)),
              "{\"result\": \"stored\"}");
  }
  EXPECT_EQ(upload("GET //etc/pen1/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 10.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": "
            "\"auto\"}");
  int stored = 0;
  storage_->list_oxygen({}, [&](const OxygenRecord&) { ++stored; });
  EXPECT_EQ(stored, 21);

  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.changed.notify_all();
  EXPECT_NE(chart.get().find("\"oxygen\":[7.9"), std::string::npos);
  for (int fd : stalled) {
    close(fd);
  }
}

TEST_P(WebServerTest, OnlyAddressesLocalhostAndTheNamedHostsAreAnswered) {
  WebOptions web;
  web.host_names = {"farm.example"};
  start(web);
  struct Case {
    const char* host;
    int status;
  };
  const Case cases[] = {{"127.0.0.1:8080", 200},
                        {"localhost:8080", 200},
                        {"[::1]:8080", 200},
                        {"192.0.2.5", 200},
                        {"farm.example", 200},
                        {"evil.example", 421},
                        {"farm.example.evil.example:8080", 421},
                        {"", 421}};
  for (const Case& c : cases) {
    httplib::Result result = client_->Get("/api/alarms", {{"Host", c.host}});
    ASSERT_TRUE(result) << c.host;
    EXPECT_EQ(result->status, c.status) << c.host;
  }
  httplib::Headers rebound = own_page();
  rebound.erase("Origin");
  rebound.emplace("Origin", "http://evil.example:8080");
  rebound.emplace("Host", "evil.example:8080");
  EXPECT_EQ(post("/api/thresholds", kGoodThresholds, rebound)->status, 421);
  EXPECT_FALSE(storage_->thresholds({"/etc/pen1", 7, 0}));
}

// The page says when the database went away under the running server, and the web port
// lets go of the file, so that a file put back is read again.
TEST_P(WebServerTest, RemovedDatabaseIsSaidOnThePage) {
  if (GetParam() != TestEngine::kSqlite) {
    GTEST_SKIP() << "a database file is SQLite's";
  }
  start();
  ASSERT_EQ(upload(record_request("pen1", 1, now_ - 5, 7.3)), "{\"result\": \"stored\"}");
  std::string stations = get("/api/stations");
  EXPECT_NE(stations.find("\"storage\":{\"ok\":true,\"text\":\"\"}"), std::string::npos)
      << stations;
  const std::string file = db_->dir() + "/farm.db";
  ASSERT_TRUE(std::filesystem::exists(file)) << db_->name();
  std::filesystem::rename(file, file + ".away");
  stations = get("/api/stations");
  EXPECT_NE(stations.find("\"storage\":{\"ok\":false,\"text\":\"The database cannot store "
                          "records: database file "),
            std::string::npos)
      << stations;
  // While it is away the page cannot be served from it, and says why.
  std::string failed = get("/api/stations", 503);
  EXPECT_NE(failed.find("the database failed ("), std::string::npos) << failed;
  std::filesystem::rename(file + ".away", file);
  stations = get("/api/stations");
  EXPECT_NE(stations.find("\"storage\":{\"ok\":true"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"location\":\"pen1\""), std::string::npos) << stations;
}

TEST_P(WebServerTest, StationClocksOffAndRefusedRecordsAreShownAndTheServerClockDoubted) {
  start();
  // pen1 two hours ahead, pen2 three hours behind after a backlog, pen3 right: each sends a
  // record now; pen2's backlog came an hour late before it.
  ASSERT_EQ(upload(record_request("pen2", 1, now_ - 14400, 7.0)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen1", 1, now_ + 7200, 7.1)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen2", 1, now_ - 10800, 7.2)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen3", 1, now_ - 5, 7.3)), "{\"result\": \"stored\"}");
  std::string stations = get("/api/stations");
  EXPECT_NE(stations.find("\"clock\":{\"offset\":-7200,\"text\":\"station clock off by 2 h 0 min "
                          "ahead\"}"),
            std::string::npos)
      << stations;
  EXPECT_NE(stations.find("\"clock\":{\"offset\":10800,\"text\":\"station clock off by 3 h 0 min "
                          "behind\"}"),
            std::string::npos)
      << stations;
  EXPECT_NE(stations.find("\"clock\":{\"offset\":5,\"text\":\"\"}"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"server_clock\":{\"suspect\":false"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"refused\":0"), std::string::npos) << stations;

  // Two of the three stations stamped more than a day ahead of the server: its clock is doubted.
  std::string reply = upload(record_request("pen1", 1, now_ + 90000, 7.4));
  EXPECT_EQ(reply.rfind("{\"result\": \"refused\"", 0), 0u) << reply;
  upload(record_request("pen3", 1, now_ + 90000, 7.5));
  upload(record_request("pen3", 1, now_ + 90000, 7.5));
  stations = get("/api/stations");
  EXPECT_NE(stations.find("\"server_clock\":{\"suspect\":true,\"stations_heard\":3,"
                          "\"stations_refused\":2,\"text\":\"Records of 2 of 3 stations heard in "
                          "the last hour were refused for their time: the server's clock may be "
                          "wrong.\"}"),
            std::string::npos)
      << stations;
  EXPECT_NE(stations.find("\"refused\":2"), std::string::npos) << stations;
  std::string refused = get("/api/refused?location=pen3&logger=1&sensor=0");
  EXPECT_NE(
      refused.find(
          "\"location\":\"pen3\",\"logger\":1,\"sensor\":0,\"key\":\"pen3/1/0\",\"record_time\":" +
          std::to_string(now_ + 90000) + ",\"first_at\":" + std::to_string(now_) +
          ",\"last_at\":" + std::to_string(now_) + ",\"count\":2,\"cause\":\"future\""),
      std::string::npos)
      << refused;
  EXPECT_EQ(refused.find("pen1"), std::string::npos) << refused;
  EXPECT_NE(get("/api/refused").find("pen1"), std::string::npos);
}

std::string json_field(const std::string& json, const std::string& name, size_t from) {
  size_t at = json.find("\"" + name + "\":\"", from);
  if (at == std::string::npos) {
    return "";
  }
  at += name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

TEST_P(WebServerTest, SensorWhoseLocationIsNotUtf8IsManagedThroughItsKey) {
  alarm_options_.hold_off[kAlarmLowOxygen] = 0;
  start();
  const std::string location("/etc/pen\xF8", 9);
  ASSERT_EQ(upload(record_request(location, 7, now_ - 60, 3.1)), "{\"result\": \"stored\"}");
  alarms_->evaluate(now_);

  std::string stations = get("/api/stations");
  // Shown with U+FFFD; named by a key that keeps the byte.
  EXPECT_NE(stations.find("\"location\":\"/etc/pen\\ufffd\""), std::string::npos) << stations;
  std::string key = json_field(stations, "key");
  ASSERT_EQ(key, "%2Fetc%2Fpen%F8/7/0") << stations;
  std::string query = "key=" + httplib::detail::encode_query_param(key);

  EXPECT_NE(get("/api/records?" + query).find("\"oxygen\":[3.1]"), std::string::npos);
  httplib::Params thresholds = kGoodThresholds;
  thresholds.erase("location");
  thresholds.erase("logger");
  thresholds.erase("sensor");
  thresholds.emplace("key", key);
  httplib::Result saved = post("/api/thresholds", thresholds, own_page());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // The station with that location gets them; nothing landed under the shown name.
  EXPECT_EQ(upload("GET /" + location + "/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 9.5, \"open\": 6.5, \"close\": 7.25, \"operationmode\": "
            "\"auto\"}");
  EXPECT_FALSE(storage_->thresholds({"/etc/pen\xEF\xBF\xBD", 7, 0}));
  EXPECT_NE(get("/api/thresholds?" + query).find("\"set\":true"), std::string::npos);

  std::string alarms = get("/api/alarms");
  EXPECT_EQ(json_field(alarms, "key"), key) << alarms;
  httplib::Result acknowledged =
      post("/api/alarms/acknowledge", {{"key", key}, {"kind", "low_oxygen"}}, own_page());
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->status, 200) << acknowledged->body;
  EXPECT_NE(get("/api/alarms/history?" + query).find("\"event\":\"acknowledged\""),
            std::string::npos);
  EXPECT_EQ(get("/api/records?key=pen%25ZZ%2F7%2F0", 400).find("\"error\""), 1u);
}

// A connection to the web port from 127.0.0.2, a loopback address of its own, as a client
// elsewhere on the farm's network; -1 when it cannot be made.
int connect_from_other_address(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000002);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Clients that send their request a byte at a time, every byte well within any read
// time-out, for as long as the test runs.
class SlowClients {
 public:
  SlowClients(uint16_t port, int count, std::chrono::milliseconds pace) {
    for (int i = 0; i < count; ++i) {
      int fd = connect_from_other_address(port);
      if (fd >= 0) {
        fds_.push_back(fd);
      }
    }
    trickle_ = std::thread([this, pace] {
      const std::string request =
          "GET /api/stations HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(200, 'X') + "\r\n\r\n";
      for (size_t at = 0;; at = (at + 1) % request.size()) {
        for (int fd : fds_) {
          send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_.wait_for(lock, pace, [this] { return stopping_; })) {
          return;
        }
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_all();
    trickle_.join();
    for (int fd : fds_) {
      close(fd);
    }
  }
  size_t connected() const {
    return fds_.size();
  }
  const std::vector<int>& fds() const {
    return fds_;
  }

 private:
  std::vector<int> fds_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread trickle_;
};

// Waits for what the front has seen (hang guard only).
bool front_saw(WebServer& web, const std::function<bool(const WebFront::Counts&)>& fact) {
  for (int i = 0; i < 3000; ++i) {
    if (fact(web.front_counts())) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_P(WebServerTest, SlowClientsOfOneAddressLeaveThePageAndTheApiAnswering) {
  struct Case {
    const char* label;
    int per_address;
  };
  const Case cases[] = {{"the default cap per address", 32},
                        {"no cap, as behind a reverse proxy", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    WebOptions web;
    web.per_address = c.per_address;
    start(web);
    now_ += 60;
    ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_, 7.9)), "{\"result\": \"stored\"}");
    // Far more slow clients than the port has workers, each sending a byte a second.
    SlowClients slow(web_->port(), 200, 1000ms);
    ASSERT_EQ(slow.connected(), 200u) << "no connections from 127.0.0.2";
    ASSERT_TRUE(front_saw(*web_, [](const WebFront::Counts& n) { return n.accepted >= 200; }));
    if (c.per_address > 0) {
      // The newest 32 are kept; each one beyond took the place of the oldest.
      ASSERT_TRUE(front_saw(
          *web_, [](const WebFront::Counts& n) { return n.displaced + n.refused == 168; }));
    }
    for (int round = 0; round < 3; ++round) {
      EXPECT_NE(get("/").find("farm-token"), std::string::npos);
      EXPECT_NE(get("/api/stations").find("\"location\":\"/etc/pen1\""), std::string::npos);
    }
    httplib::Result saved = post("/api/thresholds", kGoodThresholds, own_page());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(web_->front_counts().timed_out, 0u);
  }
}

TEST_P(WebServerTest, RequestNotWholeByItsDeadlineIsClosedHoweverSteadilyItTrickles) {
  WebOptions web;
  web.request_deadline_ms = 1000;
  start(web);
  SlowClients slow(web_->port(), 1, 100ms);
  ASSERT_EQ(slow.connected(), 1u) << "no connection from 127.0.0.2";
  std::string answer;
  pollfd readable = {slow.fds()[0], POLLIN, 0};
  // Generous: only a connection that is never closed fails here.
  while (poll(&readable, 1, 30000) > 0) {
    char chunk[512];
    ssize_t n = recv(slow.fds()[0], chunk, sizeof chunk, 0);
    if (n <= 0) {
      break;
    }
    answer.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_EQ(web_->front_counts().timed_out, 1u);
  EXPECT_NE(get("/api/alarms").find("\"alarms\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, WebServerTest,
                         testing::Values(TestEngine::kSqlite, TestEngine::kPostgres),
                         [](const testing::TestParamInfo<TestEngine>& info) {
                           return test_engine_name(info.param);
                         });

}  // namespace
}  // namespace data_server
