// The data server's command line: serve the station port and the web page, set a sensor's
// thresholds or its station's interval, or list what is stored, each against the same
// database (another process may be serving it at the same time).
//
//   data-server [--database DB] [serve] [--listen ADDR] [--port N]
//               [--default-thresholds LOW,HIGH,OPEN,CLOSE] [--misbehave MODE [--on KINDS]
//               [--delay-ms N]] [--log]
//               [--web-listen ADDR] [--web-port N] [--no-web] [--web-threads N]
//               [--web-per-address N] [--web-host NAME,...] [--user-header NAME]
//               [--chart-library DIR]
//               [--alarm-hook COMMAND] [--hook-repeat S] [--hold-off KIND=S,...]
//               [--failures N] [--default-interval S] [--max-pause S] [--alarm-period S]
//               [--forecast-window S] [--no-alarms]
//   data-server [--database DB] thresholds LOCATION LOGGER SENSOR LOW HIGH OPEN CLOSE [MODE]
//   data-server [--database DB] interval LOCATION LOGGER SENSOR SECONDS|learn
//   data-server [--database DB] list oxygen|states|thresholds [--location L] [--logger N]
//               [--sensor N] [--from T] [--to T]
//   data-server [--database DB] accept-refused [--location L] [--logger N] [--sensor N]
//               [--from T] [--to T]
//
// DB names the engine (database.hpp): a SQLite file by default, or a PostgreSQL connection.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace data_server {

constexpr const char kDefaultDatabase[] = "data-server.db";

// Runs one command; args without the program name. serve runs until SIGINT or SIGTERM
// (which the caller must have blocked in every thread, see main.cpp). Returns the exit
// status: 0 done, 1 a failure (reported on err), 2 bad usage.
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace data_server
