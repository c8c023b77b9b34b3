/*
 * Serves the farm's web pages, their JSON and CSV data and a metrics text from stored records.
 * WebFront reads each request whole and calls Router::answer, which feeds the bytes through a
 * RequestStream into cpp-httplib's routing. Most handlers registered in routes() run inside
 * with_storage, which leases a Storage from the Pool and turns thrown refusals and storage
 * failures into JSON errors. Alarms, forecasts and learned intervals come from the AlarmMonitor,
 * which may be null, so its users check for that. start() tries the storage, loads the chart files
 * and registers the routes before the front begins to accept.
 */
#include "tools/data_server/web_server.hpp"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "tools/data_server/clock_checks.hpp"
#include "tools/data_server/forecast.hpp"
#include "tools/data_server/injection_use.hpp"
#include "tools/data_server/json.hpp"
#include "tools/data_server/listing.hpp"
#include "tools/data_server/metrics.hpp"
#include "tools/data_server/request.hpp"
#include "tools/data_server/threshold_rules.hpp"
#include "tools/data_server/water_state.hpp"
#include "tools/data_server/web_assets.hpp"
#include "tools/data_server/web_inputs.hpp"

namespace data_server {

namespace {

// Longest user name taken from the proxy's header.
constexpr size_t kUserMax = 128;
// change_refusal compares this header with token_, the value that the page routes put in place of
// {{TOKEN}}.
constexpr const char kTokenHeader[] = "X-Farm-Token";

// The connections of the web port's threads: each request takes one and gives it back; one
// that failed is dropped, so that a lost database connection is opened anew.
}  // namespace

// The pool has no upper bound: it grows to as many connections as were leased at the same time,
// and these stay in idle until they are taken again or the pool is destroyed.
struct WebServer::Pool {
  explicit Pool(StorageFactory make) : factory(std::move(make)) {}

  // Hands out the connection given back last, or a new one when none is idle. Whatever the factory
  // throws on a failed opening goes on to the caller: start() reports it, with_storage answers
  // 503.
  std::unique_ptr<Storage> take() {
    {
      // The inner block ends the lock before factory() is called, so a slow opening does not hold
      // up threads that give or take idle connections. It also means that the factory can run in
      // several threads at once and must bear that.
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<Storage> storage = std::move(idle.back());
        idle.pop_back();
        return storage;
      }
    }
    return factory();
  }
  // Takes ownership. A connection that failed must not come here, because the next take() would
  // hand it straight out again; Lease sees to that.
  void give(std::unique_ptr<Storage> storage) {
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(storage));
  }

  StorageFactory factory;
  // Guards idle alone; factory is set in the constructor and not changed after it.
  std::mutex mutex;
  std::vector<std::unique_ptr<Storage>> idle;
};

namespace {

// A request that the front has read whole, for the routes: reads come from its bytes, the
// answer goes to the connection, all of it by the connection's write deadline (a client
// that stops reading its answer holds a worker that long at most).
class RequestStream : public httplib::Stream {
 public:
  // Keeps a reference, not a copy, so the connection must outlive the stream. Router::answer makes
  // sure of it by having the stream as a local of the call.
  explicit RequestStream(const WebConnection& connection) : connection_(connection) {}

  // Says whether bytes of the request are left. Nothing more is fetched from the socket, so there
  // is no waiting for input here.
  bool is_readable() const override {
    return read_ < connection_.request.size();
  }
  bool is_writable() const override {
    return std::chrono::steady_clock::now() < connection_.write_deadline;
  }
  // Copies the next part of the request and moves read_ on. With 100 bytes held and 90 read, a
  // call for 64 returns 10 and the one after it 0, which httplib takes as the end of the input.
  ssize_t read(char* ptr, size_t size) override {
    size_t count = std::min(size, connection_.request.size() - read_);
    std::memcpy(ptr, connection_.request.data() + read_, count);
    read_ += count;
    return static_cast<ssize_t>(count);
  }
  // Sends everything or returns -1; a partial count is not reported. Of 1000 bytes the kernel may
  // take 600 at first: sent becomes 600 and the loop goes on with the other 400 until the
  // deadline.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      // MSG_NOSIGNAL makes a connection closed by the client an error return instead of a SIGPIPE,
      // which would end the process by default. MSG_DONTWAIT makes a full send buffer return at
      // once, so that the time is spent in poll below, where the deadline bounds it.
      ssize_t n = send(connection_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      // A full buffer and an interrupted call are no failures: both go on to the deadline check
      // and are tried again. Other errors end the answer.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return -1;
      }
      // The time left is worked out afresh on each round, so a client that takes a few bytes at a
      // time gets no extension. It is cut to whole milliseconds: less than one left counts as
      // none.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          connection_.write_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return -1;
      }
      pollfd writable = {connection_.fd, POLLOUT, 0};
      // The result of poll is not needed. After a timeout the next round finds no time left, and
      // after an error on the socket the next send reports it.
      poll(&writable, 1, static_cast<int>(left.count()));
    }
    return static_cast<ssize_t>(size);
  }
  // httplib copies this address into request.remote_addr, from which origin_of takes the address
  // kept with a change.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.peer_address;
    port = connection_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = connection_.local_address;
    port = connection_.local_port;
  }
  socket_t socket() const override {
    return connection_.fd;
  }

 private:
  const WebConnection& connection_;
  // Bytes of the request already handed out. It stays at or below the request's size, so the
  // subtraction in read() cannot wrap around.
  size_t read_ = 0;
};

}  // namespace

// cpp-httplib's routing, fed by the front with whole requests instead of its own accept
// loop, whose reads wait afresh for every byte.
struct WebServer::Router : httplib::Server {
  // Runs one request through httplib and writes its answer to the connection. The true tells
  // httplib to close after this answer, so it does not look for a second request on the stream.
  // Deriving from httplib::Server is what gives access to the protected process_request.
  void answer(const WebConnection& connection) {
    RequestStream stream(connection);
    bool closed = false;
    process_request(stream, true, closed, [](httplib::Request&) {});
  }
};

namespace {

// A storage connection for one request.
class Lease {
 public:
  // Takes the connection at once. If the pool's factory throws, no Lease exists, its destructor
  // does not run and nothing is given back.
  explicit Lease(WebServer::Pool& pool) : pool_(pool), storage_(pool.take()) {}
  // Gives the connection back unless failed() was called; then storage_ is destroyed with the
  // lease, and a later take() that finds nothing idle opens a new one.
  ~Lease() {
    if (storage_ && !failed_) {
      pool_.give(std::move(storage_));
    }
  }
  // With a copy, two leases would stand for one connection, which must go back to the pool once.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Storage& operator*() {
    return *storage_;
  }
  Storage* operator->() {
    return storage_.get();
  }
  // Must be called before the lease goes out of scope, since the destructor decides by this flag.
  void failed() {
    failed_ = true;
  }

 private:
  WebServer::Pool& pool_;
  std::unique_ptr<Storage> storage_;
  bool failed_ = false;
};

// Builds 32 hexadecimal digits of 4 bits each, 128 bits in all. The remainder by 16 favours no
// digit, because 16 divides the generator's range of 2 to the power 32 evenly.
std::string random_token() {
  std::random_device device;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    token += digits[device() % 16];
  }
  return token;
}

// Returns the whole file as bytes, or an empty string when it cannot be opened. The /lib routes
// take the empty string to mean that the library is not installed.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps an absent parameter apart from an empty one: "?low=" gives an empty string, no "low" at
// all gives nullopt. The checks in the web_ functions receive that difference.
WebParam param(const httplib::Request& request, const char* name) {
  return request.has_param(name) ? WebParam(request.get_param_value(name)) : std::nullopt;
}

// The value of an input; its refusal is thrown, for the handler's catch to answer.
template <typename T>
T accepted(WebInput<T> input) {
  // The input holds either a value or a Refusal. Throwing the refusal lets a handler read its
  // inputs one after another without a test after each, but such a handler must run where Refusal
  // is caught: in with_storage or in the try of alarm_change.
  if (const Refusal* refusal = std::get_if<Refusal>(&input)) {
    throw *refusal;
  }
  return std::get<T>(std::move(input));
}

// The sensor a request names: by its key (what the pages send), or by location, logger and
// sensor (for scripts; only a location in UTF-8 can be named so from a page).
StationKey key_of(const httplib::Request& request) {
  // When both forms are given the key wins, and location, logger and sensor are not looked at.
  if (request.has_param("key")) {
    return accepted(web_sensor_key(param(request, "key")));
  }
  return accepted(web_station_key(param(request, "location"), param(request, "logger"),
                                  param(request, "sensor")));
}

// Adds members to an object that the caller has already begun and must end itself, unlike
// write_thresholds, which writes a whole object.
void write_key(JsonWriter& json, const StationKey& key) {
  json.key("location")
      .value(key.location)
      .key("logger")
      .value(key.logger)
      .key("sensor")
      .value(key.sensor)
      .key("key")
      .value(web_sensor_key_text(key));
}

// Writes every field, also those with their usual values, for readers that fill in a form or show
// a history. The overview uses the shorter write_levels instead.
void write_thresholds(JsonWriter& json, const Thresholds& t) {
  json.begin_object()
      .key("low")
      .value(t.low)
      .key("high")
      .value(t.high)
      .key("open")
      .value(t.open)
      .key("close")
      .value(t.close)
      .key("mode")
      .value(t.mode)
      .key("unit")
      .value(t.unit)
      .key("flow_rate")
      .value(t.flow_rate)
      .end_object();
}

// Writes one entry of the alarm list. In raised_at and cleared_at a 0 stands for "not yet" and is
// written as an empty optional, not as the time 0.
void write_alarm(JsonWriter& json, const AlarmState& alarm, int64_t now) {
  // A pause that has run out counts as none: with paused_until 1000 the alarm is paused at 999 and
  // no longer at 1000.
  bool paused = alarm.paused_until && now < *alarm.paused_until;
  const char* state = "pending";
  // A raised alarm keeps its raised, acknowledged or cleared state even during a pause; "paused"
  // replaces "pending" alone. The pause still shows in paused_until below.
  if (alarm.raised_at != 0) {
    state = alarm.active ? (alarm.acknowledged ? "acknowledged" : "raised") : "cleared";
  } else if (paused) {
    state = "paused";
  }
  json.begin_object();
  write_key(json, alarm.key);
  json.key("kind")
      .value(alarm.kind)
      .key("title")
      .value(alarm_title(alarm.kind))
      .key("state")
      .value(state)
      .key("active")
      .value(alarm.active)
      .key("acknowledged")
      .value(alarm.acknowledged)
      .key("raised_at")
      .value(alarm.raised_at == 0 ? std::optional<int64_t>() : alarm.raised_at)
      .key("cleared_at")
      .value(alarm.cleared_at == 0 ? std::optional<int64_t>() : alarm.cleared_at)
      .key("pending_since")
      .value(alarm.pending_since)
      .key("paused_until")
      .value(paused ? alarm.paused_until : std::nullopt)
      .key("detail")
      .value(alarm.detail)
      .end_object();
}

// A tile's thresholds: the levels, and the unit, flow rate and mode where not as usual.
void write_levels(JsonWriter& json, const Thresholds& t) {
  // The text written here is also the key by which /api/stations finds equal thresholds. A field
  // added to Thresholds must be written here wherever it differs from the usual, or two different
  // sets would share one place in threshold_sets.
  json.begin_object()
      .key("low")
      .value(t.low)
      .key("high")
      .value(t.high)
      .key("open")
      .value(t.open)
      .key("close")
      .value(t.close);
  if (t.unit != kUnitOxygen) {
    json.key("unit").value(t.unit);
  }
  if (t.flow_rate) {
    json.key("flow_rate").value(t.flow_rate);
  }
  // A reader takes a missing mode as "auto", just as a missing unit means kUnitOxygen and a
  // missing flow rate means that none is set.
  if (t.mode != "auto") {
    json.key("mode").value(t.mode);
  }
  json.end_object();
}

// An alarm on its sensor's tile, without the sensor's names: a pending one with what is seen
// and when it will be raised, the others as the alarm list has them.
void write_tile_alarm(JsonWriter& json, const AlarmState& alarm, const Thresholds& levels,
                      const AlarmOptions& options, int64_t now) {
  // The state is derived by the same steps as in write_alarm; a change to one needs the same
  // change in the other, or a tile and the alarm list would disagree.
  bool paused = alarm.paused_until && now < *alarm.paused_until;
  const char* state = "pending";
  if (alarm.raised_at != 0) {
    state = alarm.active ? (alarm.acknowledged ? "acknowledged" : "raised") : "cleared";
  } else if (paused) {
    state = "paused";
  }
  json.begin_object()
      .key("kind")
      .value(alarm.kind)
      .key("title")
      .value(alarm_title(alarm.kind))
      .key("state")
      .value(state);
  // From here on a member is written when it says something, which keeps the overview small; a
  // missing one means no, not yet or none.
  if (alarm.raised_at != 0) {
    json.key("raised_at").value(alarm.raised_at);
  }
  if (alarm.acknowledged) {
    json.key("acknowledged").value(true);
  }
  if (alarm.cleared_at != 0) {
    json.key("cleared_at").value(alarm.cleared_at);
  }
  if (paused) {
    json.key("paused_until").value(alarm.paused_until);
  }
  // The forecast of raising fits an alarm that is seen but neither raised nor paused.
  if (alarm.raised_at == 0 && alarm.pending_since && !paused) {
    // The alarm is due when its condition has lasted for the hold-off of its kind: pending since
    // 1000 with a hold-off of 600 gives raise_at 1600. A kind without an entry has a hold-off of 0
    // and gives 1000.
    auto hold_off = options.hold_off.find(alarm.kind);
    json.key("pending_since")
        .value(alarm.pending_since)
        .key("raise_at")
        .value(*alarm.pending_since + (hold_off != options.hold_off.end() ? hold_off->second : 0))
        .key("condition")
        .value(alarm_condition_text(alarm.kind, levels));
  }
  if (!alarm.detail.empty()) {
    json.key("detail").value(alarm.detail);
  }
  json.end_object();
}

// The flow rate by the changes kept (flow): before the first one the sensor had none; a
// sensor whose thresholds were set before changes were kept has its present one throughout.
void flow_since_set(std::vector<FlowRateChange>* flow, const std::optional<Thresholds>& set) {
  // The smallest possible time puts the present rate before every moment asked about. With one or
  // more changes kept nothing is added, so the time before the first change has no rate.
  if (flow->empty() && set) {
    flow->push_back({std::numeric_limits<int64_t>::min(), set->flow_rate});
  }
}

// What injection cost a sensor on each of days: its states from the one in force when the
// first day begins, counted by its station's interval; the flow rate as it was at each time.
std::vector<DayUse> sensor_injection_use(Storage& storage, const StationKey& key,
                                         const std::vector<DaySpan>& days, int64_t now,
                                         const AlarmOptions& alarm_options,
                                         const Thresholds& default_thresholds, int64_t* interval) {
  // The days must not be empty, as the first and the last of them bound the queries. The mark from
  // before the first day goes in ahead of the listed ones, and interval is filled in for the
  // caller to show.
  std::vector<InjectionMark> marks;
  auto mark = [&](const StateRecord& r) {
    // A state counts from the time of its record where it has one, else from when it was received.
    marks.push_back({r.record_time.value_or(r.received_at), injection_use_is_injecting(r.state)});
  };
  if (std::optional<StateRecord> first = storage.state_before(key, days.front().start)) {
    mark(*first);
  }
  ListFilter filter{key.location, key.logger, key.sensor, days.front().start, days.back().end};
  // The marks carry the record's time where there is one, so the range is asked for by that time
  // too; otherwise a state that arrived late could fall outside the day it belongs to.
  filter.states_by_record_time = true;
  storage.list_states(filter, mark);
  // effective_interval needs a place for this flag; the use per day does not depend on where the
  // interval came from.
  bool learned = false;
  *interval = effective_interval(read_sensor_facts(storage, key, default_thresholds), alarm_options,
                                 &learned);
  std::vector<FlowRateChange> flow;
  // The changes are read without a range, because the rate in force on the first day may have been
  // set long before it.
  ListFilter all{key.location, key.logger, key.sensor, std::nullopt, std::nullopt};
  storage.list_threshold_changes(all, [&](const ThresholdChange& change) {
    flow.push_back({change.at, change.thresholds.flow_rate});
  });
  // Must come after the listing, since it adds the present rate only to a list that is still
  // empty.
  flow_since_set(&flow, storage.thresholds(key));
  return injection_use_days(marks, *interval, days, flow, now);
}

// The name in a Host header, without its port: "farm.example", "127.0.0.1", "[::1]".
std::string host_name(const std::string& host) {
  // An IPv6 address has colons of its own, so its end is found by the bracket: "[::1]:8080" gives
  // "[::1]". With no closing bracket the text comes back whole, and is_address_literal then turns
  // it down.
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(0, end + 1);
  }
  // Without a colon find returns npos, and substr then returns the whole name.
  return host.substr(0, host.find(':'));
}

// Whether name is an IP address literal: no DNS name can be pointed at it.
bool is_address_literal(const std::string& name) {
  // From the second character on, the first one that is neither a hexadecimal digit, a colon nor a
  // dot must be the closing bracket. For "[::1]" that is position 4, the size of 5 less one.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  }
  // The dotted form holds nothing but digits and dots. An empty name, as from a request without a
  // Host header, is no address.
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

void reply_json(httplib::Response& response, const JsonWriter& json) {
  response.set_content(json.text(), "application/json; charset=utf-8");
}

// As reply_json, gzipped for a client that takes gzip: a large farm's overview shrinks
// tenfold.
void reply_json_gzip(const httplib::Request& request, httplib::Response& response,
                     const JsonWriter& json) {
  // Set before the form is chosen, so that the plain and the packed answer both tell a cache that
  // they depend on this request header.
  response.set_header("Vary", "Accept-Encoding");
  std::string accepted = request.get_header_value("Accept-Encoding");
  if (accepted.find("gzip") == std::string::npos) {
    reply_json(response, json);
    return;
  }
  std::string packed;
  // This compressor belongs to httplib's internal detail namespace and exists when httplib is
  // built with zlib support, so a change of the library or its build options can affect this
  // function.
  httplib::detail::gzip_compressor compressor;
  const std::string& text = json.text();
  // The whole text goes in with one call, and the true marks it as the last piece, so the gzip
  // stream is finished here. The callback may run several times, once for each block of output,
  // and returns true to go on.
  bool done = compressor.compress(text.data(), text.size(), true, [&](const char* data, size_t n) {
    packed.append(data, n);
    return true;
  });
  // Whatever was packed so far is dropped and the plain text sent. Content-Encoding is set after
  // this point, so the plain answer is not labelled as gzip.
  if (!done) {
    reply_json(response, json);
    return;
  }
  response.set_header("Content-Encoding", "gzip");
  response.set_content(packed, "application/json; charset=utf-8");
}

// Replaces the answer by an object with the single member "error" and sets the refusal's HTTP
// status. The reason goes to the client word for word.
void reply_refusal(httplib::Response& response, const Refusal& refusal) {
  JsonWriter json;
  json.begin_object().key("error").value(refusal.reason).end_object();
  response.status = refusal.status;
  reply_json(response, json);
}

}  // namespace

// Opens neither storage nor socket; start() does both. The alarms pointer is not owned: it may be
// null, and otherwise must stay valid as long as requests are served. The token is made once for
// each server object, so pages loaded from an earlier run are refused their changes.
WebServer::WebServer(WebOptions options, StorageFactory storage, AlarmMonitor* alarms)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>(std::move(storage))),
      alarms_(alarms),
      http_(std::make_unique<Router>()),
      token_(random_token()) {}

// The front's handler reaches http_ through this object, so the front is stopped before the
// members are destroyed.
WebServer::~WebServer() {
  stop();
}

// Returns false with *error filled in when the storage cannot be opened or the front cannot start.
// The front comes last, because requests may arrive as soon as it runs.
bool WebServer::start(std::string* error) {
  try {
    // Opens one connection and puts it in the pool. A database that cannot be opened thus shows at
    // the start, and the first request finds a connection ready.
    pool_->give(pool_->take());
  } catch (const StorageError& failure) {
    *error = failure.what();
    return false;
  }
  // Missing chart files do not stop the server: the strings stay empty and the two /lib routes
  // answer 404. The files are read once, so a new version of them shows after a restart.
  if (!options_.chart_library.empty()) {
    chart_script_ = read_file(options_.chart_library + "/uPlot.iife.min.js");
    chart_style_ = read_file(options_.chart_library + "/uPlot.min.css");
  }
  // The same 64 * 1024 = 65536 bytes as max_body below. Both limits apply to a request, so raising
  // one alone has no effect beyond the other.
  http_->set_payload_max_length(64 * 1024);
  // The route tables are filled before any worker can read them.
  routes();
  WebFrontOptions front;
  front.listen_address = options_.listen_address;
  front.port = options_.port;
  // At least two workers run even when the option asks for 0 or 1, so that one long request does
  // not hold up all the others.
  front.workers = std::max(2, options_.threads);
  front.per_address = options_.per_address;
  front.request_deadline_ms = options_.request_deadline_ms;
  front.max_body = 64 * 1024;
  front_ = std::make_unique<WebFront>(
      front, [this](const WebConnection& connection) { http_->answer(connection); });
  // With front_ empty again after a failure, stop() does nothing and front_counts() returns its
  // default counts.
  if (!front_->start(error)) {
    front_.reset();
    return false;
  }
  port_ = front_->port();
  return true;
}

// Does nothing before a successful start. The front is kept, so its counts can still be read
// afterwards. The destructor calls this again after an explicit stop, so WebFront::stop must bear
// a second call.
void WebServer::stop() {
  if (front_) {
    front_->stop();
  }
}

WebFront::Counts WebServer::front_counts() const {
  return front_ ? front_->counts() : WebFront::Counts();
}

// Registers the handlers and the helpers they share. The helpers are locals of this function and
// the handlers run long after it has returned, so handlers capture them by value; a capture by
// reference would dangle. The inner lambdas given to with_storage may capture by reference,
// because they run before the call returns.
void WebServer::routes() {
  httplib::Server& http = *http_;
  // Seconds since 1970, from the clock in the options where one is set, else from the system.
  auto now = [this] {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
  };
  // Runs body with a storage connection; refusals and storage failures become JSON errors.
  auto with_storage = [this](httplib::Response& response,
                             const std::function<void(Storage&)>& body) {
    // The handlers collect their text first and fill in the response last. An exception half way
    // through a listing therefore leaves nothing of it in the answer, and the error replaces it.
    try {
      // Inside the outer try, so a connection that cannot be opened is answered with 503 as well.
      // The lease ends before the outer catch blocks run.
      Lease storage(*pool_);
      try {
        body(*storage);
      } catch (const StorageError&) {
        // Marks the lease before the exception leaves this scope, since the lease is destroyed on
        // the way to the outer catch. A Refusal passes by this catch: bad input says nothing
        // against the connection, which goes back to the pool.
        storage.failed();
        throw;
      }
      // A connection whose files went away is not kept: the next request opens the file
      // again, and sees it once the farm has put it back.
      if (!storage->storage_health().empty()) {
        storage.failed();
      }
    } catch (const Refusal& refusal) {
      reply_refusal(response, refusal);
    } catch (const StorageError& failure) {
      std::fprintf(stderr, "data-server: web: storage failed: %s\n", failure.what());
      reply_refusal(response,
                    {503, std::string("the database failed (") + failure.what() + "); try again"});
    }
  };
  // A change must come from the server's own page.
  auto change_refusal = [this](const httplib::Request& request) -> std::optional<Refusal> {
    // A missing header reads as an empty string, which does not match the token and gets the
    // "token missing" text. The two checks after it apply when the client sends their headers, so
    // a client without them needs the token alone.
    std::string token = request.get_header_value(kTokenHeader);
    if (token != token_) {
      // Each start of the server makes a new token, so a token that is there but not this
      // run's comes from a page loaded before the restart.
      return Refusal{403, token.empty()
                              ? "this change must come from the farm's own page (token missing)"
                              : "this page is out of date, reload it"};
    }
    std::string origin = request.get_header_value("Origin");
    std::string host = request.get_header_value("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) {
      return Refusal{403, "this change must come from the farm's own page (other origin)"};
    }
    std::string site = request.get_header_value("Sec-Fetch-Site");
    // Browsers that send this header name the relation of the calling page to this server;
    // "same-site", "cross-site" and "none" are all refused.
    if (!site.empty() && site != "same-origin") {
      return Refusal{403, "this change must come from the farm's own page (cross-site)"};
    }
    return std::nullopt;
  };
  auto origin_of = [this](const httplib::Request& request) {
    ChangeOrigin origin{request.remote_addr, ""};
    // The user and forwarding headers are read when a user header is configured, which means that
    // a proxy sets them. Without one a client could write anything there, so the address is the
    // peer's and the user stays empty.
    if (!options_.user_header.empty()) {
      origin.user = utf8_clean(request.get_header_value(options_.user_header.c_str()));
      if (origin.user.size() > kUserMax) {
        // The limit counts bytes, so the cut can fall inside a UTF-8 character. The second
        // cleaning deals with a broken one at the end.
        origin.user.resize(kUserMax);
        origin.user = utf8_clean(origin.user);
      }
      std::string forwarded = request.get_header_value("X-Forwarded-For");
      if (!forwarded.empty()) {
        // The proxy appends the address it saw last.
        size_t comma = forwarded.rfind(',');
        std::string client = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        // Lists are commonly written with a space after the comma: "A, B" received from P gives
        // the client "B" and the address "B via P".
        client.erase(0, client.find_first_not_of(' '));
        origin.address = utf8_clean(client.substr(0, 64)) + " via " + request.remote_addr;
      }
    }
    return origin;
  };

  http.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // Runs before the routes, for pages and data alike. A browser treats a foreign name that
        // is pointed at this machine as a site of its own, whose pages could then read the
        // answers; hence names must be an address, localhost or listed in the options.
        std::string name = host_name(request.get_header_value("Host"));
        bool known = is_address_literal(name) || name == "localhost" ||
                     std::find(options_.host_names.begin(), options_.host_names.end(), name) !=
                         options_.host_names.end();
        // Unhandled lets httplib go on to the routes; Handled ends the request with the refusal
        // already in the response.
        if (known) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // The name comes from the client as it is, so it is cleaned before it goes into the JSON
        // text.
        reply_refusal(response, {421, "this server does not answer to the name " +
                                          utf8_clean(name) + " (see --web-host)"});
        return httplib::Server::HandlerResponse::Handled;
      });
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "same-origin");
    // The pages carry the token of this run, and a stored copy would hold an old one after a
    // restart. The policy below allows scripts and styles from this server's own files, so inline
    // ones in a page would not run.
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  });

  for (const WebAsset& asset : web_assets()) {
    std::string path(asset.path);
    // The length test keeps substr within the path and asks for at least one character before
    // ".html".
    bool page = path.size() > 5 && path.substr(path.size() - 5) == ".html";
    // "/overview.html" is served at "/", any other page at "/sensor", and the rest under
    // "/static", as "/app.js" at "/static/app.js". A further page therefore needs a route of its
    // own here, or it would share "/sensor".
    std::string route = page ? (path == "/overview.html" ? "/" : "/sensor") : "/static" + path;
    http.Get(route, [this, asset, page](const httplib::Request&, httplib::Response& response) {
      // A fresh copy for each request, as the token is written into it and the asset must keep its
      // placeholder.
      std::string body(asset.body);
      if (page) {
        size_t at = body.find("{{TOKEN}}");
        if (at != std::string::npos) {
          // 9 is the length of "{{TOKEN}}". The first occurrence is replaced, so a page should
          // hold the placeholder once.
          body.replace(at, 9, token_);
        }
      }
      response.set_content(body, std::string(asset.content_type));
    });
  }
  http.Get("/lib/uPlot.iife.min.js", [this](const httplib::Request&, httplib::Response& response) {
    if (chart_script_.empty()) {
      response.status = 404;
      response.set_content("chart library not installed", "text/plain");
      return;
    }
    response.set_content(chart_script_, "text/javascript; charset=utf-8");
  });
  http.Get("/lib/uPlot.min.css", [this](const httplib::Request&, httplib::Response& response) {
    if (chart_style_.empty()) {
      response.status = 404;
      response.set_content("chart library not installed", "text/plain");
      return;
    }
    response.set_content(chart_style_, "text/css; charset=utf-8");
  });

  // The overview: every station with its line and its sensors' tiles. Built for farms of
  // tens of thousands of sensors: a few queries in all, and what a tile does not need, or
  // what is as usual (status 1, mg/l, mode auto, no alarm, normal water), is left out. What
  // a farm's sensors share is said once: each distinct set of thresholds is listed once in
  // "threshold_sets" and named by its place there, on the station when all its sensors have
  // it, else on the sensor; a sensor's key is its station's key, "/", its number.
  http.Get("/api/stations", [=, this](const httplib::Request& request,
                                      httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      // With the key of a sensor, its station alone: what the sensor's own page shows.
      std::optional<StationKey> station_of;
      if (request.has_param("key")) {
        // Thrown from inside with_storage, so a malformed key becomes a JSON error.
        station_of = key_of(request);
      }
      // One time for the whole answer, so that pauses, late sensors and the ages of readings agree
      // with each other and with "now".
      int64_t at = now();
      // A copy of the monitor's list. The by_sensor map below points into it, so it must not be
      // changed while the answer is written.
      std::vector<AlarmState> alarms = alarms_ ? alarms_->current() : std::vector<AlarmState>();
      AlarmOptions alarm_options = alarms_ ? alarms_->options() : AlarmOptions();
      // Kept by the alarm evaluation: the overview reads no hour of records per sensor.
      std::shared_ptr<const ForecastMap> forecasts =
          alarms_ ? alarms_->forecasts() : std::make_shared<ForecastMap>();
      JsonWriter json;
      json.begin_object().key("now").value(at);
      TimeRefusals refusals = storage.time_refusals(at - kClockWindow);
      bool suspect = server_clock_suspect(refusals);
      json.key("server_clock").begin_object().key("suspect").value(suspect);
      // Counted only when some station was refused for its time.
      if (refusals.stations_refused > 0) {
        json.key("stations_heard").value(refusals.stations_heard);
      }
      json.key("stations_refused")
          .value(refusals.stations_refused)
          .key("text")
          .value(suspect ? "Records of " + std::to_string(refusals.stations_refused) + " of " +
                               std::to_string(refusals.stations_heard) +
                               " stations heard in the last hour were refused for their time: "
                               "the server's clock may be wrong."
                         : std::string())
          .end_object();
      // An empty text means healthy. The same text decides in with_storage whether the connection
      // goes back to the pool.
      std::string health = storage.storage_health();
      json.key("storage")
          .begin_object()
          .key("ok")
          .value(health.empty())
          .key("text")
          .value(health.empty() ? std::string()
                                : "The database cannot store records: " + health +
                                      ". Nothing is acknowledged until it is put back or the "
                                      "server restarted; the stations keep their records and "
                                      "send them then.")
          .end_object();
      int64_t refused = 0;
      // The empty filter lists the refused records of all sensors; they are counted, not kept.
      storage.list_refused({}, [&](const RefusedRecord&) { ++refused; });
      json.key("refused").value(refused);
      json.key("default_thresholds");
      write_thresholds(json, options_.default_thresholds);
      // The alarms by sensor, to go with its row.
      std::map<std::tuple<std::string, int32_t, int32_t>, std::vector<const AlarmState*>> by_sensor;
      for (const AlarmState& alarm : alarms) {
        by_sensor[{alarm.key.location, alarm.key.logger, alarm.key.sensor}].push_back(&alarm);
      }
      // The distinct thresholds, by their JSON text, with their place in threshold_sets.
      std::unordered_map<std::string, int64_t> threshold_places;
      // A second writer, because new sets turn up while the stations are being written to the
      // first. Its text is joined on at the end.
      JsonWriter threshold_sets;
      threshold_sets.begin_array();
      auto threshold_place = [&](const Thresholds& levels) {
        JsonWriter one;
        write_levels(one, levels);
        // The size is taken before the insertion: the first set gets place 0, the next different
        // one 1. For a set already known nothing is inserted and its old place is returned.
        // Writing the set just when it was added keeps places and array positions the same.
        auto [found, added] =
            threshold_places.try_emplace(one.text(), static_cast<int64_t>(threshold_places.size()));
        if (added) {
          write_levels(threshold_sets, levels);
        }
        return found->second;
      };
      // One station (location and logger) at a time: its line, then its sensors.
      std::vector<SensorOverview> station;
      // Runs alongside station, as does seen: index i means the same sensor in all three.
      std::vector<std::optional<int64_t>> places;
      auto write_station = [&] {
        // Lets the call after the listing pass when there was no sensor at all; below this point
        // front() and min_element have at least one entry.
        if (station.empty()) {
          return;
        }
        struct Seen {
          int64_t interval;
          const char* source;
          bool late;
        };
        std::vector<Seen> seen;
        int64_t last_seen = 0;
        std::optional<int64_t> offset;
        for (const SensorOverview& sensor : station) {
          // The interval set for the sensor comes first, then a learned one, then the default. A
          // set value of 0 or less counts as not set, and an interval the monitor has seen but not
          // learned leaves the default in place.
          Seen one{alarm_options.default_interval, "default", false};
          std::optional<IntervalSeen> known =
              alarms_ ? alarms_->interval_seen(sensor.key) : std::nullopt;
          if (sensor.interval && *sensor.interval > 0) {
            one = {*sensor.interval, "set", false};
          } else if (known && known->learned) {
            one = {known->seconds, "learned", false};
          }
          // A last_received of 0 means that nothing was received, which is late whatever the
          // interval.
          one.late = sensor.last_received == 0 ||
                     silent_at(sensor.last_received, one.interval, at, alarm_options);
          seen.push_back(one);
          last_seen = std::max(last_seen, sensor.last_received);
          // The smallest offset among the sensors stands for the station: 40 and 3 give 3. Sensors
          // without one are passed over.
          if (sensor.clock_offset && (!offset || *sensor.clock_offset < *offset)) {
            offset = sensor.clock_offset;
          }
        }
        // The station's interval is its sensors' shortest: they are sampled together.
        const Seen& line =
            *std::min_element(seen.begin(), seen.end(),
                              [](const Seen& a, const Seen& b) { return a.interval < b.interval; });
        // Refers into station, so the clear() at the end must stay after its last use.
        const StationKey& first = station.front().key;
        places.clear();
        // An unset sensor gets no place, which tells the reader to use default_thresholds.
        for (const SensorOverview& sensor : station) {
          places.push_back(sensor.thresholds
                               ? std::optional<int64_t>(threshold_place(*sensor.thresholds))
                               : std::nullopt);
        }
        // The place of the thresholds all the station's sensors have, or -1 when they differ
        // or none is set. (A plain number: GCC 12 at -O3 takes an optional here for unset.)
        int64_t shared = -1;
        // Places 2, 2, 2 give shared 2, written once on the station. Places 2, 2 and none leave
        // -1, and the first two sensors each write their 2.
        if (places.front() &&
            std::all_of(places.begin(), places.end(), [&](const std::optional<int64_t>& place) {
              return place == places.front();
            })) {
          shared = *places.front();
        }
        json.begin_object()
            .key("location")
            .value(first.location)
            .key("logger")
            .value(first.logger)
            .key("key")
            .value(web_station_key_text(first));
        if (shared >= 0) {
          json.key("thresholds").value(shared);
        }
        json.key("interval").value(line.interval).key("interval_source").value(line.source);
        if (last_seen != 0) {
          json.key("last_seen").value(last_seen);
        }
        // The station is late when all its sensors are. A single silent sensor shows through its
        // own late flag, which goes into water_state below.
        if (std::all_of(seen.begin(), seen.end(), [](const Seen& one) { return one.late; })) {
          json.key("late").value(true);
        }
        // The station's clock from the record that came soonest after it was taken in the
        // last hour; none: nothing arrived in that hour.
        if (offset) {
          // The offset is written even when it is small; the text is added when clock_off_text has
          // something to say about it.
          json.key("clock").begin_object().key("offset").value(*offset);
          std::string text = clock_off_text(*offset);
          if (!text.empty()) {
            json.key("text").value(text);
          }
          json.end_object();
        }
        json.key("sensors").begin_array();
        for (size_t i = 0; i < station.size(); ++i) {
          const SensorOverview& sensor = station[i];
          // value_or returns a temporary, which the const reference keeps alive to the end of this
          // round of the loop.
          const Thresholds& levels = sensor.thresholds.value_or(options_.default_thresholds);
          json.begin_object().key("sensor").value(sensor.key.sensor);
          Water water = water_state(sensor.latest, levels, seen[i].late);
          if (water != Water::kNormal) {
            json.key("water").value(water_name(water));
          }
          if (sensor.latest) {
            const OxygenRecord& r = *sensor.latest;
            json.key("latest").begin_object().key("time").value(r.time);
            // Another status than 1 takes the place of the readings, so a tile shows either a
            // status or values.
            if (r.status != 1) {
              json.key("status").value(r.status);
            } else {
              json.key("oxygen")
                  .value(r.oxygen)
                  .key("temperature")
                  .value(r.temperature)
                  .key("saturation")
                  .value(reading_saturation(r));
            }
            // Counted from record_order_time, the time by which records are ordered, which need
            // not be the "time" written above.
            json.key("seconds_since").value(at - record_order_time(r)).end_object();
          }
          if (sensor.state) {
            json.key("state").value(sensor.state->state);
          }
          if (!injection_use_has_valve(sensor.key.sensor)) {
            json.key("no_valve").value(true);
          }
          // Written when the station has no shared place. With no place on the sensor or the
          // station, the default thresholds apply.
          if (places[i] && shared < 0) {
            json.key("thresholds").value(*places[i]);
          }
          auto found = by_sensor.find({sensor.key.location, sensor.key.logger, sensor.key.sensor});
          if (found != by_sensor.end()) {
            json.key("alarms").begin_array();
            // The levels go along because the text of a pending alarm's condition is made from
            // them.
            for (const AlarmState* alarm : found->second) {
              write_tile_alarm(json, *alarm, levels, alarm_options, at);
            }
            json.end_array();
          }
          // Kept by the alarm evaluation: the overview reads no hour of records per sensor.
          auto forecast = forecasts->find(
              std::make_tuple(sensor.key.location, sensor.key.logger, sensor.key.sensor));
          // A steady pen's forecast says nothing a tile needs (its page shows it).
          if (forecast != forecasts->end() && !forecast->second.steady) {
            json.key("forecast");
            forecast_write_json(json, forecast->second, at);
          }
          json.end_object();
        }
        json.end_array().end_object();
        // Empties the list for the next station.
        station.clear();
      };
      json.key("stations").begin_array();
      // Stations are told apart by a change of location or logger from one sensor to the next.
      // This relies on the storage giving a station's sensors one after another; otherwise the
      // station would appear more than once.
      storage.overview(at - kClockWindow, station_of, [&](const SensorOverview& sensor) {
        if (!station.empty() && (station.front().key.location != sensor.key.location ||
                                 station.front().key.logger != sensor.key.logger)) {
          write_station();
        }
        station.push_back(sensor);
      });
      // The last station has no following sensor whose arrival would write it.
      write_station();
      json.end_array();
      // The sets are complete once the last station is written, so they can join the answer no
      // earlier. raw puts in the finished array as it stands.
      threshold_sets.end_array();
      json.key("threshold_sets");
      json.raw(threshold_sets.text());
      json.end_object();
      reply_json_gzip(request, response, json);
    });
  });

  // Every sensor from the overview's few queries and the counts from one more; the alarms
  // from the monitor's memory.
  http.Get("/metrics", [=, this](const httplib::Request&, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      std::vector<SensorOverview> sensors;
      storage.overview(now() - kClockWindow, std::nullopt,
                       [&](const SensorOverview& sensor) { sensors.push_back(sensor); });
      StoredCounts counts = storage.stored_counts();
      std::vector<AlarmState> alarms = alarms_ ? alarms_->current() : std::vector<AlarmState>();
      // Stays empty when the options have no source of counters; metrics_text then gets a null
      // pointer. The pointer leads into this local and holds for the call alone.
      std::optional<ServerCounters> station;
      if (options_.station_counters) {
        station = options_.station_counters();
      }
      response.set_content(
          metrics_text(sensors, alarms, counts, station ? &*station : nullptr, now()),
          kMetricsContentType);
    });
  });

  // The range of a records request: from/to in seconds since 1970, the last day by default.
  auto range_of = [=, this](const httplib::Request& request, ListFilter* filter) {
    WebRange range = accepted(
        web_range(param(request, "from"), param(request, "to"), now(), options_.max_range));
    // Refusals from here are thrown, so range_of must be called inside with_storage. After it
    // returns, from, to and the three names are set, which is why the handlers dereference them
    // without a test.
    StationKey key = key_of(request);
    filter->location = key.location;
    filter->logger = key.logger;
    filter->sensor = key.sensor;
    filter->from = range.from;
    filter->to = range.to;
  };

  http.Get("/api/records", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
      range_of(request, &filter);
      // The rows are kept because the answer is written by columns: each array goes once through
      // all the rows, and index i means the same record in every array.
      std::vector<OxygenRecord> rows;
      storage.list_oxygen(filter, [&](const OxygenRecord& r) { rows.push_back(r); });
      JsonWriter json;
      json.begin_object().key("from").value(*filter.from).key("to").value(*filter.to);
      auto column = [&](const char* name, const std::function<void(const OxygenRecord&)>& cell) {
        json.key(name).begin_array();
        for (const OxygenRecord& r : rows) {
          cell(r);
        }
        json.end_array();
      };
      column("time", [&](const OxygenRecord& r) { json.value(r.time); });
      column("oxygen", [&](const OxygenRecord& r) { json.value(r.oxygen); });
      column("temperature", [&](const OxygenRecord& r) { json.value(r.temperature); });
      column("depth", [&](const OxygenRecord& r) { json.value(r.depth); });
      column("salinity", [&](const OxygenRecord& r) { json.value(r.salinity); });
      column("status", [&](const OxygenRecord& r) { json.value(r.status); });
      // For a sensor whose levels are % saturation, the chart draws this against them.
      column("saturation", [&](const OxygenRecord& r) { json.value(reading_saturation(r)); });
      column("received_at", [&](const OxygenRecord& r) { json.value(r.received_at); });
      json.end_object();
      reply_json(response, json);
    });
  });

  http.Get("/api/records.csv", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
      range_of(request, &filter);
      // The table is built in memory, so that a storage failure during the listing can still be
      // answered as a JSON error with its own status.
      std::ostringstream csv;
      list_oxygen_csv(storage, filter, csv);
      // The range goes into the file name: from 1000 to 2000 gives "oxygen-1000-2000.csv".
      response.set_header("Content-Disposition", "attachment; filename=\"oxygen-" +
                                                     std::to_string(*filter.from) + "-" +
                                                     std::to_string(*filter.to) + ".csv\"");
      response.set_content(csv.str(), "text/csv; charset=utf-8");
    });
  });

  http.Get("/api/states", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
      range_of(request, &filter);
      // Fits the "time" written for each state, which is its record's time where there is one.
      filter.states_by_record_time = true;
      JsonWriter json;
      json.begin_object().key("states").begin_array();
      // The state in force when the range begins, so that its band starts at the left edge.
      std::optional<StateRecord> first =
          storage.state_before({*filter.location, *filter.logger, *filter.sensor}, *filter.from);
      auto write = [&](const StateRecord& r) {
        json.begin_object()
            .key("time")
            .value(r.record_time.value_or(r.received_at))
            .key("state")
            .value(r.state)
            .key("received_at")
            .value(r.received_at)
            .end_object();
      };
      // Goes out ahead of the listing and through the same writer. Its time can lie before "from".
      if (first) {
        write(*first);
      }
      storage.list_states(filter, write);
      json.end_array().end_object();
      reply_json(response, json);
    });
  });

  http.Get("/api/thresholds",
           [=, this](const httplib::Request& request, httplib::Response& response) {
             with_storage(response, [&](Storage& storage) {
               StationKey key = key_of(request);
               std::optional<Thresholds> set = storage.thresholds(key);
               JsonWriter json;
               json.begin_object().key("thresholds");
               write_thresholds(json, set.value_or(options_.default_thresholds));
               // Tells thresholds of the sensor's own from the defaults that stand in for them,
               // even when the values are equal.
               json.key("set").value(set.has_value()).key("default");
               write_thresholds(json, options_.default_thresholds);
               json.key("forecast");
               forecast_write_json(json, alarms_ ? alarms_->forecast(key) : std::nullopt, now());
               // The modes the form offers, the first the default.
               json.key("modes").begin_array();
               for (std::string_view mode : kThresholdModes) {
                 json.value(mode);
               }
               json.end_array();
               json.key("changes").begin_array();
               // No from or to: the history of changes is given from its beginning.
               ListFilter filter{key.location, key.logger, key.sensor, std::nullopt, std::nullopt};
               storage.list_threshold_changes(filter, [&](const ThresholdChange& change) {
                 json.begin_object().key("at").value(change.at).key("thresholds");
                 write_thresholds(json, change.thresholds);
                 json.key("address")
                     .value(change.origin.address)
                     .key("user")
                     .value(change.origin.user)
                     .end_object();
               });
               json.end_array().end_object();
               reply_json(response, json);
             });
           });

  http.Post("/api/thresholds",
            [=, this](const httplib::Request& request, httplib::Response& response) {
              // Checked before a storage connection is taken, so a refused change costs no
              // database work.
              if (auto refusal = change_refusal(request)) {
                reply_refusal(response, *refusal);
                return;
              }
              with_storage(response, [&](Storage& storage) {
                StationKey key = key_of(request);
                // The sensor's present thresholds, or the defaults when it has none, go to the
                // form check together with the inputs.
                Thresholds kept = storage.thresholds(key).value_or(options_.default_thresholds);
                Thresholds thresholds = accepted(web_threshold_form(
                    param(request, "low"), param(request, "high"), param(request, "open"),
                    param(request, "close"), param(request, "mode"), param(request, "unit"),
                    param(request, "flow_rate"), kept));
                // Reached when the whole form was accepted: accepted throws before this line
                // otherwise, and nothing is stored. The answer repeats what was stored.
                storage.set_thresholds(key, thresholds, now(), origin_of(request));
                JsonWriter json;
                json.begin_object().key("thresholds");
                write_thresholds(json, thresholds);
                json.end_object();
                reply_json(response, json);
              });
            });

  // What the sensor page needs before it loads a range: how long the pen has reported
  // (its first and latest record) and its station's interval.
  http.Get("/api/sensor", [=, this](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      StationKey key = key_of(request);
      AlarmOptions alarm_options = alarms_ ? alarms_->options() : AlarmOptions();
      SensorFacts facts = read_sensor_facts(storage, key, options_.default_thresholds);
      bool learned = false;
      // An interval set for the sensor is reported below as "set"; otherwise the flag filled in
      // here chooses between "learned" and "default".
      int64_t interval = effective_interval(facts, alarm_options, &learned);
      JsonWriter json;
      json.begin_object();
      write_key(json, key);
      // The first of facts.recent is taken as the latest record, so that list has to be newest
      // first. A sensor without records gets an empty latest_time.
      json.key("now")
          .value(now())
          .key("first_time")
          .value(storage.first_oxygen_time(key))
          .key("latest_time")
          .value(facts.recent.empty() ? std::optional<int64_t>()
                                      : record_order_time(facts.recent.front()))
          .key("interval")
          .begin_object()
          .key("seconds")
          .value(interval)
          .key("source")
          .value(facts.interval ? "set" : (learned ? "learned" : "default"))
          .end_object()
          .end_object();
      reply_json(response, json);
    });
  });

  // Injection per day: the days are the page's own (its local days), given by their starts.
  auto injection_of = [=, this](Storage& storage, const httplib::Request& request, StationKey* key,
                                int64_t* interval) {
    *key = key_of(request);
    // Shared by the JSON and the CSV route, so both count the same way. The key and interval go
    // back through the pointers; a malformed day list is thrown as a refusal.
    std::vector<DaySpan> days =
        accepted(web_day_starts(param(request, "days"), options_.max_range));
    AlarmOptions alarm_options = alarms_ ? alarms_->options() : AlarmOptions();
    return sensor_injection_use(storage, *key, days, now(), alarm_options,
                                options_.default_thresholds, interval);
  };
  http.Get("/api/injection", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      StationKey key;
      int64_t interval = 0;
      std::vector<DayUse> uses = injection_of(storage, request, &key, &interval);
      JsonWriter json;
      json.begin_object();
      write_key(json, key);
      // On this board only sensors 0 and 1 drive a valve; the others' states are what their
      // thresholds call for.
      json.key("valve").value(injection_use_has_valve(key.sensor));
      json.key("interval").value(interval).key("days").begin_array();
      for (const DayUse& use : uses) {
        json.begin_object()
            .key("start")
            .value(use.day.start)
            .key("end")
            .value(use.day.end)
            .key("seconds")
            .value(use.seconds)
            .key("kg")
            .value(use.kg)
            .end_object();
      }
      json.end_array().end_object();
      reply_json(response, json);
    });
  });
  // Every sensor's injection on one of the page's days (days=start,end: its local day), and
  // the farm's kilograms of oxygen: the tiles' hours and the overview's total. One listing of
  // the day's states for the whole farm, not a query per sensor.
  http.Get("/api/injection/farm", [=, this](const httplib::Request& request,
                                            httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      std::vector<DaySpan> days =
          accepted(web_day_starts(param(request, "days"), options_.max_range));
      // The rest of this handler reads days.front() and the first result alone, so anything but
      // one day is refused here.
      if (days.size() != 1) {
        throw Refusal{400, "days must be the start and the end of one day"};
      }
      AlarmOptions alarm_options = alarms_ ? alarms_->options() : AlarmOptions();
      using Id = std::tuple<std::string, int32_t, int32_t>;
      // What is gathered about one sensor from the separate listings before its use is worked out.
      struct Sensor {
        StationKey key;
        std::vector<InjectionMark> marks;
        std::vector<FlowRateChange> flow;
        std::optional<Thresholds> set;
        int64_t interval = 0;
      };
      std::map<Id, Sensor> sensors;
      // Makes the entry on first mention, so a sensor known from its states or thresholds alone is
      // counted too; its interval stays 0 until the loop below puts in the default. References
      // into a std::map stay valid while other entries are added.
      auto sensor_of = [&](const StationKey& key) -> Sensor& {
        Sensor& sensor = sensors[{key.location, key.logger, key.sensor}];
        sensor.key = key;
        return sensor;
      };
      // Starts at the default, so the range below also covers sensors that first turn up in a
      // listing and get that interval.
      int64_t longest = alarm_options.default_interval;
      for (const StationKey& key : storage.sensors()) {
        Sensor& sensor = sensor_of(key);
        std::optional<int64_t> set = storage.interval(key);
        std::optional<IntervalSeen> seen = alarms_ ? alarms_->interval_seen(key) : std::nullopt;
        // The interval set for the sensor wins when above 0, then the one the monitor has seen,
        // then the default.
        sensor.interval = set && *set > 0 ? *set
                          : seen          ? seen->seconds
                                          : alarm_options.default_interval;
        longest = std::max(longest, sensor.interval);
      }
      // A state counts for at most three intervals: none from before that reaches the day.
      ListFilter filter;
      // One listing serves all sensors, so it reaches back far enough for the slowest: with a
      // longest interval of 600 s and three intervals it begins 1800 s before the day.
      filter.from = days.front().start - kInjectionUseIntervals * longest;
      filter.to = days.front().end;
      filter.states_by_record_time = true;
      storage.list_states(filter, [&](const StateRecord& r) {
        sensor_of(r.key).marks.push_back(
            {r.record_time.value_or(r.received_at), injection_use_is_injecting(r.state)});
      });
      // The empty filter takes in all sensors and all times, as the rate in force on the day may
      // have been set long before.
      storage.list_threshold_changes({}, [&](const ThresholdChange& change) {
        sensor_of(change.key).flow.push_back({change.at, change.thresholds.flow_rate});
      });
      // The present thresholds are kept for flow_since_set, which needs them where no change was
      // kept.
      storage.list_thresholds(
          {}, [&](const SensorThresholds& entry) { sensor_of(entry.key).set = entry.thresholds; });
      JsonWriter json;
      json.begin_object()
          .key("start")
          .value(days.front().start)
          .key("end")
          .value(days.front().end)
          .key("sensors")
          .begin_array();
      // Stays empty when no sensor has kilograms to give, which differs from a total of 0. Sensors
      // with none, 1.5 and 2 give 3.5.
      std::optional<double> total;
      int64_t at = now();
      for (auto& [id, sensor] : sensors) {
        flow_since_set(&sensor.flow, sensor.set);
        // Still 0 for sensors that came from a listing and not from storage.sensors().
        if (sensor.interval <= 0) {
          sensor.interval = alarm_options.default_interval;
        }
        DayUse use = injection_use_days(sensor.marks, sensor.interval, days, sensor.flow, at)[0];
        // Added before the test below, so leaving a sensor out of the list cannot change the
        // total.
        if (use.kg) {
          total = total.value_or(0) + *use.kg;
        }
        if (use.seconds == 0 && !use.kg) {
          continue;  // nothing to show on its tile
        }
        json.begin_object().key("key").value(web_sensor_key_text(sensor.key));
        json.key("seconds").value(use.seconds);
        if (use.kg) {
          json.key("kg").value(*use.kg);
        }
        json.end_object();
      }
      json.end_array().key("total_kg").value(total).end_object();
      reply_json_gzip(request, response, json);
    });
  });
  http.Get("/api/injection.csv", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      StationKey key;
      int64_t interval = 0;
      std::vector<DayUse> uses = injection_of(storage, request, &key, &interval);
      std::ostringstream csv;
      // Writes the same uses that /api/injection gives. The file name runs from the start of the
      // first day to the end of the last.
      list_injection_csv(key, uses, csv);
      response.set_header("Content-Disposition", "attachment; filename=\"oxygen-use-" +
                                                     std::to_string(uses.front().day.start) + "-" +
                                                     std::to_string(uses.back().day.end) +
                                                     ".csv\"");
      response.set_content(csv.str(), "text/csv; charset=utf-8");
    });
  });

  // The records kept apart, oldest first; location, logger and sensor filter when given.
  http.Get("/api/refused", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
      // Any one of the three leads to key_of, which asks for a whole sensor; with none of them the
      // filter stays empty and all refused records are listed.
      if (request.has_param("location") || request.has_param("logger") ||
          request.has_param("sensor")) {
        StationKey key = key_of(request);
        filter.location = key.location;
        filter.logger = key.logger;
        filter.sensor = key.sensor;
      }
      JsonWriter json;
      json.begin_object().key("refused").begin_array();
      storage.list_refused(filter, [&](const RefusedRecord& r) {
        json.begin_object().key("id").value(r.id);
        // A refused record may have no known sensor. The three names are then written as null, so
        // that they are present in each entry, while "key" is left out.
        if (r.key) {
          write_key(json, *r.key);
        } else {
          json.key("location").null().key("logger").null().key("sensor").null();
        }
        json.key("record_time")
            .value(r.record_time)
            .key("first_at")
            .value(r.first_at)
            .key("last_at")
            .value(r.last_at)
            .key("count")
            .value(r.count)
            .key("cause")
            .value(r.cause)
            .key("reason")
            .value(r.reason)
            .key("request")
            .value(printable_text(r.raw))
            .end_object();
      });
      json.end_array().end_object();
      reply_json(response, json);
    });
  });

  http.Get("/api/alarms", [=, this](const httplib::Request&, httplib::Response& response) {
    // Needs no storage connection, so the list can be read even while the database fails. Without
    // a monitor it is empty.
    int64_t at = now();
    JsonWriter json;
    json.begin_object().key("now").value(at).key("alarms").begin_array();
    if (alarms_ != nullptr) {
      for (const AlarmState& alarm : alarms_->current()) {
        write_alarm(json, alarm, at);
      }
    }
    json.end_array().end_object();
    reply_json(response, json);
  });

  http.Get("/api/alarms/history",
           [=](const httplib::Request& request, httplib::Response& response) {
             with_storage(response, [&](Storage& storage) {
               ListFilter filter;
               if (request.has_param("location") || request.has_param("key")) {
                 StationKey key = key_of(request);
                 filter.location = key.location;
                 filter.logger = key.logger;
                 filter.sensor = key.sensor;
               }
               // No end is set, so the events run up to the present. This function returns a time
               // and not a WebInput, hence no accepted around it.
               filter.from = web_history_from(param(request, "from"), now());
               JsonWriter json;
               json.begin_object().key("events").begin_array();
               storage.list_alarm_events(filter, [&](const AlarmEvent& event) {
                 json.begin_object();
                 write_key(json, event.key);
                 json.key("kind")
                     .value(event.kind)
                     .key("event")
                     .value(event.event)
                     .key("at")
                     .value(event.at)
                     .key("address")
                     .value(event.origin.address)
                     .key("user")
                     .value(event.origin.user)
                     .key("detail")
                     .value(event.detail)
                     .end_object();
               });
               json.end_array().end_object();
               reply_json(response, json);
             });
           });

  // acknowledge, pause, resume: the same checks, then the monitor's answer.
  auto alarm_change =
      [=, this](
          const char* path,
          const std::function<bool(const httplib::Request&, const StationKey&, const std::string&,
                                   const ChangeOrigin&, std::string*)>& action) {
        // The member http_ is used because capturing the local reference http by value would try
        // to copy the server. The action is copied into the handler, which outlives this call. No
        // Lease is taken: the action goes to the alarm monitor, and a StorageError from it is
        // caught below.
        http_->Post(path, [=, this](const httplib::Request& request, httplib::Response& response) {
          if (auto refusal = change_refusal(request)) {
            reply_refusal(response, *refusal);
            return;
          }
          try {
            // Checked before the action runs, so the actions below may use alarms_ without a test
            // of their own.
            if (alarms_ == nullptr) {
              throw Refusal{404, "this server computes no alarms"};
            }
            StationKey key = key_of(request);
            std::string kind = accepted(web_alarm_kind(param(request, "kind")));
            std::string error;
            // An action that returns false must have put its reason in error, which becomes the
            // text of the 409.
            if (!action(request, key, kind, origin_of(request), &error)) {
              throw Refusal{409, error};
            }
            JsonWriter json;
            json.begin_object().key("done").value(true).end_object();
            reply_json(response, json);
          } catch (const Refusal& refusal) {
            reply_refusal(response, refusal);
          } catch (const StorageError& failure) {
            std::fprintf(stderr, "data-server: web: storage failed: %s\n", failure.what());
            reply_refusal(response, {503, "the database failed; try again"});
          }
        });
      };
  alarm_change("/api/alarms/acknowledge",
               [this](const httplib::Request&, const StationKey& key, const std::string& kind,
                      const ChangeOrigin& origin, std::string* error) {
                 // An empty kind passes web_alarm_kind, so it is turned down here: an
                 // acknowledgement is for one named alarm. Pause and resume hand the kind to the
                 // monitor as it is.
                 if (kind.empty()) {
                   *error = "which alarm: kind is needed";
                   return false;
                 }
                 return alarms_->acknowledge(key, kind, origin, error);
               });
  alarm_change("/api/alarms/pause",
               [this](const httplib::Request& request, const StationKey& key,
                      const std::string& kind, const ChangeOrigin& origin, std::string* error) {
                 // The request gives minutes and the monitor takes seconds; web_pause_seconds
                 // converts and checks.
                 WebInput<int64_t> seconds = web_pause_seconds(param(request, "minutes"));
                 // The reason goes out through error, so the client gets it with the 409 of
                 // alarm_change. Nothing is paused in that case.
                 if (const Refusal* refusal = std::get_if<Refusal>(&seconds)) {
                   *error = refusal->reason;
                   return false;
                 }
                 return alarms_->pause(key, kind, std::get<int64_t>(seconds), origin, error);
               });
  // Has no input beyond the sensor and the kind, so the monitor's answer is passed straight on.
  alarm_change("/api/alarms/resume",
               [this](const httplib::Request&, const StationKey& key, const std::string& kind,
                      const ChangeOrigin& origin,
                      std::string* error) { return alarms_->resume(key, kind, origin, error); });
}

}  // namespace data_server
