// The data server's command line: serve the station port, set a sensor's thresholds, or
// list what is stored, each against the same database (another process may be serving it
// at the same time).
//
//   data-server [--database PATH] [serve] [--listen ADDR] [--port N]
//               [--default-thresholds LOW,HIGH,OPEN,CLOSE] [--misbehave MODE [--on KINDS]
//               [--delay-ms N]] [--log]
//   data-server [--database PATH] thresholds LOCATION LOGGER SENSOR LOW HIGH OPEN CLOSE [MODE]
//   data-server [--database PATH] list oxygen|states|thresholds [--location L] [--logger N]
//               [--sensor N] [--from T] [--to T]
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
