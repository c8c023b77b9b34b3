// The data server's web port: the farm's pages (an overview with a tile per sensor, a page
// per sensor with its charts, thresholds form and alarms), the JSON API under /api/ that
// they read, and /metrics for the farm's monitoring tools (metrics.hpp). It runs cpp-httplib on
// threads of its own, each request with a storage connection of its own from a small pool, so
// nothing it does can hold up the station port.
//
// Pages and their scripts are built into the program; the chart library (uPlot) is served
// from the folder that the build's npm install filled, never from the internet.
//
// Requests that change something (thresholds, acknowledging, pausing) must carry the page's
// token in the X-Farm-Token header and, when the browser names one, come from the page's own
// origin: another site open in the farmer's browser can neither read the token nor send the
// header without the server's consent, which it never gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/data_server/alarms.hpp"
#include "tools/data_server/station_server.hpp"
#include "tools/data_server/storage.hpp"
#include "tools/data_server/web_front.hpp"

namespace data_server {

constexpr uint16_t kDefaultWebPort = 8080;

struct WebOptions {
  std::string listen_address = "127.0.0.1";  // loopback unless told otherwise
  uint16_t port = kDefaultWebPort;           // 0: a free port, see WebServer::port
  int threads = 16;                          // requests answered at once
  // Connections open at once from one client address; 0: no cap (behind a reverse proxy,
  // where every connection comes from the proxy's address and the proxy bounds slow clients).
  int per_address = 32;
  int request_deadline_ms = 10000;  // a request not whole within this is closed (408)
  // The header in which a reverse proxy in front names the user it authenticated; empty:
  // no header is trusted. When set, the proxy's X-Forwarded-For is trusted too.
  std::string user_header;
  // Host names the port answers to besides IP addresses and "localhost" (the name a
  // reverse proxy passes on, say). A request for any other name is refused: a page of
  // another site whose name was pointed at this machine (DNS rebinding) gets nothing.
  std::vector<std::string> host_names;
  // Folder with uPlot.iife.min.js and uPlot.min.css.
  std::string chart_library;
  Thresholds default_thresholds;
  // The server's calendar clock; empty: the system's.
  std::function<int64_t()> clock;
  int64_t max_range = 93 * 24 * 3600;  // longest range of records one request returns
  // The station port's counters for /metrics; empty: it runs in no process of this one.
  std::function<ServerCounters()> station_counters;
};

class WebServer {
 public:
  // alarms may be nullptr (no alarms are shown or changed).
  WebServer(WebOptions options, StorageFactory storage, AlarmMonitor* alarms);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Opens one storage connection (to fail early), binds, and starts serving on a thread of
  // its own. false with *error when any of it fails.
  bool start(std::string* error);
  void stop();

  uint16_t port() const {
    return port_;
  }
  // The token that the pages send with every change.
  const std::string& token() const {
    return token_;
  }
  // Whether the chart library was found.
  bool has_chart_library() const {
    return !chart_script_.empty();
  }

  // What the front turned away (slow, malformed or too many connections).
  WebFront::Counts front_counts() const;

  struct Pool;
  struct Router;

 private:
  void routes();

  WebOptions options_;
  std::unique_ptr<Pool> pool_;
  AlarmMonitor* alarms_;
  std::unique_ptr<Router> http_;
  std::unique_ptr<WebFront> front_;
  std::string token_;
  std::string chart_script_;
  std::string chart_style_;
  uint16_t port_ = 0;
};

}  // namespace data_server
