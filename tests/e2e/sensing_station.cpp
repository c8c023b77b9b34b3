#include "tests/e2e/sensing_station.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// The station answers a marker line, an unknown word, with "<marker>: command not found".
constexpr const char kMarker[] = "fin";

constexpr const char kLogFile[] = "var/log/marlune.log";

}  // namespace

SensingStation::SensingStation(int sensors) {
  SimSettings settings = sim_.settings();
  settings.sensors = sensors;
  settings.speed = 0.0;
  settings.temperature_drift = 0.0;
  settings.salinity_drift = 0.0;
  settings.board_root = station_.root();
  sim_.set_settings(settings);
}

SensingStation::~SensingStation() {
  sim_.stop();
}

bool SensingStation::boot(const std::string& fake_time, bool simulator) {
  StartOptions options;
  options.fake_time = fake_time;
  options.sensor_peer = !simulator;
  options.program = program_;
  if (!station_.boot(options)) {
    return false;
  }
  link_.attach(station_.radio());
  if (!simulator) {
    return read_boot_line();
  }
  std::string error;
  if (!sim_.open_device(station_.terminal_path(0), &error)) {
    ADD_FAILURE() << "sensor simulator: " << error;
    return false;
  }
  if (!sim_.start(&error)) {
    ADD_FAILURE() << "sensor simulator: " << error;
    return false;
  }
  return read_boot_line();
}

bool SensingStation::restart(const std::string& fake_time) {
  sim_.stop();
  sim_.close_device();
  station_.stop();
  StartOptions options;
  options.fake_time = fake_time;
  options.sensor_peer = false;
  if (!station_.restart(options)) {
    return false;
  }
  link_.attach(station_.radio());
  std::string error;
  if (!sim_.open_device(station_.terminal_path(0), &error) || !sim_.start(&error)) {
    ADD_FAILURE() << "sensor simulator: " << error;
    return false;
  }
  return read_boot_line();
}

bool SensingStation::read_boot_line() {
  // The whole line, so that the first answer a test reads starts clean.
  if (!station_.radio().read_until("Booting ", kDeadline) ||
      !station_.radio().read_until("\r\n", kDeadline)) {
    return false;
  }
  // The first pass of the loop reads the configuration file again, over whatever a command
  // changed before it. A command handler that sees the seconds counter at 2 or more runs
  // in an iteration whose pass (at a counter of 1 or more) is the first one or follows it,
  // so every later line is taken after the first pass.
  if (id_.empty() || id_.find_first_of(" \r\n") != std::string::npos) {
    // An identifier that no line can carry: the shell cannot be asked; the first pass comes
    // about a second after the boot line.
    std::this_thread::sleep_for(Millis{2500});
    return true;
  }
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    std::string uptime = ask("uptime");
    if (!uptime.empty() && std::atoi(uptime.c_str()) >= 2) {
      return true;
    }
    std::this_thread::sleep_for(Millis{100});
  }
  return false;
}

// The number of "meas sal" requests in a record.
static size_t measure_requests_in(const std::vector<Exchange>& all) {
  size_t requests = 0;
  for (const Exchange& e : all) {
    requests += e.kind == SensorRequest::kMeasure ? 1 : 0;
  }
  return requests;
}

bool SensingStation::wait_cycles(int count, Millis deadline) {
  auto end = Clock::now() + deadline;
  for (int done = 0; done < count; done++) {
    // A cycle has begun once a new "meas sal" came.
    bool begun = sim_.wait_for(
        [&](const std::vector<Exchange>& all) {
          return measure_requests_in(all) > measure_requests_seen_;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (!begun) {
      return false;
    }
    // The sensors are all read within one pass of the loop, which then draws the screen
    // and runs the controller; the shell takes a line only after that pass, so the answer
    // to one marks the end of the cycle.
    ask("uptime");
    measure_requests_seen_ = measure_requests_in(sim_.exchanges());
  }
  return true;
}

void SensingStation::wait_position(int interval, int position) {
  int start = station_.interval_position(interval);
  int wait = (position - start + interval) % interval;
  if (wait == 0) {
    wait = interval;
  }
  std::this_thread::sleep_for(std::chrono::seconds(wait));
}

std::string SensingStation::ask(const std::string& command, const std::string& given_id) {
  const std::string& id = given_id.empty() ? id_ : given_id;
  const std::string marker = id + " " + kMarker;
  const std::string marker_answer = marker + ": command not found\r\n";
  EXPECT_TRUE(link_.send_command(id, command));
  EXPECT_TRUE(link_.send_line(marker));
  std::string raw;
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    Reply reply = link_.read_reply(100, 1000);
    raw += reply.raw;
    size_t at = raw.find(marker_answer);
    if (at != std::string::npos) {
      // The station echoes nothing in addressed mode: all before the marker is the answer.
      return raw.substr(0, at);
    }
    if (reply.link_lost) {
      break;
    }
  }
  ADD_FAILURE() << "no answer to " << command << "; received: " << raw;
  return raw;
}

std::string SensingStation::framed(const std::string& command, const std::string& given_id) {
  const std::string& id = given_id.empty() ? id_ : given_id;
  std::string raw = ask(command, id);
  std::vector<ReplyLine> lines = concentrator_split_lines(raw);
  for (const ReplyLine& line : lines) {
    if (line.frame.framed()) {
      EXPECT_TRUE(line.frame.ok()) << concentrator_describe(line.frame) << ": " << line.text;
      EXPECT_EQ(line.frame.station_id, id);
      return line.frame.text;
    }
  }
  ADD_FAILURE() << "no framed reply to " << command << "; received: " << raw;
  return "";
}

std::string SensingStation::report() {
  return station_.report() + "\n===== sensor simulator =====\n" +
         sensing_exchanges_text(sim_.exchanges()) + sim_.status_text() + "\n";
}

int SensingStation::events(const std::string& message, int sensor) const {
  std::istringstream log(station_.read_file(kLogFile));
  std::string line;
  int count = 0;
  // "<time>: <message> <sensor>", the time in the form of ctime.
  const std::string tail = sensor < 0 ? "" : " " + std::to_string(sensor);
  while (std::getline(log, line)) {
    size_t at = line.find(": " + message + " ");
    if (at == std::string::npos) {
      continue;
    }
    if (tail.empty() || line.substr(at + 2 + message.size()) == tail) {
      count++;
    }
  }
  return count;
}

int SensingStation::reading_events() const {
  return events(kEventNoAnswer) + events(kEventBadCrc) + events(kEventBadFields);
}

std::string SensingStation::valve(int valve) const {
  return station_.read_file("tmp/valve" + std::to_string(valve));
}

size_t SensingStation::measure_requests() const {
  return measure_requests_in(sim_.exchanges());
}

std::string sensing_exchanges_text(const std::vector<Exchange>& exchanges) {
  std::ostringstream out;
  for (const Exchange& e : exchanges) {
    out << "#" << e.number << " sensor " << e.sensor << " attempt " << e.attempt << " \""
        << terminal_peer_visible(e.command) << "\" fault " << fault_text(e.fault) << " -> \""
        << terminal_peer_visible(e.reply) << "\"" << (e.cut ? " (cut)" : "") << "\n";
  }
  return out.str();
}

}  // namespace e2e
