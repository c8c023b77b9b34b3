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
#include <sstream>
#include <thread>

#include "tools/data_server/forwarding_storage.hpp"
#include "tools/data_server/pen_station.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/test_database.hpp"
#include "tools/data_server/web_inputs.hpp"

namespace data_server {
namespace {

using namespace std::chrono_literals;

// The text of a JSON string field in a JSON text, as written ("" when absent).
std::string json_field(const std::string& json, const std::string& name, size_t from = 0);

// One request on the station port, as shuttle sends it; the reply.
std::string station_exchange(uint16_t port, const std::string& text) {
  // An empty reply stands for every failure here: no connection, a send that failed or a wait that
  // ran out. Callers compare the reply with the exact expected text, so such a failure shows as a
  // mismatch.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The request ends with two carriage returns and a NUL byte. The NUL is built as a
    // one-character string because a "\0" inside a literal would end the C string there and never
    // be appended.
    std::string bytes = text + "\r\r" + std::string(1, '\0');
    // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE,
    // which would end the whole test program.
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Generous: only a hang fails here.
    pollfd readable = {fd, POLLIN, 0};
    // The reply may come in pieces, so reading goes on until the server closes the connection
    // (recv gives 0) or an error comes. The 20 s bound applies to each wait, not to the exchange
    // as a whole.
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

// Builds an upload for sensor 0. A location that begins with a slash gives two in a row:
// "/etc/pen1" and logger 7 become "PUT //etc/pen1/oxygen/7/0/?oxy=...". Oxygen is sent with one
// decimal, so a test that needs 7.25, or another sensor number, writes to the storage directly.
std::string record_request(const std::string& location, int logger, int64_t time, double oxygen,
                           int status = 1) {
  // snprintf never writes past these 300 bytes but cuts what does not fit. A much longer location
  // would lose the end of the query, status first.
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
  // What the test and a held listing share. The listing sets entered, the test sets open, both
  // under the mutex, and changed is signalled after each. Every storage made for one server can
  // point at the same gate.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
  };
  // The gate stays the test's: only its address is kept, so it has to outlive any listing that may
  // still wait on it.
  GatedStorage(std::unique_ptr<Storage> inner, Gate* gate)
      : ForwardingStorage(std::move(inner)), gate_(gate) {}

  // Wraps the caller's row function, so the inner storage is in the middle of its own listing
  // while it waits. Without a matching record the wrapper is never called and entered stays false,
  // which is why a record must be stored before a test waits for it.
  void list_oxygen(const ListFilter& filter,
                   const std::function<void(const OxygenRecord&)>& row) override {
    inner().list_oxygen(filter, [&](const OxygenRecord& record) {
      std::unique_lock<std::mutex> lock(gate_->mutex);
      gate_->entered = true;
      gate_->changed.notify_all();
      // The wait gives up the mutex while it sleeps, so the test can take it to set open. Since
      // open is never set back, the rows after the first pass straight through.
      gate_->changed.wait(lock, [&] { return gate_->open; });
      row(record);
    });
  }

 private:
  Gate* gate_;
};

// Puts a station server, an alarm monitor and a web server on one database, once per engine. All
// three read the time from now_, so a test moves time by changing that number and never has to
// sleep through an interval or a hold-off.
class WebServerTest : public testing::TestWithParam<TestEngine> {
 protected:
  // Skipping in SetUp keeps the test body from running, so an engine that this machine lacks shows
  // as skipped, not failed. storage_ is a connection apart from the servers', with which tests
  // look at what was really stored or put records in directly.
  void SetUp() override {
    db_ = std::make_unique<TestDatabase>(GetParam());
    if (!db_->unavailable().empty()) {
      GTEST_SKIP() << db_->unavailable();
    }
    storage_ = db_->open();
  }
  // The web server holds a plain pointer to the alarm monitor and may call the station server's
  // counters, so it goes first. Resetting an empty pointer does nothing, so this also works after
  // a skipped SetUp and when a test calls it between two rounds.
  void TearDown() override {
    web_.reset();
    alarms_.reset();
    station_.reset();
  }

  // Called by each test, not by SetUp, so that a test can change alarm_options_ first. The port,
  // clock and default thresholds in web are overwritten here; its other fields reach the server as
  // the test set them.
  void start(WebOptions web = {}, StorageFactory web_storage = {}) {
    ServerOptions options;
    // Port 0 asks for a free port, so runs side by side do not collide. The real number is read
    // back through port().
    options.port = 0;
    options.clock = [this] { return now_.load(); };
    station_ = std::make_unique<StationServer>(options, db_->factory());
    std::string error;
    ASSERT_TRUE(station_->start(&error)) << error;
    // The monitor and the web server get the same defaults, so the levels shown for a sensor
    // without thresholds of its own are those its alarms are judged by.
    alarm_options_.default_thresholds = default_thresholds();
    alarms_ = std::make_unique<AlarmMonitor>(alarm_options_, db_->factory(),
                                             [this] { return now_.load(); });
    ASSERT_TRUE(alarms_->open(&error)) << error;
    web.port = 0;
    web.clock = [this] { return now_.load(); };
    web.default_thresholds = default_thresholds();
    // DATA_SERVER_CHART_LIBRARY must be defined when this is compiled; a test that names a folder
    // of its own keeps it.
    if (web.chart_library.empty()) {
      web.chart_library = DATA_SERVER_CHART_LIBRARY;
    }
    // A storage factory passed by the test replaces the web server's connections only. The station
    // server and the alarm monitor stay on the database's own factory, so a test can hold up web
    // queries and nothing else.
    web_ =
        std::make_unique<WebServer>(web, web_storage ? web_storage : db_->factory(), alarms_.get());
    ASSERT_TRUE(web_->start(&error)) << error;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", web_->port());
    client_->set_read_timeout(20, 0);
  }

  std::string upload(const std::string& text) {
    return station_exchange(station_->port(), text);
  }

  // Sends the fields as a form. Without headers the request carries neither token nor origin, as
  // one from outside the farm's page would. Params is a multimap: to change a field, erase it
  // before emplacing the new value, or both are sent.
  httplib::Result post(const std::string& path, const httplib::Params& fields,
                       httplib::Headers headers = {}) {
    return client_->Post(path.c_str(), headers, fields);
  }
  // The headers a browser would send with a change made on the farm's page. The origin must hold
  // the port the server really got, so this can be called only after start().
  httplib::Headers own_page() {
    return {{"X-Farm-Token", web_->token()},
            {"Origin", "http://127.0.0.1:" + std::to_string(web_->port())},
            {"Sec-Fetch-Site", "same-origin"}};
  }
  // Returns the body even when the status differs, so that the caller's own checks still run and
  // print it. No answer at all gives an empty text and a recorded failure instead of a
  // dereferenced empty result.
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
  // Atomic because the servers' threads read it while the test moves it. Several expected answers
  // contain 1700000000 as it stands, so a new starting value has to be changed there too.
  std::atomic<int64_t> now_{1700000000};
  // Copied into the monitor by start(); a change made after that has no effect on it.
  AlarmOptions alarm_options_;
  std::unique_ptr<StationServer> station_;
  std::unique_ptr<AlarmMonitor> alarms_;
  std::unique_ptr<WebServer> web_;
  std::unique_ptr<httplib::Client> client_;
};

// A form that the server accepts, with low 5 < open 6.5 < close 7.25 < high 9.5. The tests of
// refused forms change one field at a time and count on the rest being in order.
const httplib::Params kGoodThresholds = {
    {"location", "/etc/pen1"}, {"logger", "7"}, {"sensor", "0"},   {"low", "5"},
    {"high", "9.5"},           {"open", "6.5"}, {"close", "7.25"}, {"mode", "auto"}};

TEST_P(WebServerTest, PagesCarryTheirTokenAndTheChartLibraryIsServedByTheServer) {
  start();
  httplib::Result overview = client_->Get("/");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status, 200);
  // The page's script finds the token in this meta tag, so it has to be the running server's
  // token, character for character.
  EXPECT_NE(overview->body.find("<meta name=\"farm-token\" content=\"" + web_->token() + "\">"),
            std::string::npos);
  // Catches a placeholder left unfilled anywhere in the page, not only in the meta tag.
  EXPECT_EQ(overview->body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_EQ(overview->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(overview->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  // Nothing has been uploaded, so this also shows that the page of a sensor never heard from is
  // served.
  EXPECT_NE(get("/sensor?location=x&logger=1&sensor=0").find("/lib/uPlot.iife.min.js"),
            std::string::npos);
  // Asserted before the library's files are fetched, so that a build without them fails with the
  // cause and not with a 404.
  ASSERT_TRUE(web_->has_chart_library()) << "npm ci did not install uPlot into the build tree";
  EXPECT_NE(get("/lib/uPlot.iife.min.js").find("uPlot"), std::string::npos);
  EXPECT_FALSE(get("/lib/uPlot.min.css").empty());
  // The script must name the same header that the server checks; if the two drifted apart, every
  // change made on the page would be refused.
  EXPECT_NE(get("/static/farm.js").find("X-Farm-Token"), std::string::npos);
  get("/static/nothing.js", 404);
}

TEST_P(WebServerTest, UploadedRecordsComeBackAsStationsRecordsStatesAndCsv) {
  start();
  // The arithmetic behind the expected numbers: records are taken at 1699999700 and 1699999760 and
  // arrive at 1700000000, and the page is read at 1700000045. The clock offset is arrival minus
  // the latest record, 240 s; the time since that reading is 285 s.
  int64_t t0 = now_ - 300;
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, t0, 7.9)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen1/state/7/0/?state=not_injecting"), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, t0 + 60, 6.2)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen1/state/7/0/?state=injecting"), "{\"result\": \"stored\"}");
  // One record for two checks: its location holds markup that must be escaped, and its status 0
  // marks a failed reading, whose oxygen of -1 must not be shown.
  ASSERT_EQ(upload(record_request("<b>pen</b>", 3, t0, -1.0, 0)), "{\"result\": \"stored\"}");
  now_ += 45;

  // The latest reading, 6.2, lies above the low level of 5 and below the open level of 7, and is
  // expected as "watch".
  std::string stations = get("/api/stations");
  EXPECT_NE(stations.find("{\"location\":\"/etc/pen1\",\"logger\":7,\"key\":\"%2Fetc%2Fpen1/7\","
                          "\"interval\":60,\"interval_source\":\"default\",\"last_seen\":" +
                          std::to_string(now_ - 45) +
                          ",\"clock\":{\"offset\":240},\"sensors\":[{\"sensor\":0,"
                          "\"water\":\"watch\",\"latest\":{"
                          "\"time\":" +
                          std::to_string(t0 + 60) + ",\"oxygen\":6.2,"),
            std::string::npos)
      << stations;
  // Since the reading was taken (240 s before its arrival), not since it arrived.
  EXPECT_NE(stations.find("\"seconds_since\":285"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"state\":\"injecting\""), std::string::npos) << stations;
  // Thresholds not set: the sensor has none of its own, the server's defaults are shown once.
  EXPECT_NE(stations.find("\"default_thresholds\":{\"low\":5,\"high\":10,\"open\":7,"
                          "\"close\":8"),
            std::string::npos)
      << stations;
  // The quote before the name matters: "default_thresholds": has an underscore there and does not
  // match, so this finds only a station's or a sensor's own entry.
  EXPECT_EQ(stations.find("\"thresholds\":"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"threshold_sets\":[]"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"location\":\"\\u003cb\\u003epen\\u003c/b\\u003e\""), std::string::npos)
      << stations;
  EXPECT_EQ(stations.find("<b>"), std::string::npos);
  // The failed reading: its status and no values.
  EXPECT_NE(stations.find("\"water\":\"unknown\",\"latest\":{\"time\":" + std::to_string(t0) +
                          ",\"status\":0,\"seconds_since\":"),
            std::string::npos)
      << stations;

  std::string key = "location=%2Fetc%2Fpen1&logger=7&sensor=0";
  // The range begins one second after the first record, so only the second one, 6.2, may come
  // back.
  std::string records = get("/api/records?" + key + "&from=" + std::to_string(t0 + 1) +
                            "&to=" + std::to_string(now_));
  EXPECT_NE(records.find("\"time\":[" + std::to_string(t0 + 60) + "],\"oxygen\":[6.2]"),
            std::string::npos)
      << records;
  std::string all = get("/api/records?" + key);  // the last day by default
  EXPECT_NE(all.find("\"oxygen\":[7.9,6.2]"), std::string::npos) << all;
  // The saturation that levels in % saturation are set against: at 14.5 °C and 33 PSU water
  // holds about 8.3 mg/l, so 7.9 and 6.2 mg/l are near 95 and 75 %.
  double high = 0;
  double low = 0;
  size_t column = all.find("\"saturation\":[");
  ASSERT_NE(column, std::string::npos) << all;
  // Both numbers must be read: a null in place of either would stop sscanf early and give a count
  // below 2.
  ASSERT_EQ(std::sscanf(all.c_str() + column, "\"saturation\":[%lf,%lf]", &high, &low), 2) << all;
  EXPECT_NEAR(high, 95, 1.5);
  EXPECT_NEAR(low, 75, 1.5);
  // The failed reading keeps its place in the column as null, so the columns stay equally long and
  // in step with the times.
  std::string failed = get("/api/records?location=%3Cb%3Epen%3C%2Fb%3E&logger=3&sensor=0");
  EXPECT_NE(failed.find("\"saturation\":[null]"), std::string::npos) << failed;
  std::string states =
      get("/api/states?" + key + "&from=" + std::to_string(t0 + 1) + "&to=" + std::to_string(now_));
  // The state in force at the start of the range comes first, then those in it.
  EXPECT_NE(states.find("\"state\":\"not_injecting\""), std::string::npos) << states;
  // The second search includes the field name because a bare "injecting" would also be found
  // inside "not_injecting" and the comparison would mean nothing.
  EXPECT_LT(states.find("not_injecting"), states.find("\"state\":\"injecting\"")) << states;

  httplib::Result csv = client_->Get(("/api/records.csv?" + key).c_str());
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment"), std::string::npos);
  // The whole body is compared, which also fixes the order (oldest first), the one decimal of
  // every value and received_at as the arrival time, 45 s before the clock's present reading.
  EXPECT_EQ(csv->body,
            "location,logger,sensor,time,oxygen,temperature,depth,salinity,status,received_at\n"
            "/etc/pen1,7,0," +
                std::to_string(t0) + ",7.9,14.5,2.0,33.0,1," + std::to_string(now_ - 45) +
                "\n/etc/pen1,7,0," + std::to_string(t0 + 60) + ",6.2,14.5,2.0,33.0,1," +
                std::to_string(now_ - 45) + "\n");

  // In turn: no sensor, a logger that is no number, a range that ends before it begins, one of
  // 99999999 s where the default limit is 93 days or 8035200 s, a time written with an exponent,
  // and no location.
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

// Each refused request is complete but for its headers, and its reason is compared word for word,
// so a request turned away by the wrong check fails the test too.
TEST_P(WebServerTest, ChangesAreRefusedUnlessTheyComeFromTheServersOwnPage) {
  start();
  std::string own = "http://127.0.0.1:" + std::to_string(web_->port());
  struct Case {
    const char* label;
    httplib::Headers headers;
    const char* reason;
  };
  // The last two cases carry the right token, so they show that the token alone is not enough. The
  // last one sends no Origin at all and has to be refused on Sec-Fetch-Site by itself.
  const Case refused[] = {
      {"no token",
       {{"Origin", own}},
       "this change must come from the farm's own page (token missing)"},
      // A page loaded before the server's restart carries the token of that run.
      {"a token of another run",
       {{"X-Farm-Token", "0123456789abcdef0123456789abcdef"}, {"Origin", own}},
       "this page is out of date, reload it"},
      {"another site's origin",
       {{"X-Farm-Token", web_->token()}, {"Origin", "http://evil.example"}},
       "this change must come from the farm's own page (other origin)"},
      {"cross-site fetch",
       {{"X-Farm-Token", web_->token()}, {"Sec-Fetch-Site", "cross-site"}},
       "this change must come from the farm's own page (cross-site)"},
  };
  for (const char* path : {"/api/thresholds", "/api/alarms/pause", "/api/alarms/acknowledge"}) {
    for (const Case& c : refused) {
      // The added minutes and kind make one form that suits all three paths, so a 403 comes from
      // the headers and not from a field that is missing.
      httplib::Params fields = kGoodThresholds;
      fields.emplace("minutes", "30");
      fields.emplace("kind", "low_oxygen");
      httplib::Result result = post(path, fields, c.headers);
      ASSERT_TRUE(result);
      EXPECT_EQ(result->status, 403) << path << ", " << c.label;
      EXPECT_EQ(result->body, std::string("{\"error\":\"") + c.reason + "\"}") << path;
    }
  }
  // A refusal must come before anything is written, so the storage and the alarm list are looked
  // at directly and not only the status.
  EXPECT_FALSE(storage_->thresholds({"/etc/pen1", 7, 0}));
  EXPECT_TRUE(alarms_->current().empty());
  // The counterpart: the same fields with the page's own headers are accepted, which proves that
  // the headers made the difference above.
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
  // One wrong value each. "nan" and "inf" would pass for numbers in a plain conversion, and "7.5x"
  // would be read as 7.5 by one that ignores what follows. Open 7.25 equals close, open 8 is above
  // it and low 9.6 is above high 9.5, so equal levels are refused as well as reversed ones.
  const Case bad[] = {{"open", "nan"},   {"open", "inf"},
                      {"close", "7.5x"}, {"low", "-1"},
                      {"high", "1e9"},   {"open", "7.25"},
                      {"open", "8"},     {"low", "9.6"},
                      {"mode", "a\"b"},  {"mode", "banana"},
                      {"unit", "ppm"},   {"flow_rate", "-1"},
                      {"logger", "7.5"}, {"location", std::string(300, 'x')}};
  for (const Case& c : bad) {
    httplib::Params fields = kGoodThresholds;
    // Erased first, because the form would otherwise carry the good value and the bad one under
    // the same name. For unit and flow_rate there is nothing to erase.
    fields.erase(c.field);
    fields.emplace(c.field, c.value);
    httplib::Result result = post("/api/thresholds", fields, own_page());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400) << c.field << "=" << c.value;
    EXPECT_NE(result->body.find("\"error\":"), std::string::npos) << result->body;
  }
  // A level left out is an error; it is not filled in from the defaults or from what is stored.
  httplib::Params missing = kGoodThresholds;
  missing.erase("close");
  EXPECT_EQ(post("/api/thresholds", missing, own_page())->status, 400);
  EXPECT_FALSE(storage_->thresholds({"/etc/pen1", 7, 0}));

  httplib::Headers headers = own_page();
  headers.emplace("X-Forwarded-User", "mallory");  // no header is trusted unless told
  httplib::Result saved = post("/api/thresholds", kGoodThresholds, headers);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The station port must hand out what the web port just saved, so the two have to work on the
  // same stored thresholds with no restart between. The text is compared whole because a station
  // reads this form, with a decimal on every number, where the web API writes 5 for 5.0.
  EXPECT_EQ(upload("GET //etc/pen1/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 9.5, \"open\": 6.5, \"close\": 7.25, \"operationmode\": "
            "\"auto\"}");
  std::string changes = get("/api/thresholds?location=%2Fetc%2Fpen1&logger=7&sensor=0");
  EXPECT_NE(changes.find("\"set\":true"), std::string::npos) << changes;
  EXPECT_NE(changes.find("\"at\":1700000000"), std::string::npos) << changes;
  // The X-Forwarded-User header sent above must leave the user empty, since this server was
  // started without a user_header. The address recorded is that of the connection.
  EXPECT_NE(changes.find("\"address\":\"127.0.0.1\",\"user\":\"\""), std::string::npos) << changes;
}

// The unit and the flow rate go with the thresholds: given, they are kept and shown with
// the levels and in their changes; left out, the stored ones stay.
TEST_P(WebServerTest, UnitAndFlowRateAreSetWithTheThresholdsAndShown) {
  start();
  ASSERT_EQ(post("/api/thresholds", kGoodThresholds, own_page())->status, 200);
  const std::string query = "/api/thresholds?location=%2Fetc%2Fpen1&logger=7&sensor=0";
  std::string first = get(query);
  // The first form names neither unit nor flow rate, so a sensor new to thresholds starts with
  // "mgl" and with no flow rate.
  EXPECT_NE(first.find("\"mode\":\"auto\",\"unit\":\"mgl\",\"flow_rate\":null}"), std::string::npos)
      << first;
  httplib::Params fields = kGoodThresholds;
  fields.emplace("unit", "saturation");
  fields.emplace("flow_rate", "1.5");
  httplib::Result saved = post("/api/thresholds", fields, own_page());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  // The third form again leaves both fields out. What the second one stored, "saturation" and 1.5,
  // must survive it, so a missing field means "keep" and not "back to the default".
  ASSERT_EQ(post("/api/thresholds", kGoodThresholds, own_page())->status, 200);
  std::optional<Thresholds> stored = storage_->thresholds({"/etc/pen1", 7, 0});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->unit, kUnitSaturation);
  EXPECT_EQ(stored->flow_rate, 1.5);
  std::string later = get(query);
  EXPECT_NE(later.find("\"thresholds\":{\"low\":5,\"high\":9.5,\"open\":6.5,\"close\":7.25,"
                       "\"mode\":\"auto\",\"unit\":\"saturation\",\"flow_rate\":1.5}"),
            std::string::npos)
      << later;
  // The station is served its levels only.
  EXPECT_EQ(upload("GET //etc/pen1/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 9.5, \"open\": 6.5, \"close\": 7.25, \"operationmode\": "
            "\"auto\"}");
}

// Each tile's water follows its latest reading against its levels, apart from its alarms: a
// pen below its low level is low while its alarm still waits out the hold-off, and a healthy
// pen whose silence alarm is gone but not acknowledged stays normal with the alarm beside it.
TEST_P(WebServerTest, OverviewShowsTheWaterApartFromTheAlarms) {
  // With no hold-off a single evaluation is enough to raise the silence alarm. The hold-off for
  // low oxygen is left alone, because that alarm has to be still pending further down.
  alarm_options_.hold_off[kAlarmSilent] = 0;
  start();
  const int64_t t0 = now_;
  ASSERT_EQ(upload(record_request("pen_ok", 1, t0 - 10, 8.2)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen_late", 1, t0 - 10, 8.0)), "{\"result\": \"stored\"}");
  now_ += 400;  // both silent past three intervals of 60 s
  // The last records are 410 s old by now, well past the 180 s of three intervals, so both
  // stations' silence alarms are raised at t0 + 400.
  alarms_->evaluate(now_);
  // Only pen_ok reports again, which clears its alarm at the next evaluation; nobody acknowledges
  // it, so it stays listed as cleared. pen_late stays silent to the end.
  ASSERT_EQ(upload(record_request("pen_ok", 1, now_, 8.2)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen_low", 1, now_, 3.8)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("pen_watch", 1, now_, 6.8)), "{\"result\": \"stored\"}");
  // The moment from which pen_low's alarm counts: the next evaluation is the first to see its 3.8
  // mg/l. The expected raise_at is 300 s after it.
  const int64_t seen = now_;
  alarms_->evaluate(now_);
  // Far enough to show a pending alarm under way, 120 of its 300 s, yet short of the 180 s after
  // which the stations that just reported would count as late.
  now_ += 120;
  alarms_->evaluate(now_);

  std::string stations = get("/api/stations");
  struct Tile {
    const char* location;
    std::string shown;
  };
  const Tile tiles[] = {
      {"pen_low", "\"water\":\"low\""},
      {"pen_low",
       "{\"kind\":\"low_oxygen\",\"title\":\"Oxygen below the low level\","
       "\"state\":\"pending\",\"pending_since\":" +
           std::to_string(seen) + ",\"raise_at\":" + std::to_string(seen + 300) +
           ",\"condition\":\"below 5.0\""},
      {"pen_watch", "\"water\":\"watch\""},
      // Normal water goes without saying.
      {"pen_ok", "\"sensors\":[{\"sensor\":0,\"latest\":"},
      {"pen_ok",
       "{\"kind\":\"silent\",\"title\":\"Station silent\",\"state\":\"cleared\","
       "\"raised_at\":" +
           std::to_string(t0 + 400)},
      {"pen_late", "\"late\":true"},
      {"pen_late", "\"water\":\"unknown\""},
  };
  // Each text is looked for only between its station's opening and the next station's. A search
  // through the whole answer could find it at another pen and pass wrongly.
  for (const Tile& tile : tiles) {
    size_t at = stations.find(std::string("{\"location\":\"") + tile.location + "\"");
    ASSERT_NE(at, std::string::npos) << tile.location << ": " << stations;
    size_t next = stations.find("{\"location\":", at + 1);
    // For the last station there is no next one, and a length of npos means up to the end of the
    // text.
    std::string station = stations.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_NE(station.find(tile.shown), std::string::npos) << tile.shown << " in " << station;
  }
  size_t late = stations.find("\"late\":true");
  EXPECT_EQ(stations.find("\"late\":true", late + 1), std::string::npos)
      << "only pen_late is late: " << stations;

  // Gzipped for a browser that takes it, the same text unpacked.
  httplib::Result packed = client_->Get("/api/stations", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  // The two answers can be equal only because the clock stands still between them; any movement
  // would change fields such as seconds_since.
  EXPECT_EQ(packed->body, stations);
}

// Thresholds that sensors share are listed once and named by their place: on the station
// when all its sensors have the same, else on each sensor that has its own.
// A sensor's page asks for its own station only: at a farm of thousands of sensors the whole
// overview is megabytes for one tile's worth of facts.
TEST_P(WebServerTest, OverviewOfOneSensorsStationHoldsThatStationAlone) {
  // Two locations with loggers 1 and 2 make four stations, so the answer can be wrong in two ways:
  // by including the other logger of the same location, or the other location.
  start();
  for (const char* location : {"farm/a", "farm/b"}) {
    for (int logger : {1, 2}) {
      ASSERT_EQ(upload(record_request(location, logger, now_ - 30, 7.5)),
                "{\"result\": \"stored\"}");
    }
  }
  const StationKey asked{"farm/a", 2, 0};
  // The key text is already percent-encoded, with the location's slash as %2F. It is encoded once
  // more for the query, so that the server's decoding of the query gives back the key and not a
  // text with one slash too many.
  std::string one =
      get("/api/stations?key=" + httplib::detail::encode_query_param(web_sensor_key_text(asked)));
  EXPECT_NE(one.find("{\"location\":\"farm/a\",\"logger\":2,"), std::string::npos) << one;
  EXPECT_EQ(one.find("\"logger\":1,"), std::string::npos) << one;
  EXPECT_EQ(one.find("farm/b"), std::string::npos) << one;
  // Without a key, every station, as the overview asks.
  std::string every = get("/api/stations");
  EXPECT_NE(every.find("{\"location\":\"farm/b\",\"logger\":1,"), std::string::npos) << every;
  EXPECT_NE(every.find("{\"location\":\"farm/a\",\"logger\":1,"), std::string::npos) << every;
  // A key that is no sensor's key is refused, not read as "every station".
  get("/api/stations?key=nonsense", 400);
}

TEST_P(WebServerTest, OverviewListsEachSetOfThresholdsOnce) {
  start();
  Thresholds other = default_thresholds();
  other.low = 4.5;
  const StationKey pen_a0{"pen_a", 1, 0}, pen_a1{"pen_a", 1, 1}, pen_b0{"pen_b", 1, 0},
      pen_b1{"pen_b", 1, 1}, pen_b2{"pen_b", 1, 2};
  for (const StationKey& key : {pen_a0, pen_a1, pen_b0, pen_b1, pen_b2}) {
    // Stored directly, because record_request can send only sensor 0 and this test needs several
    // sensors on one station.
    OxygenRecord record;
    record.key = key;
    record.time = now_ - 30;
    record.received_at = now_ - 28;
    record.oxygen = 8.0;
    record.temperature = 14.5;
    record.salinity = 33.0;
    record.status = 1;
    ASSERT_TRUE(storage_->add_oxygen(record));
  }
  // pen_a's sensors share one set; pen_b's differ, and its sensor 2 has none set.
  for (const StationKey& key : {pen_a0, pen_a1, pen_b0}) {
    storage_->set_thresholds(key, default_thresholds(), now_ - 60);
  }
  storage_->set_thresholds(pen_b1, other, now_ - 60);
  std::string stations = get("/api/stations");
  // The list's order matters, since the stations and sensors name a set by its position: the
  // defaults are 0 and the set with low 4.5 is 1. Three sensors use the first set and still it is
  // there once.
  EXPECT_NE(stations.find("\"threshold_sets\":[{\"low\":5,\"high\":10,\"open\":7,\"close\":8},"
                          "{\"low\":4.5,\"high\":10,\"open\":7,\"close\":8}]"),
            std::string::npos)
      << stations;
  // Each station's text, and in it the part before its sensors and each sensor's object.
  auto station_text = [&](const std::string& location) {
    size_t at = stations.find("{\"location\":\"" + location + "\"");
    if (at == std::string::npos) {
      return std::string();
    }
    size_t next = stations.find("{\"location\":", at + 1);
    return stations.substr(at, next == std::string::npos ? next : next - at);
  };
  auto thresholds_in = [](const std::string& text) {
    // The number starts 13 characters on, the length of "thresholds": with its quotes and colon,
    // and ends at the next comma or brace. "none" stands for text without the field.
    size_t at = text.find("\"thresholds\":");
    return at == std::string::npos ? std::string("none")
                                   : text.substr(at + 13, text.find_first_of(",}", at) - at - 13);
  };
  // pen_a's two sensors agree, so the station's line says 0 and the sensors say nothing. pen_b's
  // line must stay silent: its sensors 0 and 1 differ, and sensor 2, with none set, must not seem
  // to have inherited any.
  const struct {
    const char* location;
    int sensor;  // -1: the station's line
    const char* thresholds;
  } places[] = {
      {"pen_a", -1, "0"}, {"pen_a", 0, "none"}, {"pen_a", 1, "none"}, {"pen_b", -1, "none"},
      {"pen_b", 0, "0"},  {"pen_b", 1, "1"},    {"pen_b", 2, "none"},
  };
  for (const auto& place : places) {
    std::string station = station_text(place.location);
    ASSERT_FALSE(station.empty()) << place.location << ": " << stations;
    std::string part;
    if (place.sensor < 0) {
      part = station.substr(0, station.find("\"sensors\":"));
    } else {
      size_t at = station.find("{\"sensor\":" + std::to_string(place.sensor) + ",");
      ASSERT_NE(at, std::string::npos) << place.sensor << " in " << station;
      // For a station's last sensor the search gives npos. Subtracting the start still leaves a
      // count larger than what remains, so substr stops at the end of the text.
      part = station.substr(at, station.find("{\"sensor\":", at + 1) - at);
    }
    EXPECT_EQ(thresholds_in(part), place.thresholds)
        << place.location << " sensor " << place.sensor << ": " << part;
  }
}

// The farm's day for the overview: each sensor's injecting time, kilograms where a flow rate
// was in force, and the farm's total of them; a sensor that did not inject is left out.
TEST_P(WebServerTest, FarmInjectionOfTheDayHasEachSensorsTimeAndTheFarmsKilograms) {
  start();
  const StationKey valve{"pen1", 7, 0};
  const StationKey no_valve{"pen1", 7, 2};
  const StationKey idle{"pen2", 7, 0};
  Thresholds with_flow = default_thresholds();
  with_flow.flow_rate = 1.5;
  // In force an hour before the first injection at now_ - 3600, so the whole injecting time is
  // weighed with it.
  storage_->set_thresholds(valve, with_flow, now_ - 7200);
  // Rounds down to the start of a day: 1700000000 is 80000 s into its day, so the reports, which
  // begin an hour back, all fall within this one day.
  const int64_t day = now_ - now_ % 86400;
  // Eleven reports a minute apart. The first sensor injects from report 0 until report 10 says
  // otherwise, 600 s; the second until report 5, 300 s.
  for (int i = 0; i <= 10; ++i) {
    int64_t t = now_ - 3600 + 60 * i;
    ASSERT_TRUE(storage_->add_state({valve, i < 10 ? "injecting" : "not_injecting", t, t + 1}));
    ASSERT_TRUE(storage_->add_state({no_valve, i < 5 ? "injecting" : "not_injecting", t, t + 1}));
    ASSERT_TRUE(storage_->add_state({idle, "not_injecting", t, t + 1}));
  }
  for (const StationKey& key : {valve, no_valve, idle}) {
    storage_->set_interval(key, 60);
  }
  std::string farm =
      get("/api/injection/farm?days=" + std::to_string(day) + "," + std::to_string(day + 86400));
  // 600 s at 1.5 kg an hour is 0.25 kg. The second sensor has no flow rate, so it has seconds but
  // no kg field and adds nothing to the total; the third never injected and is absent.
  EXPECT_EQ(farm, "{\"start\":" + std::to_string(day) + ",\"end\":" + std::to_string(day + 86400) +
                      ",\"sensors\":[{\"key\":\"pen1/7/0\",\"seconds\":600,\"kg\":0.25},"
                      "{\"key\":\"pen1/7/2\",\"seconds\":300}],\"total_kg\":0.25}");
  // A day that is not one: two days, or none.
  for (const std::string& days : {std::to_string(day) + "," + std::to_string(day + 86400) + "," +
                                      std::to_string(day + 172800),
                                  std::to_string(day)}) {
    get("/api/injection/farm?days=" + days, 400);
  }
}

TEST_P(WebServerTest, TrustedProxyHeaderNamesTheUserAndTheClient) {
  WebOptions web;
  web.user_header = "X-Forwarded-User";
  start(web);
  httplib::Headers headers = own_page();
  // The trailing carriage return must not reach the stored name, as the comparison below shows.
  headers.emplace("X-Forwarded-User", "núria\r");
  // Each proxy adds the address it saw to the end of this list, so only the last entry comes from
  // the trusted proxy; what stands before it may have been written by the client. The record must
  // name the last one and the connection it came through.
  headers.emplace("X-Forwarded-For", "198.51.100.4, 203.0.113.9");
  ASSERT_EQ(post("/api/thresholds", kGoodThresholds, headers)->status, 200);
  std::vector<ThresholdChange> changes;
  storage_->list_threshold_changes({}, [&](const ThresholdChange& c) { changes.push_back(c); });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].origin.user, "núria");
  EXPECT_EQ(changes[0].origin.address, "203.0.113.9 via 127.0.0.1");
}

TEST_P(WebServerTest, AlarmsAreListedAcknowledgedAndPausedThroughTheApi) {
  // No hold-off, so the one evaluation below raises the alarm at once.
  alarm_options_.hold_off[kAlarmLowOxygen] = 0;
  start();
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_, 3.1)), "{\"result\": \"stored\"}");
  alarms_->evaluate(now_);
  std::string listed = get("/api/alarms");
  EXPECT_NE(listed.find("\"kind\":\"low_oxygen\",\"title\":\"Oxygen below the low level\","
                        "\"state\":\"raised\""),
            std::string::npos)
      << listed;
  EXPECT_NE(get("/api/stations").find("\"alarms\":[{\"kind\":\"low_oxygen\""), std::string::npos);

  httplib::Params alarm = {
      {"location", "/etc/pen1"}, {"logger", "7"}, {"sensor", "0"}, {"kind", "low_oxygen"}};
  httplib::Result done = post("/api/alarms/acknowledge", alarm, own_page());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  // Acknowledging it a second time is a conflict, 409, not a malformed request: the alarm exists
  // but is no longer waiting to be acknowledged. An unknown kind gives 400.
  EXPECT_EQ(post("/api/alarms/acknowledge", alarm, own_page())->status, 409);
  alarm.erase("kind");
  alarm.emplace("kind", "fire");
  EXPECT_EQ(post("/api/alarms/acknowledge", alarm, own_page())->status, 400);
  alarm.erase("kind");
  // 100000 minutes is more than 69 days, too long for a pause. It is refused with 409, while 90
  // minutes on the same form is accepted.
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
  // The pause must not wipe out the acknowledgement: the alarm is still listed as acknowledged
  // after it.
  EXPECT_NE(get("/api/alarms").find("\"state\":\"acknowledged\""), std::string::npos);
}

// The number after "name": in a JSON text from from on; nullopt when absent or null.
std::optional<int64_t> json_integer(const std::string& json, const std::string& name,
                                    size_t from = 0) {
  // The value begins name.size() + 3 characters on, past two quotes and a colon. stoll stops at
  // the first character that is no digit, so the comma or brace after the number does no harm, but
  // a value that is not a number at all would throw.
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
  // An hour of simulated reports up to now_, from a pen whose oxygen falls steadily enough to fit
  // a slope through.
  for (int64_t t = now_ - 3600; t < now_; t += pen.interval) {
    pen.report_interval(t, &records, &states);
  }
  // Records and states are paired by index: each interval's report is expected to add one of each.
  for (size_t i = 0; i < records.size(); ++i) {
    storage_->add_oxygen(records[i]);
    storage_->add_state(states[i]);
  }
  ASSERT_EQ(upload(record_request("/etc/pen2", 7, now_, 7.0)), "{\"result\": \"stored\"}");
  // Moves the clock to the pen's last record, so that the evaluation sees fresh data and the
  // forecast counts from there.
  now_ = records.back().time;
  alarms_->evaluate(now_);

  std::string stations = get("/api/stations");
  size_t pen1 = stations.find("\"location\":\"/etc/pen1\"");
  size_t pen2 = stations.find("\"location\":\"/etc/pen2\"");
  ASSERT_NE(pen1, std::string::npos);
  ASSERT_NE(pen2, std::string::npos);
  size_t forecast = stations.find("\"forecast\":{\"rate_per_hour\":-1.", pen1);
  // The search began at pen1, so a position before pen2 proves that the forecast is pen1's own. A
  // forecast not found gives npos, which fails this comparison too. Only the sign and the whole
  // part of the slope were searched for, since the fit's decimals may vary.
  EXPECT_LT(forecast, pen2) << stations;
  EXPECT_NE(json_field(stations, "text", forecast).find("mg/l per hour, reaches 5.0 in about"),
            std::string::npos)
      << stations;
  std::optional<int64_t> in = json_integer(stations, "reaches_low_in", forecast);
  ASSERT_TRUE(in) << stations;
  EXPECT_EQ(stations.find("\"forecast\"", pen2), std::string::npos) << stations;  // none: left out

  // Five minutes on, without another evaluation: the same fit, five minutes nearer.
  now_ += 300;
  std::string own = get("/api/thresholds?location=%2Fetc%2Fpen1&logger=7&sensor=0");
  // No evaluation ran in between, so the expected time left is the earlier one less exactly 300 s.
  // The answer has to take the time passed off the stored forecast when it is asked.
  EXPECT_EQ(json_integer(own, "reaches_low_in", own.find("\"forecast\":{")), *in - 300) << own;
  EXPECT_EQ(json_field(own, "unit", own.find("\"forecast\":{")), "mg/l") << own;
  EXPECT_NE(
      get("/api/thresholds?location=%2Fetc%2Fpen2&logger=7&sensor=0").find("\"forecast\":null"),
      std::string::npos);
}

TEST_P(WebServerTest, InjectionPerDayIsServedAsJsonAndCsvForThePagesDays) {
  start();
  const StationKey pen{"/etc/pen1", 7, 0};
  const int64_t midnight = 1699747200;  // a day start, nearly three days before the clock's now
  storage_->set_interval(pen, 60);
  // Injecting from 23:58 on the first day to 00:02 on the second, then a silent gap, then
  // manual injection for two minutes late on the second day.
  const struct {
    // Seconds from the second day's start, so negative times lie on the first day.
    int64_t at;
    const char* state;
  } states[] = {{-600, "not_injecting"},
                {-120, "injecting"},
                {-60, "injecting"},
                {0, "injecting"},
                {60, "injecting"},
                {120, "not_injecting"},
                {40000, "injection_manual_on"},
                {40060, "injection_manual_on"},
                {40120, "inactive"}};
  for (const auto& s : states) {
    // The first day has 120 s of injection, from -120 to the midnight. The second has 120 s from
    // midnight and 120 s of manual injection from 40000, together 240 s. The run across midnight
    // is split there, and the silent hours between are not counted.
    int64_t t = midnight + 86400 + s.at;
    ASSERT_TRUE(storage_->add_state({pen, s.state, t, t + 1}));
  }
  // A flow rate set late on the second day: it weighs the manual injection only.
  Thresholds with_flow = default_thresholds();
  with_flow.flow_rate = 1.5;
  // Set after the night's injection and before the manual one at 40000. Only the latter's 120 s
  // are weighed: 1.5 kg an hour gives 0.05 kg. The first day had no flow rate in force, so its
  // kilograms are null and not 0.
  storage_->set_thresholds(pen, with_flow, midnight + 86400 + 30000);
  // The page sends the boundaries of its days, one more than there are days: three numbers for two
  // days. Each day ends where the next begins.
  std::string days = std::to_string(midnight) + "," + std::to_string(midnight + 86400) + "," +
                     std::to_string(midnight + 2 * 86400);
  // The key holds %2F for the location's slashes and is encoded again for the query, hence %252F.
  std::string query = "key=%252Fetc%252Fpen1/7/0&days=" + days;
  std::string json = get("/api/injection?" + query);
  EXPECT_NE(json.find("\"valve\":true,\"interval\":60,\"days\":["
                      "{\"start\":1699747200,\"end\":1699833600,\"seconds\":120,\"kg\":null},"
                      "{\"start\":1699833600,\"end\":1699920000,\"seconds\":240,\"kg\":0.05}]"),
            std::string::npos)
      << json;
  // A sensor without a valve says so; one that sent nothing has no injection.
  std::string other = get("/api/injection?key=%252Fetc%252Fpen1/7/2&days=" + days);
  EXPECT_NE(other.find("\"valve\":false"), std::string::npos) << other;
  EXPECT_NE(other.find("\"seconds\":0,"), std::string::npos) << other;

  httplib::Result csv = client_->Get(("/api/injection.csv?" + query).c_str());
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->status, 200);
  // Kilograms that are not known are an empty field here, where the JSON has null.
  EXPECT_EQ(csv->body,
            "location,logger,sensor,day_start,day_end,injecting_seconds,oxygen_kg\n"
            "/etc/pen1,7,0,1699747200,1699833600,120,\n"
            "/etc/pen1,7,0,1699833600,1699920000,240,0.05\n");
  EXPECT_EQ(csv->get_header_value("Content-Disposition"),
            "attachment; filename=\"oxygen-use-1699747200-1699920000.csv\"");
  // No boundaries, only one, which bounds no day, and two in falling order are all refused with
  // the same explanation.
  for (const char* bad : {"", "&days=1700000000", "&days=2,1"}) {
    std::string path = std::string("/api/injection?key=%252Fetc%252Fpen1/7/0") + bad;
    EXPECT_NE(get(path, 400).find("days must be"), std::string::npos) << path;
  }
}

TEST_P(WebServerTest, SensorSaysHowLongItHasReportedAndTheModesAreServed) {
  start();
  // A sensor that never reported is answered with status 200, null times and the default interval;
  // it is not an error.
  EXPECT_EQ(get("/api/sensor?key=%252Fetc%252Fpen1/7/0"),
            "{\"location\":\"/etc/pen1\",\"logger\":7,\"sensor\":0,\"key\":\"%2Fetc%2Fpen1/7/0\","
            "\"now\":1700000000,\"first_time\":null,\"latest_time\":null,"
            "\"interval\":{\"seconds\":60,\"source\":\"default\"}}");
  // Three records 60 s apart. The number of seconds stays 60, the same as the default, so only the
  // source, now "learned", shows that it was worked out from them.
  for (int64_t t : {1699990000, 1699990060, 1699990120}) {
    ASSERT_EQ(upload(record_request("/etc/pen1", 7, t, 7.5)), "{\"result\": \"stored\"}");
  }
  std::string sensor = get("/api/sensor?key=%252Fetc%252Fpen1/7/0");
  EXPECT_NE(sensor.find("\"first_time\":1699990000,\"latest_time\":1699990120,"
                        "\"interval\":{\"seconds\":60,\"source\":\"learned\"}"),
            std::string::npos)
      << sensor;
  std::string thresholds = get("/api/thresholds?key=%252Fetc%252Fpen1/7/0");
  EXPECT_NE(thresholds.find("\"modes\":[\"auto\",\"manual\"]"), std::string::npos) << thresholds;
}

TEST_P(WebServerTest, StuckWebRequestsDoNotHoldUpTheStationPort) {
  GatedStorage::Gate gate;
  StorageFactory inner = db_->factory();
  WebOptions web;
  // So few that one held query and a handful of unfinished connections would use up every worker
  // if each of them occupied one.
  web.threads = 2;
  start(web, [inner, &gate]() -> std::unique_ptr<Storage> {
    return std::make_unique<GatedStorage>(inner(), &gate);
  });
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_ - 100, 7.9)), "{\"result\": \"stored\"}");

  // A long chart query, held in the middle of its rows...
  std::future<std::string> chart = std::async(std::launch::async, [this] {
    // A client of its own with a longer time-out: this request is held until the gate opens, and
    // the fixture's client would give up after 20 s.
    httplib::Client slow("127.0.0.1", web_->port());
    slow.set_read_timeout(60, 0);
    httplib::Result result = slow.Get("/api/records?location=%2Fetc%2Fpen1&logger=7&sensor=0");
    return result ? result->body : std::string("no answer");
  });
  {
    std::unique_lock<std::mutex> lock(gate.mutex);
    // Waits until the query really is in the middle of its rows. Without this the uploads below
    // could be over before the web server was busy at all.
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
    // Exactly the 37 bytes of a request line and one header. The empty line that ends the headers
    // is missing, so the server cannot take the request as whole.
    send(fd, "GET /api/stations HTTP/1.1\r\nHost: x\r\n", 37, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }

  // Meanwhile every station's upload is answered and stored.
  for (int i = 0; i < 20; ++i) {
    // Every upload has a time of its own, so none of the 20 is a duplicate, though they are spread
    // over only four locations.
    EXPECT_EQ(upload(record_request("/etc/pen" + std::to_string(i % 4), 7, now_ + i, 7.0)),
              "{\"result\": \"stored\"}");
  }
  EXPECT_EQ(upload("GET //etc/pen1/configuration/7/0"),
            "{\"low\": 5.0, \"high\": 10.0, \"open\": 7.0, \"close\": 8.0, \"operationmode\": "
            "\"auto\"}");
  int stored = 0;
  storage_->list_oxygen({}, [&](const OxygenRecord&) { ++stored; });
  // The 20 uploads and the one the chart query is reading. The count goes through storage_, which
  // does not pass the gate.
  EXPECT_EQ(stored, 21);

  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    // Has to come before chart.get(), which would otherwise wait for a query that waits for this.
    // It is set under the mutex so that the listing cannot miss it between its check and its
    // sleep.
    gate.open = true;
  }
  gate.changed.notify_all();
  // The list is left open after 7.9 because the uploads to the same pen made meanwhile may or may
  // not be in the answer.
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
  // Addresses and localhost pass with or without a port, and an allowed name has to match as a
  // whole: one that merely begins with farm.example is refused, as is an empty host.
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
  // The token is right and the origin agrees with the host, as when another site's name points at
  // this machine. The origin has nothing to be at odds with here, so the host name itself must
  // lead to the refusal, 421.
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
  // Only the name changes, so a connection already open can still read the file. That is why the
  // next answer still has status 200 but says that storing no longer works.
  std::filesystem::rename(file, file + ".away");
  stations = get("/api/stations");
  EXPECT_NE(stations.find("\"storage\":{\"ok\":false,\"text\":\"The database cannot store "
                          "records: database file "),
            std::string::npos)
      << stations;
  // While it is away the page cannot be served from it, and says why.
  std::string failed = get("/api/stations", 503);
  EXPECT_NE(failed.find("the database failed ("), std::string::npos) << failed;
  // After the 503 the file returns under its old name. The next answer must hold the earlier
  // record, which shows that the server opened the file again and did not start an empty one.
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
  // The offset is arrival minus record time, so a station two hours ahead gets -7200 and one
  // behind gets a positive number. Two hours ahead is still accepted. pen3's 5 s is an ordinary
  // delay and gets no text.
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
  EXPECT_NE(stations.find("\"clock\":{\"offset\":5}"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"server_clock\":{\"suspect\":false"), std::string::npos) << stations;
  EXPECT_NE(stations.find("\"refused\":0"), std::string::npos) << stations;

  // Two of the three stations stamped more than a day ahead of the server: its clock is doubted.
  std::string reply = upload(record_request("pen1", 1, now_ + 90000, 7.4));
  EXPECT_EQ(reply.rfind("{\"result\": \"refused\"", 0), 0u) << reply;
  upload(record_request("pen3", 1, now_ + 90000, 7.5));
  // The same record a second time: it raises that record's count to 2 without adding another
  // refused record. Three refused uploads therefore leave 2 in the overview, one for pen1 and one
  // for pen3.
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
  // The first and last arrival are equal because the clock did not move between the two uploads.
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
  // The value begins name.size() + 4 characters on, past three quotes and a colon, and ends at the
  // next quote. Escapes are left as they are, so a value with an escaped quote would be cut there.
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
  // The station's key, which its sensors' keys begin with.
  ASSERT_EQ(json_field(stations, "key"), "%2Fetc%2Fpen%F8/7") << stations;
  // A sensor's key is its station's key with the sensor number added. It is taken from the answer,
  // as the page would do it, and not built from the location.
  std::string key = json_field(stations, "key") + "/0";
  std::string query = "key=" + httplib::detail::encode_query_param(key);

  EXPECT_NE(get("/api/records?" + query).find("\"oxygen\":[3.1]"), std::string::npos);
  // The key takes the place of location, logger and sensor in the form, so these three are removed
  // to show that it is enough by itself.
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
  // Had the shown name been taken for the real one, the thresholds would be stored here, under a
  // station that does not exist.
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
  // Decoding the query leaves a key with %ZZ, which is no valid escape. The error must be the
  // first field, right after the opening brace at position 0.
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
  // Binding before connecting fixes the address the connection comes from, and leaves the port to
  // the system. The server's cap counts by address, so these connections are counted apart from
  // those of the fixture's own client.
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
  // Connections that cannot be made are left out, so a test must look at connected() before it
  // relies on their number. The list is complete before the thread starts and does not change
  // after, so thread and test may read it without a lock.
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
      // Starts over after the last byte, so the sending never ends by itself. The request is 249
      // bytes long: at a byte a second it would take over four minutes to be whole.
      for (size_t at = 0;; at = (at + 1) % request.size()) {
        for (int fd : fds_) {
          // A connection that the server has closed or that takes no more bytes must not hold up
          // the others, so the call neither waits nor raises a signal, and its result is ignored:
          // being cut off is what some of these clients are there for.
          send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Serves as the pause between two bytes and as the way out: the destructor wakes it at
        // once, however long the pace.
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
    // The thread is joined before the sockets are closed. In the other order it could still send
    // to a number that the system had meanwhile given to another connection.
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
  // The front's counts change on the server's threads, with nothing to wait on, so they are
  // polled: 3000 times 10 ms, about 30 s at most.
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
    // Takes down the servers of the round before; in the first round there are none. The database
    // stays, with the records and thresholds of the first round in it.
    TearDown();
    WebOptions web;
    web.per_address = c.per_address;
    start(web);
    // A later time for the second round's record; with the same one it would be a duplicate of the
    // first round's and not "stored".
    now_ += 60;
    ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_, 7.9)), "{\"result\": \"stored\"}");
    // Far more slow clients than the port has workers, each sending a byte a second.
    SlowClients slow(web_->port(), 200, 1000ms);
    ASSERT_EQ(slow.connected(), 200u) << "no connections from 127.0.0.2";
    // The requests below mean something only once the server has taken all the slow connections,
    // so the test waits for that.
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
    // With the default deadline of 10 s, a count of zero shows that the answers came while the
    // slow connections were still held, not because the deadline had already cleared them away.
    EXPECT_EQ(web_->front_counts().timed_out, 0u);
  }
}

TEST_P(WebServerTest, RequestNotWholeByItsDeadlineIsClosedHoweverSteadilyItTrickles) {
  WebOptions web;
  web.request_deadline_ms = 1000;
  start(web);
  // A byte every 100 ms makes about ten by the deadline of 1 s, while the whole request would take
  // some 25 s. The connection is never idle for long, so a time-out that starts anew with each
  // byte would not end it.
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
  // Only the protocol and the status are compared. The client must be told why before the
  // connection closes, and the front must have counted it once.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408") << answer;
  EXPECT_EQ(web_->front_counts().timed_out, 1u);
  EXPECT_NE(get("/api/alarms").find("\"alarms\""), std::string::npos);
}

// Reads an exposition with the Prometheus client library's own parser of the text format and
// gives one line a sample: its name, its labels in name order with each value's UTF-8 bytes
// in hex, and its value. Empty, with a failure, when the parser refuses the text.
std::vector<std::string> parsed_metrics(const std::string& text) {
  // The process number in the name keeps test programs that run at the same time out of each
  // other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("metrics-parse-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    // Written byte for byte and closed before the parser starts, so that the parser sees the whole
    // text and not what was still in a buffer.
    std::FILE* file = std::fopen((dir / "metrics.txt").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  // Hex keeps a label value with quotes, commas or newlines on one line and unambiguous. The
  // labels are sorted so that a sample has only one possible text, and a sample without labels
  // shows two spaces in a row before its value.
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "for family in text_string_to_metric_families(text):\n"
      "    for s in family.samples:\n"
      "        labels = ','.join(k + '=' + v.encode('utf-8').hex() for k, v in "
      "sorted(s.labels.items()))\n"
      "        print(family.type, s.name, labels, repr(s.value))\n";
  {
    std::FILE* file = std::fopen((dir / "parse.py").c_str(), "w");
    std::fputs(script.c_str(), file);
    std::fclose(file);
  }
  // Debian's python3, for which python3-prometheus-client installs the library.
  std::string command = "/usr/bin/python3 " + (dir / "parse.py").string() + " " +
                        (dir / "metrics.txt").string() + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char chunk[4096];
  size_t n = 0;
  // Reads to the end of the output before waiting for the program to finish; one that still had
  // output to write into a full pipe would never end. Error messages come the same way and are
  // shown when it fails.
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    output.append(chunk, n);
  }
  int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  if (status != 0) {
    ADD_FAILURE() << "the parser refused the text (python3-prometheus-client installed?): "
                  << output << "\n"
                  << text;
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string hex_of(const std::string& bytes) {
  // The bytes are taken as unsigned, or those above 7F would give a negative index. The result
  // matches the script's: "7" becomes 37.
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The feed for the farm's monitoring tools, read back by a real parser of the format: the
// latest values, the state and alarms of each sensor under its labels, and the server's
// counts, with locations that need escaping and two that are not UTF-8 and differ only in
// their odd byte.
TEST_P(WebServerTest, MetricsParseWithEverySensorUnderItsOwnLabels) {
  // Both must be set before start(): one failed reading then counts as a failure and raises its
  // alarm at the first evaluation.
  alarm_options_.hold_off[kAlarmReadingFailure] = 0;
  alarm_options_.failures_in_a_row = 1;
  WebOptions web;
  web.station_counters = [this] { return station_->counters(); };
  start(web);
  // A quote, a backslash and a newline each need an escape in this format, and the last byte is
  // not UTF-8. The two locations differ in that byte only, so they look the same once it is
  // replaced.
  const std::string odd_a("pen \"a\" \\ b\nc\xF8", 14);
  const std::string odd_b("pen \"a\" \\ b\nc\xF9", 14);
  for (const std::string& location : {odd_a, odd_b}) {
    OxygenRecord record;
    record.key = {location, 2, 1};
    record.time = now_ - 120;
    record.oxygen = location == odd_a ? 6.5 : 7.25;
    record.temperature = 14.5;
    record.salinity = 33.0;
    record.status = 1;
    // The reading is 120 s old and arrived 100 s ago. The expected 120 shows that the metric
    // counts from the reading's own time.
    record.received_at = now_ - 100;
    ASSERT_TRUE(storage_->add_oxygen(record));
  }
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_ - 60, 4.5)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen1/state/7/0/?state=injecting"), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload(record_request("/etc/pen1", 7, now_ - 60, 4.5)), "{\"result\": \"duplicate\"}");
  ASSERT_EQ(upload(record_request("/etc/pen2", 7, now_ - 30, -1.0, 0)), "{\"result\": \"stored\"}");
  ASSERT_EQ(upload("PUT //etc/pen2/state/7/0/?state=not_injecting"), "{\"result\": \"stored\"}");
  // A record stamped a day and more ahead, sent at two passes: kept apart once, come twice.
  for (int pass = 0; pass < 2; ++pass) {
    std::string reply = upload(record_request("/etc/pen1", 7, now_ + 90000, 7.0));
    ASSERT_EQ(reply.rfind("{\"result\": \"refused\"", 0), 0u) << reply;
  }
  // Not a request the station port knows. It is counted as refused, which makes 3 with the two
  // passes of the record from the future.
  upload("GARBAGE");
  alarms_->evaluate(now_);

  httplib::Result answer = client_->Get("/metrics");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::vector<std::string> samples = parsed_metrics(answer->body);
  ASSERT_FALSE(samples.empty());

  const std::string replaced = hex_of("pen \"a\" \\ b\nc\xEF\xBF\xBD");
  // The location label is the same for both odd stations, since both end in U+FFFD there. The key
  // label, which keeps the byte, is what makes their series distinct.
  auto odd_labels = [&](const std::string& location) {
    return "key=" + hex_of(web_sensor_key_text({location, 2, 1})) + ",location=" + replaced +
           ",logger=" + hex_of("2") + ",sensor=" + hex_of("1");
  };
  const std::string pen1 =
      "location=" + hex_of("/etc/pen1") + ",logger=" + hex_of("7") + ",sensor=" + hex_of("0");
  const std::string pen2 =
      "location=" + hex_of("/etc/pen2") + ",logger=" + hex_of("7") + ",sensor=" + hex_of("0");
  // Two fours that count different things: the stored records are the two written directly and one
  // each from pen1 and pen2, while the stored requests are those two uploads and the two states.
  // The future record is one refused record with two arrivals.
  const std::string expected[] = {
      "gauge farm_oxygen_milligrams_per_litre " + odd_labels(odd_a) + " 6.5",
      "gauge farm_oxygen_milligrams_per_litre " + odd_labels(odd_b) + " 7.25",
      "gauge farm_oxygen_milligrams_per_litre " + pen1 + " 4.5",
      "gauge farm_water_temperature_celsius " + pen1 + " 14.5",
      "gauge farm_reading_good " + pen1 + " 1.0",
      "gauge farm_reading_good " + pen2 + " 0.0",
      "gauge farm_seconds_since_record " + pen1 + " 60.0",
      "gauge farm_seconds_since_record " + odd_labels(odd_b) + " 120.0",
      "gauge farm_injecting " + pen1 + " 1.0",
      "gauge farm_injecting " + pen2 + " 0.0",
      "gauge farm_alarm_active kind=" + hex_of("reading_failure") + "," + pen2 + " 1.0",
      "gauge farm_records_stored  4.0",
      "gauge farm_refused_records  1.0",
      "gauge farm_refused_arrivals  2.0",
      "counter farm_station_requests_total result=" + hex_of("stored") + " 4.0",
      "counter farm_station_requests_total result=" + hex_of("duplicate") + " 1.0",
      "counter farm_station_requests_total result=" + hex_of("refused") + " 3.0",
      "counter farm_station_requests_total result=" + hex_of("storage_failure") + " 0.0",
  };
  std::string all;
  for (const std::string& line : samples) {
    all += line + "\n";
  }
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(samples.begin(), samples.end(), line), samples.end()) << line << "\n"
                                                                              << all;
  }
  // A failed reading gives no oxygen or temperature; pen1 has no alarm, pen2 no saturation.
  for (const std::string& absent :
       {"farm_oxygen_milligrams_per_litre " + pen2, "farm_water_temperature_celsius " + pen2,
        "farm_oxygen_saturation_percent " + pen2,
        "farm_alarm_active kind=" + hex_of("low_oxygen")}) {
    // pen1's 4.5 mg/l is below the low level, but that alarm still waits out its default hold-off
    // and must not be shown as active. The names are searched without the type, so they would be
    // found under any type.
    EXPECT_EQ(all.find(absent), std::string::npos) << absent << "\n" << all;
  }
  EXPECT_NE(all.find("gauge farm_oxygen_saturation_percent " + pen1 + " "), std::string::npos)
      << all;
}

INSTANTIATE_TEST_SUITE_P(Engines, WebServerTest,
                         testing::Values(TestEngine::kSqlite, TestEngine::kPostgres),
                         [](const testing::TestParamInfo<TestEngine>& info) {
                           // The engine's name ends each test's name, so a failure says which
                           // database it came from. googletest accepts only letters, digits and
                           // underscores here, and the names must differ.
                           return test_engine_name(info.param);
                         });

}  // namespace
}  // namespace data_server
