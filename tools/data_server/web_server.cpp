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
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "sensing/saturation_formula.hpp"
#include "tools/data_server/clock_checks.hpp"
#include "tools/data_server/forecast.hpp"
#include "tools/data_server/json.hpp"
#include "tools/data_server/listing.hpp"
#include "tools/data_server/request.hpp"
#include "tools/data_server/web_assets.hpp"
#include "tools/data_server/web_inputs.hpp"

namespace data_server {

namespace {

// Longest user name taken from the proxy's header.
constexpr size_t kUserMax = 128;
constexpr const char kTokenHeader[] = "X-Farm-Token";

// The connections of the web port's threads: each request takes one and gives it back; one
// that failed is dropped, so that a lost database connection is opened anew.
}  // namespace

struct WebServer::Pool {
  explicit Pool(StorageFactory make) : factory(std::move(make)) {}

  std::unique_ptr<Storage> take() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<Storage> storage = std::move(idle.back());
        idle.pop_back();
        return storage;
      }
    }
    return factory();
  }
  void give(std::unique_ptr<Storage> storage) {
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(storage));
  }

  StorageFactory factory;
  std::mutex mutex;
  std::vector<std::unique_ptr<Storage>> idle;
};

namespace {

// A request that the front has read whole, for the routes: reads come from its bytes, the
// answer goes to the connection, all of it by the connection's write deadline (a client
// that stops reading its answer holds a worker that long at most).
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(const WebConnection& connection) : connection_(connection) {}

  bool is_readable() const override {
    return read_ < connection_.request.size();
  }
  bool is_writable() const override {
    return std::chrono::steady_clock::now() < connection_.write_deadline;
  }
  ssize_t read(char* ptr, size_t size) override {
    size_t count = std::min(size, connection_.request.size() - read_);
    std::memcpy(ptr, connection_.request.data() + read_, count);
    read_ += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = send(connection_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return -1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          connection_.write_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return -1;
      }
      pollfd writable = {connection_.fd, POLLOUT, 0};
      poll(&writable, 1, static_cast<int>(left.count()));
    }
    return static_cast<ssize_t>(size);
  }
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
  size_t read_ = 0;
};

}  // namespace

// cpp-httplib's routing, fed by the front with whole requests instead of its own accept
// loop, whose reads wait afresh for every byte.
struct WebServer::Router : httplib::Server {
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
  explicit Lease(WebServer::Pool& pool) : pool_(pool), storage_(pool.take()) {}
  ~Lease() {
    if (storage_ && !failed_) {
      pool_.give(std::move(storage_));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Storage& operator*() {
    return *storage_;
  }
  Storage* operator->() {
    return storage_.get();
  }
  void failed() {
    failed_ = true;
  }

 private:
  WebServer::Pool& pool_;
  std::unique_ptr<Storage> storage_;
  bool failed_ = false;
};

std::string random_token() {
  std::random_device device;
  std::string token;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) {
    token += digits[device() % 16];
  }
  return token;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "";
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

WebParam param(const httplib::Request& request, const char* name) {
  return request.has_param(name) ? WebParam(request.get_param_value(name)) : std::nullopt;
}

// The value of an input; its refusal is thrown, for the handler's catch to answer.
template <typename T>
T accepted(WebInput<T> input) {
  if (const Refusal* refusal = std::get_if<Refusal>(&input)) {
    throw *refusal;
  }
  return std::get<T>(std::move(input));
}

// The sensor a request names: by its key (what the pages send), or by location, logger and
// sensor (for scripts; only a location in UTF-8 can be named so from a page).
StationKey key_of(const httplib::Request& request) {
  if (request.has_param("key")) {
    return accepted(web_sensor_key(param(request, "key")));
  }
  return accepted(web_station_key(param(request, "location"), param(request, "logger"),
                                  param(request, "sensor")));
}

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
      .end_object();
}

void write_alarm(JsonWriter& json, const AlarmState& alarm, int64_t now) {
  bool paused = alarm.paused_until && now < *alarm.paused_until;
  const char* state = "pending";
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

std::optional<double> saturation_of(const OxygenRecord& record) {
  if (record.status != 1 || !record.oxygen || !record.temperature || !record.salinity) {
    return std::nullopt;
  }
  double value =
      oxygen_saturation(static_cast<float>(*record.oxygen), static_cast<float>(*record.temperature),
                        static_cast<float>(*record.salinity));
  if (!std::isfinite(value)) {
    return std::nullopt;
  }
  return std::round(value * 10.0) / 10.0;
}

// The name in a Host header, without its port: "farm.example", "127.0.0.1", "[::1]".
std::string host_name(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

// Whether name is an IP address literal: no DNS name can be pointed at it.
bool is_address_literal(const std::string& name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    return name.find_first_not_of("0123456789abcdefABCDEF:.", 1) == name.size() - 1;
  }
  return !name.empty() && name.find_first_not_of("0123456789.") == std::string::npos;
}

void reply_json(httplib::Response& response, const JsonWriter& json) {
  response.set_content(json.text(), "application/json; charset=utf-8");
}

void reply_refusal(httplib::Response& response, const Refusal& refusal) {
  JsonWriter json;
  json.begin_object().key("error").value(refusal.reason).end_object();
  response.status = refusal.status;
  reply_json(response, json);
}

}  // namespace

WebServer::WebServer(WebOptions options, StorageFactory storage, AlarmMonitor* alarms)
    : options_(std::move(options)),
      pool_(std::make_unique<Pool>(std::move(storage))),
      alarms_(alarms),
      http_(std::make_unique<Router>()),
      token_(random_token()) {}

WebServer::~WebServer() {
  stop();
}

bool WebServer::start(std::string* error) {
  try {
    pool_->give(pool_->take());
  } catch (const StorageError& failure) {
    *error = failure.what();
    return false;
  }
  if (!options_.chart_library.empty()) {
    chart_script_ = read_file(options_.chart_library + "/uPlot.iife.min.js");
    chart_style_ = read_file(options_.chart_library + "/uPlot.min.css");
  }
  http_->set_payload_max_length(64 * 1024);
  routes();
  WebFrontOptions front;
  front.listen_address = options_.listen_address;
  front.port = options_.port;
  front.workers = std::max(2, options_.threads);
  front.per_address = options_.per_address;
  front.request_deadline_ms = options_.request_deadline_ms;
  front.max_body = 64 * 1024;
  front_ = std::make_unique<WebFront>(
      front, [this](const WebConnection& connection) { http_->answer(connection); });
  if (!front_->start(error)) {
    front_.reset();
    return false;
  }
  port_ = front_->port();
  return true;
}

void WebServer::stop() {
  if (front_) {
    front_->stop();
  }
}

WebFront::Counts WebServer::front_counts() const {
  return front_ ? front_->counts() : WebFront::Counts();
}

void WebServer::routes() {
  httplib::Server& http = *http_;
  auto now = [this] {
    return options_.clock ? options_.clock() : static_cast<int64_t>(std::time(nullptr));
  };
  // Runs body with a storage connection; refusals and storage failures become JSON errors.
  auto with_storage = [this](httplib::Response& response,
                             const std::function<void(Storage&)>& body) {
    try {
      Lease storage(*pool_);
      try {
        body(*storage);
      } catch (const StorageError&) {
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
    if (request.get_header_value(kTokenHeader) != token_) {
      return Refusal{403, "this change must come from the farm's own page (token missing)"};
    }
    std::string origin = request.get_header_value("Origin");
    std::string host = request.get_header_value("Host");
    if (!origin.empty() && origin != "http://" + host && origin != "https://" + host) {
      return Refusal{403, "this change must come from the farm's own page (other origin)"};
    }
    std::string site = request.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin") {
      return Refusal{403, "this change must come from the farm's own page (cross-site)"};
    }
    return std::nullopt;
  };
  auto origin_of = [this](const httplib::Request& request) {
    ChangeOrigin origin{request.remote_addr, ""};
    if (!options_.user_header.empty()) {
      origin.user = utf8_clean(request.get_header_value(options_.user_header.c_str()));
      if (origin.user.size() > kUserMax) {
        origin.user.resize(kUserMax);
        origin.user = utf8_clean(origin.user);
      }
      std::string forwarded = request.get_header_value("X-Forwarded-For");
      if (!forwarded.empty()) {
        // The proxy appends the address it saw last.
        size_t comma = forwarded.rfind(',');
        std::string client = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        client.erase(0, client.find_first_not_of(' '));
        origin.address = utf8_clean(client.substr(0, 64)) + " via " + request.remote_addr;
      }
    }
    return origin;
  };

  http.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        std::string name = host_name(request.get_header_value("Host"));
        bool known = is_address_literal(name) || name == "localhost" ||
                     std::find(options_.host_names.begin(), options_.host_names.end(), name) !=
                         options_.host_names.end();
        if (known) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        reply_refusal(response, {421, "this server does not answer to the name " +
                                          utf8_clean(name) + " (see --web-host)"});
        return httplib::Server::HandlerResponse::Handled;
      });
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("Cache-Control", "no-store");
    response.set_header("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  });

  for (const WebAsset& asset : web_assets()) {
    std::string path(asset.path);
    bool page = path.size() > 5 && path.substr(path.size() - 5) == ".html";
    std::string route = page ? (path == "/overview.html" ? "/" : "/sensor") : "/static" + path;
    http.Get(route, [this, asset, page](const httplib::Request&, httplib::Response& response) {
      std::string body(asset.body);
      if (page) {
        size_t at = body.find("{{TOKEN}}");
        if (at != std::string::npos) {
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

  http.Get("/api/stations", [=, this](const httplib::Request&, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      int64_t at = now();
      std::vector<AlarmState> alarms = alarms_ ? alarms_->current() : std::vector<AlarmState>();
      AlarmOptions alarm_options = alarms_ ? alarms_->options() : AlarmOptions();
      // Kept by the alarm evaluation: the overview reads no hour of records per sensor.
      std::shared_ptr<const ForecastMap> forecasts =
          alarms_ ? alarms_->forecasts() : std::make_shared<ForecastMap>();
      JsonWriter json;
      json.begin_object().key("now").value(at);
      TimeRefusals refusals = storage.time_refusals(at - kClockWindow);
      bool suspect = server_clock_suspect(refusals);
      json.key("server_clock")
          .begin_object()
          .key("suspect")
          .value(suspect)
          .key("stations_heard")
          .value(refusals.stations_heard)
          .key("stations_refused")
          .value(refusals.stations_refused)
          .key("text")
          .value(suspect ? "Records of " + std::to_string(refusals.stations_refused) + " of " +
                               std::to_string(refusals.stations_heard) +
                               " stations heard in the last hour were refused for their time: "
                               "the server's clock may be wrong."
                         : std::string())
          .end_object();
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
      storage.list_refused({}, [&](const RefusedRecord&) { ++refused; });
      json.key("refused").value(refused);
      json.key("sensors").begin_array();
      for (const StationKey& key : storage.sensors()) {
        SensorFacts facts = read_sensor_facts(storage, key, options_.default_thresholds);
        std::optional<Thresholds> set = storage.thresholds(key);
        json.begin_object();
        write_key(json, key);
        json.key("latest");
        if (facts.recent.empty()) {
          json.null();
        } else {
          const OxygenRecord& r = facts.recent.front();
          json.begin_object()
              .key("time")
              .value(r.time)
              .key("oxygen")
              .value(r.oxygen)
              .key("temperature")
              .value(r.temperature)
              .key("depth")
              .value(r.depth)
              .key("salinity")
              .value(r.salinity)
              .key("status")
              .value(r.status)
              .key("received_at")
              .value(r.received_at)
              .key("saturation")
              .value(saturation_of(r))
              .key("seconds_since")
              .value(at - record_order_time(r))
              .end_object();
        }
        // The station's clock from the records that came soonest after they were taken in
        // the last hour; none: nothing arrived in that hour.
        std::optional<int64_t> offset = storage.clock_offset(key, at - kClockWindow);
        json.key("clock")
            .begin_object()
            .key("offset")
            .value(offset)
            .key("text")
            .value(offset ? clock_off_text(*offset) : std::string())
            .end_object();
        json.key("state");
        if (facts.state) {
          json.begin_object()
              .key("state")
              .value(facts.state->state)
              .key("received_at")
              .value(facts.state->received_at)
              .end_object();
        } else {
          json.null();
        }
        json.key("thresholds");
        write_thresholds(json, facts.thresholds);
        json.key("thresholds_set").value(set.has_value());
        bool learned = false;
        int64_t interval = effective_interval(facts, alarm_options, &learned);
        json.key("interval")
            .begin_object()
            .key("seconds")
            .value(interval)
            .key("source")
            .value(facts.interval ? "set" : (learned ? "learned" : "default"))
            .end_object();
        auto forecast = forecasts->find(std::make_tuple(key.location, key.logger, key.sensor));
        json.key("forecast");
        forecast_write_json(
            json, forecast == forecasts->end() ? std::nullopt : std::optional(forecast->second),
            at);
        json.key("alarms").begin_array();
        for (const AlarmState& alarm : alarms) {
          if (alarm.key == key) {
            write_alarm(json, alarm, at);
          }
        }
        json.end_array().end_object();
      }
      json.end_array().end_object();
      reply_json(response, json);
    });
  });

  // The range of a records request: from/to in seconds since 1970, the last day by default.
  auto range_of = [=, this](const httplib::Request& request, ListFilter* filter) {
    WebRange range = accepted(
        web_range(param(request, "from"), param(request, "to"), now(), options_.max_range));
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
      column("received_at", [&](const OxygenRecord& r) { json.value(r.received_at); });
      json.end_object();
      reply_json(response, json);
    });
  });

  http.Get("/api/records.csv", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
      range_of(request, &filter);
      std::ostringstream csv;
      list_oxygen_csv(storage, filter, csv);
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
               json.key("set").value(set.has_value()).key("default");
               write_thresholds(json, options_.default_thresholds);
               json.key("forecast");
               forecast_write_json(json, alarms_ ? alarms_->forecast(key) : std::nullopt, now());
               json.key("changes").begin_array();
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

  http.Post("/api/thresholds", [=](const httplib::Request& request, httplib::Response& response) {
    if (auto refusal = change_refusal(request)) {
      reply_refusal(response, *refusal);
      return;
    }
    with_storage(response, [&](Storage& storage) {
      StationKey key = key_of(request);
      Thresholds thresholds = accepted(
          web_threshold_form(param(request, "low"), param(request, "high"), param(request, "open"),
                             param(request, "close"), param(request, "mode")));
      storage.set_thresholds(key, thresholds, now(), origin_of(request));
      JsonWriter json;
      json.begin_object().key("thresholds");
      write_thresholds(json, thresholds);
      json.end_object();
      reply_json(response, json);
    });
  });

  // The records kept apart, oldest first; location, logger and sensor filter when given.
  http.Get("/api/refused", [=](const httplib::Request& request, httplib::Response& response) {
    with_storage(response, [&](Storage& storage) {
      ListFilter filter;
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
        http_->Post(path, [=, this](const httplib::Request& request, httplib::Response& response) {
          if (auto refusal = change_refusal(request)) {
            reply_refusal(response, *refusal);
            return;
          }
          try {
            if (alarms_ == nullptr) {
              throw Refusal{404, "this server computes no alarms"};
            }
            StationKey key = key_of(request);
            std::string kind = accepted(web_alarm_kind(param(request, "kind")));
            std::string error;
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
                 if (kind.empty()) {
                   *error = "which alarm: kind is needed";
                   return false;
                 }
                 return alarms_->acknowledge(key, kind, origin, error);
               });
  alarm_change("/api/alarms/pause",
               [this](const httplib::Request& request, const StationKey& key,
                      const std::string& kind, const ChangeOrigin& origin, std::string* error) {
                 WebInput<int64_t> seconds = web_pause_seconds(param(request, "minutes"));
                 if (const Refusal* refusal = std::get_if<Refusal>(&seconds)) {
                   *error = refusal->reason;
                   return false;
                 }
                 return alarms_->pause(key, kind, std::get<int64_t>(seconds), origin, error);
               });
  alarm_change("/api/alarms/resume",
               [this](const httplib::Request&, const StationKey& key, const std::string& kind,
                      const ChangeOrigin& origin,
                      std::string* error) { return alarms_->resume(key, kind, origin, error); });
}

}  // namespace data_server
