#include "tools/sensor_sim/sensor_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/sensor_sim/sim_device.hpp"
#include "tools/sensor_sim/sim_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCr = 0x0D;
// The station's longest command is an operator's pass-through text of a shell line; a
// runaway request without its CR is cut here.
constexpr size_t kCommandMost = 256;
constexpr size_t kExchangesKept = 10000;
constexpr size_t kLogDefault = 20;
// After the channel's other side has gone: look again this often, without spinning.
constexpr auto kDeviceRetry = std::chrono::milliseconds(300);
// The background loop moves the model at least this often, so that the valve files are
// sampled a few times a second.
constexpr int kLoopWaitMs = 250;
constexpr double kHalfPi = 1.5707963267948966;
constexpr int kDetectAttempts = 2;
constexpr int kRetriesMost = 65535;
constexpr int kPiecesMost = 100;

long mtime_ns(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return -1;
  }
  return static_cast<long>(info.st_mtim.tv_sec) * 1000000000L + info.st_mtim.tv_nsec;
}

const char kHelp[] =
    "sensors N            the station's sensors_active (1 to 4)\n"
    "retries N            the station's smart_sensor_retries\n"
    "pause S              quiet seconds after which a request is for sensor 0 again\n"
    "speed F              model seconds per real second (0 freezes the model)\n"
    "advance S            move the model on by S model seconds now\n"
    "reset                attribution back at sensor 0\n"
    "valve_type T         normally_open, normally_close, or config (the station's file)\n"
    "board_root PATH      the station's board root (valve files under it)\n"
    "pass_sensor N        the sensor that answers pass-through text\n"
    "station_timeout MS   a pause this long ends the station's read\n"
    "byte_interval MS     pause per byte of the slow fault\n"
    "piece_pause MS       pause between pieces of the pieces fault\n"
    "pieces N             pieces of the pieces fault\n"
    "temperature_drift A  salinity_drift A  drift_period S\n"
    "verbose on|off       status  log [N]  help\n"
    "sensor N|all oxygen X | temperature X | salinity X | depth X | code N\n"
    "             consumption X | injection X (mg/l per minute) | valve_effect on|off\n"
    "             current off | current SPEED DIRECTION | salinity_field on|off\n"
    "             crc_case upper|lower | fault F | script F,F,... | script clear\n";

}  // namespace

SensorSim::SensorSim() {
  for (int i = 0; i < SIM_SENSORS; i++) {
    sensors_[i] = sim_default_sensor(i);
  }
  if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
  }
}

SensorSim::~SensorSim() {
  stop();
  close_device();
  for (Client& client : clients_) {
    ::close(client.fd);
  }
  if (control_fd_ >= 0) {
    ::close(control_fd_);
    ::unlink(control_path_.c_str());
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

bool SensorSim::open_device(const std::string& path, std::string* error) {
  close_device();
  device_fd_ = sim_device_open(path, error);
  if (device_fd_ < 0) {
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  link_lost_ = false;
  return true;
}

void SensorSim::adopt_device(int fd) {
  close_device();
  sim_device_adopt(fd);
  device_fd_ = fd;
  std::lock_guard<std::mutex> lock(mutex_);
  link_lost_ = false;
}

void SensorSim::close_device() {
  if (device_fd_ >= 0) {
    ::close(device_fd_);
    device_fd_ = -1;
  }
  outgoing_.clear();
  in_command_ = false;
  command_.clear();
}

bool SensorSim::open_control(const std::string& path, std::string* error) {
  int fd = sim_control_listen(path, error);
  if (fd < 0) {
    return false;
  }
  control_fd_ = fd;
  control_path_ = path;
  return true;
}

bool SensorSim::start(std::string* error) {
  if (thread_.joinable()) {
    return true;
  }
  if (wake_pipe_[0] < 0) {
    if (error != nullptr) {
      *error = "no wake-up pipe";
    }
    return false;
  }
  stopping_ = false;
  thread_ = std::thread(&SensorSim::run, this);
  return true;
}

void SensorSim::stop() {
  if (!thread_.joinable()) {
    return;
  }
  stopping_ = true;
  wake();
  thread_.join();
}

bool SensorSim::running() const {
  return thread_.joinable();
}

void SensorSim::run() {
  while (!stopping_) {
    poll_once(kLoopWaitMs);
  }
}

void SensorSim::wake() {
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_pipe_[1], &byte, 1);
  }
}

void SensorSim::poll_once(int max_wait_ms) {
  Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    move_model(now);
  }
  write_due(now);

  std::vector<pollfd> fds;
  bool device_polled = device_fd_ >= 0 && now >= retry_device_;
  if (device_polled) {
    short events = POLLIN;
    if (!outgoing_.empty() && outgoing_.front().due <= now) {
      events |= POLLOUT;
    }
    fds.push_back({device_fd_, events, 0});
  }
  size_t first_other = fds.size();
  if (wake_pipe_[0] >= 0) {
    fds.push_back({wake_pipe_[0], POLLIN, 0});
  }
  if (control_fd_ >= 0) {
    fds.push_back({control_fd_, POLLIN, 0});
  }
  size_t first_client = fds.size();
  for (const Client& client : clients_) {
    fds.push_back({client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)), 0});
  }

  int wait_ms = std::max(max_wait_ms, 0);
  auto limit = [&](Clock::time_point at) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    wait_ms = std::min(wait_ms, static_cast<int>(std::max<long long>(left, 0)));
  };
  if (!outgoing_.empty() && !(device_polled && outgoing_.front().due <= now)) {
    limit(outgoing_.front().due);
  }
  if (device_fd_ >= 0 && !device_polled) {
    limit(retry_device_);
  }
  int ready = ::poll(fds.data(), fds.size(), wait_ms);
  if (ready <= 0) {
    write_due(Clock::now());
    return;
  }
  size_t index = 0;
  if (device_polled) {
    const pollfd& device = fds[index++];
    if ((device.revents & POLLIN) != 0 || (device.revents & (POLLHUP | POLLERR)) != 0) {
      read_device();
    }
  }
  for (index = first_other; index < first_client; index++) {
    if (fds[index].revents == 0) {
      continue;
    }
    if (fds[index].fd == wake_pipe_[0]) {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    } else if (fds[index].fd == control_fd_) {
      accept_client();
    }
  }
  // Clients accepted in this step were not polled; the poll results cover the first ones.
  size_t polled_clients = fds.size() - first_client;
  for (size_t i = 0; i < polled_clients && i < clients_.size(); i++) {
    short revents = fds[first_client + i].revents;
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      serve_client(clients_[i]);
    }
    if ((revents & POLLOUT) != 0) {
      flush_client(clients_[i]);
    }
  }
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const Client& client) { return client.fd < 0; }),
                 clients_.end());
  write_due(Clock::now());
}

void SensorSim::read_device() {
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(device_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n <= 0) {
      // End of file, or EIO once the station's side of a pseudo terminal has closed.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!link_lost_) {
        note("the station's side of the channel has closed\n");
      }
      link_lost_ = true;
      retry_device_ = Clock::now() + kDeviceRetry;
      changed_.notify_all();
      cancel_pending();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (link_lost_) {
        note("the station's side of the channel is back\n");
        link_lost_ = false;
      }
    }
    for (ssize_t i = 0; i < n; i++) {
      uint8_t byte = static_cast<uint8_t>(chunk[i]);
      if (byte == kEsc) {
        in_command_ = true;
        command_.clear();
        continue;
      }
      if (!in_command_) {
        continue;  // line noise, or bytes of a command whose ESC was lost
      }
      if (byte == kCr) {
        in_command_ = false;
        handle_command(command_, Clock::now());
        command_.clear();
        continue;
      }
      if (command_.size() < kCommandMost) {
        command_.push_back(static_cast<char>(byte));
      }
    }
  }
}

Exchange* SensorSim::find_exchange(uint64_t number) {
  for (auto it = exchanges_.rbegin(); it != exchanges_.rend(); ++it) {
    if (it->number == number) {
      return &*it;
    }
    if (it->number < number) {
      break;
    }
  }
  return nullptr;
}

void SensorSim::cancel_pending() {
  for (const Outgoing& piece : outgoing_) {
    Exchange* exchange = find_exchange(piece.exchange);
    if (exchange != nullptr && !exchange->finished) {
      exchange->cut = true;
      exchange->finished = true;
    }
  }
  if (!outgoing_.empty()) {
    changed_.notify_all();
  }
  outgoing_.clear();
}

Fault SensorSim::choose_fault(SimSensor& sensor, SensorRequest kind) {
  if (!sensor.script.empty() && sensor.script.front().applies_to(kind)) {
    Fault fault = sensor.script.front();
    sensor.script.pop_front();
    return fault;
  }
  if (sensor.fault.applies_to(kind)) {
    return sensor.fault;
  }
  return Fault{};
}

void SensorSim::advance_pointer(Pointer& pointer, SensorRequest kind, const StationView& view) {
  bool next = false;
  if (kind == SensorRequest::kMeasure) {
    next = view.verdict == StationVerdict::kGoodReading ||
           view.verdict == StationVerdict::kReadError || pointer.attempt + 1 >= settings_.retries;
  } else {
    next = view.verdict == StationVerdict::kDetected || pointer.attempt + 1 >= kDetectAttempts;
  }
  if (next) {
    pointer.sensor = (pointer.sensor + 1) % settings_.sensors;
    pointer.attempt = 0;
  } else {
    pointer.attempt++;
  }
}

void SensorSim::handle_command(const std::string& command, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  move_model(now);
  // The station sends a new command only once it has given up reading: whatever is left of
  // an answer now would land in its next read.
  cancel_pending();

  SensorRequest kind = sensor_request_kind(command);
  Pointer* pointer = nullptr;
  if (kind == SensorRequest::kMeasure) {
    detect_ = Pointer{};
    pointer = &measure_;
  } else if (kind == SensorRequest::kDetect) {
    measure_ = Pointer{};
    pointer = &detect_;
  }
  int index = settings_.pass_sensor;
  int attempt = 1;
  if (pointer != nullptr) {
    auto quiet = std::chrono::duration<double>(now - pointer->last).count();
    if ((pointer->used && quiet > settings_.pause_s) || pointer->sensor >= settings_.sensors) {
      *pointer = Pointer{};
    }
    index = pointer->sensor;
    attempt = pointer->attempt + 1;
  } else if (kind == SensorRequest::kCalibrate || kind == SensorRequest::kSaveCalib) {
    index = calib_sensor_;
  }

  SimSensor& sensor = sensors_[index];
  Exchange exchange;
  exchange.number = next_exchange_++;
  exchange.kind = kind;
  exchange.command = command;
  exchange.sensor = index;
  exchange.attempt = attempt;
  exchange.fault = choose_fault(sensor, kind);
  exchange.plan =
      sensor_reply(kind, command, reading_locked(index).values, exchange.fault, settings_.timing);
  exchange.reply = exchange.plan.bytes();
  exchange.view = station_view(kind, exchange.plan, settings_.station_timeout_ms);
  exchange.model_time = model_time_;
  exchange.finished = exchange.plan.chunks.empty();

  if (pointer != nullptr) {
    advance_pointer(*pointer, kind, exchange.view);
    pointer->used = true;
    pointer->last = now + std::chrono::milliseconds(exchange.plan.duration_ms());
  }
  if (kind == SensorRequest::kDetect && exchange.view.verdict == StationVerdict::kDetected) {
    calib_sensor_ = index;
  }
  bool answers = !exchange.fault.has(kFaultSilence);
  if (kind == SensorRequest::kCalibrate && exchange.view.verdict == StationVerdict::kCalibOk) {
    sensor.calibration_value = command.substr(std::string_view("caloxy ").size());
  }
  if (kind == SensorRequest::kSaveCalib && answers) {
    sensor.calibrated = true;
  }

  Clock::time_point due = now;
  for (size_t i = 0; i < exchange.plan.chunks.size(); i++) {
    const ReplyChunk& chunk = exchange.plan.chunks[i];
    due += std::chrono::milliseconds(chunk.delay_ms);
    outgoing_.push_back(
        Outgoing{due, chunk.bytes, exchange.number, i + 1 == exchange.plan.chunks.size()});
  }
  note("sensor %d <- \"%s\" (%s, attempt %d)\n", index, sim_text_visible(command).c_str(),
       sensor_request_name(kind), attempt);
  note("sensor %d -> \"%s\" [%s] station: %s\n", index, sim_text_visible(exchange.reply).c_str(),
       fault_text(exchange.fault).c_str(), station_verdict_name(exchange.view.verdict));
  exchanges_.push_back(std::move(exchange));
  while (exchanges_.size() > kExchangesKept) {
    exchanges_.pop_front();
  }
  changed_.notify_all();
}

void SensorSim::write_due(Clock::time_point now) {
  while (device_fd_ >= 0 && !outgoing_.empty() && outgoing_.front().due <= now) {
    Outgoing& piece = outgoing_.front();
    ssize_t n = ::write(device_fd_, piece.bytes.data(), piece.bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the station is not reading; POLLOUT brings us back
    }
    if (n < 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_pending();
      return;
    }
    piece.bytes.erase(0, static_cast<size_t>(n));
    if (!piece.bytes.empty()) {
      return;
    }
    if (piece.last) {
      std::lock_guard<std::mutex> lock(mutex_);
      Exchange* exchange = find_exchange(piece.exchange);
      if (exchange != nullptr) {
        exchange->finished = true;
      }
      changed_.notify_all();
    }
    outgoing_.pop_front();
  }
}

void SensorSim::accept_client() {
  for (;;) {
    int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    clients_.push_back(Client{fd, "", ""});
  }
}

void SensorSim::serve_client(Client& client) {
  char chunk[512];
  bool closed = false;
  for (;;) {
    ssize_t n = ::read(client.fd, chunk, sizeof chunk);
    if (n > 0) {
      client.in.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  size_t end;
  while ((end = client.in.find('\n')) != std::string::npos) {
    std::string line = client.in.substr(0, end);
    client.in.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::string reply;
    bool ok = apply(line, &reply);
    if (ok) {
      if (!reply.empty() && reply.back() != '\n') {
        reply += '\n';
      }
      client.out += reply + "ok\n";
    } else {
      client.out += "error: " + reply + "\n";
    }
  }
  flush_client(client);
  if (closed && client.fd >= 0) {
    ::close(client.fd);
    client.fd = -1;
  }
}

void SensorSim::flush_client(Client& client) {
  while (client.fd >= 0 && !client.out.empty()) {
    ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    ::close(client.fd);
    client.fd = -1;
  }
}

void SensorSim::refresh_valve_type() {
  if (!settings_.valve_type_from_config) {
    return;
  }
  std::string path = pen_config_path(settings_.board_root);
  long stamp = mtime_ns(path);
  if (stamp == config_mtime_ns_) {
    return;
  }
  config_mtime_ns_ = stamp;
  ValveType before = settings_.valve_type;
  pen_read_valve_type(path, &settings_.valve_type);
  if (settings_.valve_type != before) {
    note("valve type from %s: %s\n", path.c_str(), valve_type_text(settings_.valve_type));
  }
}

void SensorSim::step_model(double seconds) {
  refresh_valve_type();
  for (int v = 0; v < PEN_VALVES; v++) {
    ValveReading now = pen_read_valve(settings_.board_root, v, settings_.valve_type);
    if (now.level != valves_[v].level || now.open != valves_[v].open) {
      note("valve %d: level %d, %s\n", v, now.level, now.open ? "open" : "closed");
    }
    valves_[v] = now;
  }
  if (seconds <= 0.0) {
    return;
  }
  for (int i = 0; i < SIM_SENSORS; i++) {
    bool open = i < PEN_VALVES && valves_[i].open;
    sensors_[i].oxygen = pen_oxygen_after(sensors_[i].oxygen, seconds, sensors_[i].rates, open);
  }
  model_time_ += seconds;
}

void SensorSim::move_model(Clock::time_point now) {
  if (!model_started_) {
    model_started_ = true;
    model_real_ = now;
  }
  double real = std::chrono::duration<double>(now - model_real_).count();
  model_real_ = now;
  step_model(real * settings_.speed);
}

SimReading SensorSim::reading_locked(int index) const {
  const SimSensor& s = sensors_[index];
  SimReading reading;
  double phase = kHalfPi * index;
  reading.values.depth = s.depth;
  reading.values.temperature = pen_drift(s.temperature, settings_.temperature_drift,
                                         settings_.drift_period_s, model_time_, phase);
  reading.values.oxygen = s.oxygen;
  reading.values.code = s.code;
  reading.values.current_speed = s.current_meter ? s.current_speed : 0.0;
  reading.values.current_direction = s.current_meter ? s.current_direction : 500;
  reading.values.salinity_field = s.salinity_field;
  reading.values.salinity = std::max(0.0, pen_drift(s.salinity, settings_.salinity_drift,
                                                    settings_.drift_period_s, model_time_, phase));
  reading.values.lower_case_crc = s.lower_case_crc;
  reading.valve = index < PEN_VALVES;
  if (reading.valve) {
    reading.valve_state = pen_read_valve(settings_.board_root, index, settings_.valve_type);
  }
  return reading;
}

void SensorSim::note(const char* format, ...) {
  if (verbose_ == nullptr) {
    return;
  }
  std::fprintf(verbose_, "sensor-sim: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(verbose_, format, args);
  va_end(args);
  std::fflush(verbose_);
}

// ---------------------------------------------------------------------------------------
// Settings

bool SensorSim::apply(std::string_view line, std::string* reply) {
  std::string scratch;
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = apply_locked(line, reply != nullptr ? reply : &scratch);
  changed_.notify_all();
  return ok;
}

bool SensorSim::apply_locked(std::string_view line, std::string* reply) {
  reply->clear();
  std::vector<std::string> w = sim_text_words(line);
  if (w.empty() || w[0][0] == '#') {
    return true;
  }
  auto bad = [&](const std::string& why) {
    *reply = why;
    return false;
  };
  const std::string& key = w[0];
  size_t count = w.size();
  if (key == "sensor") {
    if (count < 3) {
      return bad("usage: sensor N|all KEY VALUE...");
    }
    if (w[1] == "all") {
      for (int i = 0; i < SIM_SENSORS; i++) {
        if (!sim_sensor_apply(sensors_[i], w, reply)) {
          return false;
        }
      }
      return true;
    }
    int index = 0;
    if (!sim_text_whole(w[1], 0, SIM_SENSORS - 1, &index)) {
      return bad("no sensor \"" + w[1] + "\" (0 to 3 or all)");
    }
    return sim_sensor_apply(sensors_[index], w, reply);
  }
  if (count == 1) {
    if (key == "help") {
      *reply = kHelp;
      return true;
    }
    if (key == "status") {
      *reply = status_locked();
      return true;
    }
    if (key == "log") {
      *reply = log_locked(kLogDefault);
      return true;
    }
    if (key == "reset") {
      measure_ = Pointer{};
      detect_ = Pointer{};
      calib_sensor_ = 0;
      return true;
    }
    return bad("unknown or incomplete setting \"" + std::string(line) + "\" (try help)");
  }
  if (count != 2) {
    return bad("one value expected: \"" + std::string(line) + "\"");
  }
  const std::string& value = w[1];
  SimSettings& s = settings_;
  int whole = 0;
  double real = 0.0;
  if (key == "log") {
    if (!sim_text_whole(value, 1, static_cast<long>(kExchangesKept), &whole)) {
      return bad("bad count " + value);
    }
    *reply = log_locked(static_cast<size_t>(whole));
    return true;
  }
  if (key == "sensors") {
    if (!sim_text_whole(value, 1, SIM_SENSORS, &s.sensors)) {
      return bad("sensors takes 1 to 4, not " + value);
    }
    return true;
  }
  if (key == "retries") {
    if (!sim_text_whole(value, 0, kRetriesMost, &s.retries)) {
      return bad("bad retries " + value);
    }
    return true;
  }
  if (key == "pass_sensor") {
    if (!sim_text_whole(value, 0, SIM_SENSORS - 1, &s.pass_sensor)) {
      return bad("pass_sensor takes 0 to 3, not " + value);
    }
    return true;
  }
  if (key == "pause" || key == "speed" || key == "advance" || key == "temperature_drift" ||
      key == "salinity_drift" || key == "drift_period") {
    if (!sim_text_real(value, 0.0, 1e9, &real) || (key == "drift_period" && real == 0.0)) {
      return bad("bad " + key + " " + value);
    }
    if (key == "pause") {
      s.pause_s = real;
    } else if (key == "speed") {
      s.speed = real;
    } else if (key == "advance") {
      step_model(real);
    } else if (key == "temperature_drift") {
      s.temperature_drift = real;
    } else if (key == "salinity_drift") {
      s.salinity_drift = real;
    } else {
      s.drift_period_s = real;
    }
    return true;
  }
  if (key == "station_timeout" || key == "byte_interval" || key == "piece_pause" ||
      key == "pieces") {
    long low = key == "station_timeout" || key == "pieces" ? 1 : 0;
    long high = key == "pieces" ? kPiecesMost : 3600000;
    if (!sim_text_whole(value, low, high, &whole)) {
      return bad("bad " + key + " " + value);
    }
    if (key == "station_timeout") {
      s.station_timeout_ms = whole;
    } else if (key == "byte_interval") {
      s.timing.byte_interval_ms = whole;
    } else if (key == "piece_pause") {
      s.timing.piece_pause_ms = whole;
    } else {
      s.timing.piece_count = whole;
    }
    return true;
  }
  if (key == "valve_type") {
    if (value == "config") {
      s.valve_type_from_config = true;
      config_mtime_ns_ = -2;  // read the file at the next step, whatever its time
      refresh_valve_type();
      return true;
    }
    if (!valve_type_parse(value, &s.valve_type)) {
      return bad("valve_type takes normally_open, normally_close or config, not " + value);
    }
    s.valve_type_from_config = false;
    return true;
  }
  if (key == "board_root") {
    s.board_root = value;
    config_mtime_ns_ = -2;
    return true;
  }
  if (key == "verbose") {
    bool on = false;
    if (!sim_text_switch(value, &on)) {
      return bad("verbose takes on or off");
    }
    verbose_ = on ? stdout : nullptr;
    return true;
  }
  return bad("unknown setting \"" + key + "\" (try help)");
}

std::string SensorSim::status_locked() const {
  const SimSettings& s = settings_;
  std::string text = "sensors " + std::to_string(s.sensors) + " retries " +
                     std::to_string(s.retries) + " pause " + sim_text_fixed(s.pause_s, 1) +
                     " s speed " + sim_text_fixed(s.speed, 2) + " model time " +
                     sim_text_fixed(model_time_, 1) + " s\n";
  text += "valve type " + std::string(valve_type_text(s.valve_type)) +
          (s.valve_type_from_config ? " (from the configuration file)" : "") + ", board root " +
          s.board_root + "\n";
  text += "next: measure sensor " + std::to_string(measure_.sensor % s.sensors) + " attempt " +
          std::to_string(measure_.attempt + 1) + ", detect sensor " +
          std::to_string(detect_.sensor % s.sensors) + " attempt " +
          std::to_string(detect_.attempt + 1) + ", calibrate sensor " +
          std::to_string(calib_sensor_) + ", pass sensor " + std::to_string(s.pass_sensor) +
          (link_lost_ ? "; the station's side has closed" : "") + "\n";
  for (int i = 0; i < SIM_SENSORS; i++) {
    const SimSensor& sensor = sensors_[i];
    SimReading r = reading_locked(i);
    text += "sensor " + std::to_string(i) + (i < s.sensors ? "" : " (not asked)") + ": oxygen " +
            sim_text_fixed(r.values.oxygen, 2) + " mg/l, temperature " +
            sim_text_fixed(r.values.temperature, 2) + " C, salinity " +
            sim_text_fixed(r.values.salinity, 2) + " PSU, depth " +
            sim_text_fixed(r.values.depth, 2) + " m";
    if (r.valve) {
      text +=
          ", valve " + std::string(r.valve_state.open ? "open" : "closed") + " (level " +
          (r.valve_state.level < 0 ? std::string("none") : std::to_string(r.valve_state.level)) +
          ")" + (sensor.rates.injection_works ? "" : " without effect");
    }
    text += ", fault " + fault_text(sensor.fault) + ", script " +
            fault_script_text({sensor.script.begin(), sensor.script.end()}) +
            (sensor.calibrated ? ", calibrated at " + sensor.calibration_value : "") + "\n";
  }
  return text;
}

std::string SensorSim::log_locked(size_t count) const {
  std::string text;
  size_t first = exchanges_.size() > count ? exchanges_.size() - count : 0;
  for (size_t i = first; i < exchanges_.size(); i++) {
    const Exchange& e = exchanges_[i];
    text += "#" + std::to_string(e.number) + " sensor " + std::to_string(e.sensor) + " " +
            sensor_request_name(e.kind) + " attempt " + std::to_string(e.attempt) + " \"" +
            sim_text_visible(e.command) + "\" fault " + fault_text(e.fault) + " -> \"" +
            sim_text_visible(e.reply) + "\" station: " + station_verdict_name(e.view.verdict) +
            (e.cut ? " (cut)" : "") + "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------------------
// The API's setters and readers

SimSettings SensorSim::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void SensorSim::set_settings(const SimSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
  settings_.sensors = std::clamp(settings_.sensors, 1, SIM_SENSORS);
  settings_.pass_sensor = std::clamp(settings_.pass_sensor, 0, SIM_SENSORS - 1);
  config_mtime_ns_ = -2;
  refresh_valve_type();
}

SimSensor SensorSim::sensor(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sensors_[std::clamp(index, 0, SIM_SENSORS - 1)];
}

void SensorSim::set_sensor(int index, const SimSensor& sensor) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensors_[std::clamp(index, 0, SIM_SENSORS - 1)] = sensor;
}

void SensorSim::set_oxygen(int index, double mg_per_l) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensors_[std::clamp(index, 0, SIM_SENSORS - 1)].oxygen =
      std::clamp(mg_per_l, 0.0, PEN_OXYGEN_MOST);
}

void SensorSim::set_fault(int index, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensors_[std::clamp(index, 0, SIM_SENSORS - 1)].fault = fault;
}

void SensorSim::set_script(int index, const std::vector<Fault>& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  sensors_[std::clamp(index, 0, SIM_SENSORS - 1)].script.assign(script.begin(), script.end());
}

SimReading SensorSim::reading(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reading_locked(std::clamp(index, 0, SIM_SENSORS - 1));
}

void SensorSim::reset_attribution() {
  std::lock_guard<std::mutex> lock(mutex_);
  measure_ = Pointer{};
  detect_ = Pointer{};
  calib_sensor_ = 0;
}

void SensorSim::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  step_model(seconds);
}

double SensorSim::model_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_time_;
}

std::vector<Exchange> SensorSim::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {exchanges_.begin(), exchanges_.end()};
}

void SensorSim::clear_exchanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  exchanges_.clear();
}

bool SensorSim::wait_for(const std::function<bool(const std::vector<Exchange>&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::vector<Exchange> copy(exchanges_.begin(), exchanges_.end());
    return done(copy);
  });
}

bool SensorSim::wait_exchanges(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return exchanges_.size() >= count && std::all_of(exchanges_.begin(), exchanges_.end(),
                                                     [](const Exchange& e) { return e.finished; });
  });
}

void SensorSim::set_verbose(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  verbose_ = out;
}

bool SensorSim::link_lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return link_lost_;
}

std::string SensorSim::status_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_locked();
}
