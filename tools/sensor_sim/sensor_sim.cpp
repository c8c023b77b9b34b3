/*
 * Answers sensor requests on a serial-like channel from a single-threaded poll loop, each answer
 * computed from a water model and sent in timed pieces. One step, poll_once, moves the model on,
 * writes the pieces that are due, waits for input, and then reads requests and control lines. A
 * complete request goes through handle_command, which picks a sensor, plans the reply, queues its
 * pieces in outgoing_ and records an Exchange that write_due or cancel_pending later marks as
 * finished. The mutex guards the settings, sensors, model, attribution and exchange record shared
 * with API callers. Descriptors, outgoing_ and the client buffers are used without it, so they
 * belong to whichever thread runs the loop.
 */
#include "tools/sensor_sim/sensor_sim.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/sensor_sim/sim_device.hpp"
#include "tools/sensor_sim/sim_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A request on the channel is framed as ESC, text, CR; read_device keeps the text only.
constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kCr = 0x0D;
// The station's longest command is an operator's pass-through text of a shell line; a
// runaway request without its CR is cut here.
constexpr size_t kCommandMost = 256;
// After the channel's other side has gone: look again this often, without spinning.
constexpr auto kDeviceRetry = std::chrono::milliseconds(300);
// The background loop moves the model at least this often, so that the valve files are
// sampled a few times a second.
constexpr int kLoopWaitMs = 250;

}  // namespace

SensorSim::SensorSim() {
  for (int i = 0; i < SIM_SENSORS; i++) {
    sensors_[i] = sim_default_sensor(i);
  }
  // Both ends must be non-blocking: poll_once drains the pipe by reading until a read fails, and
  // would hang there otherwise. Without a pipe poll_once still works, but start() refuses to run.
  if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
  }
}

SensorSim::~SensorSim() {
  // The thread has to be joined first, because the loop uses the descriptors closed below.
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
  // The old channel goes first, so a failed open leaves the simulator with no channel at all.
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
  // Queued pieces and a half-received request belong to the channel just closed and must not carry
  // over to the next one.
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
  // Starting twice counts as success and leaves the running thread alone.
  if (thread_.joinable()) {
    return true;
  }
  if (wake_pipe_[0] < 0) {
    if (error != nullptr) {
      *error = "no wake-up pipe";
    }
    return false;
  }
  // Cleared before the thread exists; after an earlier stop() the flag is still true and the new
  // loop would end at once.
  stopping_ = false;
  thread_ = std::thread(&SensorSim::run, this);
  return true;
}

void SensorSim::stop() {
  if (!thread_.joinable()) {
    return;
  }
  // The flag is set before the wake-up, so that the loop sees it when poll returns. The byte stays
  // in the pipe until it is read, so a wake-up sent just before poll begins still ends that wait.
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
    // The result does not matter: if the pipe is full it is readable already, and poll returns
    // anyway.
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
  // After a hang-up the channel is left out until retry_device_, since poll would report the
  // hang-up at once every time and the loop would spin.
  bool device_polled = device_fd_ >= 0 && now >= retry_device_;
  if (device_polled) {
    short events = POLLIN;
    // POLLOUT is requested only for a piece that is due. A channel that can be written to would
    // otherwise end every wait immediately while a later piece is pending.
    if (!outgoing_.empty() && outgoing_.front().due <= now) {
      events |= POLLOUT;
    }
    fds.push_back({device_fd_, events, 0});
  }
  // fds is laid out as channel, wake-up pipe, control socket, clients, with absent ones left out;
  // first_other and first_client mark where the groups begin.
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
  // Shortens the wait to end at a given time, never below 0. Milliseconds are cut, not rounded:
  // with 250 allowed and a piece due in 40.7 ms, the wait is 40 ms, and the next round polls with
  // 0 until the piece is due.
  auto limit = [&](Clock::time_point at) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    wait_ms = std::min(wait_ms, static_cast<int>(std::max<long long>(left, 0)));
  };
  // A piece that is already due and waits for POLLOUT sets no limit; it would make the wait 0 and
  // spin for as long as the station does not read.
  if (!outgoing_.empty() && !(device_polled && outgoing_.front().due <= now)) {
    limit(outgoing_.front().due);
  }
  if (device_fd_ >= 0 && !device_polled) {
    limit(retry_device_);
  }
  int ready = ::poll(fds.data(), fds.size(), wait_ms);
  // On a time-out the wait often ended because a piece came due, so it is sent before returning.
  if (ready <= 0) {
    write_due(Clock::now());
    return;
  }
  size_t index = 0;
  if (device_polled) {
    const pollfd& device = fds[index++];
    // A hang-up or error goes to read_device as well, since the read itself tells remaining data
    // from the end of the channel.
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
      // Emptied completely; a leftover byte would make every later poll return at once.
      while (::read(wake_pipe_[0], drain, sizeof drain) > 0) {
      }
    } else if (fds[index].fd == control_fd_) {
      accept_client();
    }
  }
  // Clients accepted in this step were not polled; the poll results cover the first ones.
  size_t polled_clients = fds.size() - first_client;
  // New clients are appended and closed ones stay in the vector until after this loop, so
  // clients_[i] still matches its poll result.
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
  // The clock is read again because poll may have waited, and a request handled in this step may
  // have a piece due already.
  write_due(Clock::now());
}

// Reads until the channel has nothing more. The parsing state lives in in_command_ and command_,
// so a request split over several reads is put together across calls.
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
      // The loss is noted once, although the retry comes back here every 300 ms while the other
      // side stays away.
      if (!link_lost_) {
        sim_text_note(verbose_, "the station's side of the channel has closed\n");
      }
      link_lost_ = true;
      retry_device_ = Clock::now() + kDeviceRetry;
      changed_.notify_all();
      cancel_pending();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Received bytes are what clears the flag here; a read that ends in EAGAIN has returned
      // above and leaves it set.
      if (link_lost_) {
        sim_text_note(verbose_, "the station's side of the channel is back\n");
        link_lost_ = false;
      }
    }
    for (ssize_t i = 0; i < n; i++) {
      uint8_t byte = static_cast<uint8_t>(chunk[i]);
      // An ESC restarts the request even in the middle of one: ESC "me" ESC "oxy" CR is handled as
      // "oxy".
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
        // handle_command locks the mutex itself, so it must not be held here.
        handle_command(command_, Clock::now());
        command_.clear();
        continue;
      }
      // Bytes past the limit are dropped, but the request stays open, so its CR still gets the
      // first 256 bytes handled.
      if (command_.size() < kCommandMost) {
        command_.push_back(static_cast<char>(byte));
      }
    }
  }
}

// Numbers rise along the deque, so the search runs from the newest and stops at the first smaller
// one. With 5 to 9 kept, 7 is found third. The result is nullptr for an exchange that was cleared
// or dropped. The caller holds the mutex and must not keep the pointer once the deque changes.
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

// Marks unfinished answers as cut and also as finished, so that wait_exchanges does not wait for
// pieces that will not be sent. The caller holds the mutex.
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

void SensorSim::handle_command(const std::string& command, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The model is brought up to the moment of the request before any reading is taken from it.
  move_model(now);
  // The station sends a new command only once it has given up reading: whatever is left of
  // an answer now would land in its next read.
  cancel_pending();

  SensorRequest kind = sensor_request_kind(command);
  SimTurn turn = sim_attribution_take(attribution_, kind, settings_, now);
  int index = turn.sensor;
  SimSensor& sensor = sensors_[index];
  Exchange exchange;
  exchange.number = next_exchange_++;
  exchange.kind = kind;
  exchange.command = command;
  exchange.sensor = index;
  exchange.attempt = turn.attempt;
  // This changes the sensor's script, so it must be called once per request.
  exchange.fault = sim_sensor_take_fault(sensor, kind);
  SimReading now_reading = sim_model_reading(settings_, sensor, index, model_.time);
  exchange.plan = sensor_reply(kind, command, now_reading.values, exchange.fault, settings_.timing);
  exchange.reply = exchange.plan.bytes();
  exchange.view = station_view(kind, exchange.plan, settings_.station_timeout_ms);
  exchange.model_time = model_.time;
  // An answer without chunks queues no piece, so write_due could not finish it later; it is
  // finished from the start.
  exchange.finished = exchange.plan.chunks.empty();

  // The end of the answer is passed, not its beginning, because the pause that resets the
  // attribution is counted from there.
  sim_attribution_answered(attribution_, kind, exchange.view, settings_,
                           now + std::chrono::milliseconds(exchange.plan.duration_ms()));
  sim_sensor_note_calibration(sensor, kind, command, exchange.view.verdict,
                              !exchange.fault.has(kFaultSilence));

  Clock::time_point due = now;
  for (size_t i = 0; i < exchange.plan.chunks.size(); i++) {
    const ReplyChunk& chunk = exchange.plan.chunks[i];
    // Each delay counts from the previous chunk: delays of 100, 20 and 20 ms give pieces due 100,
    // 120 and 140 ms after the request. Only the third is marked last.
    due += std::chrono::milliseconds(chunk.delay_ms);
    outgoing_.push_back(
        Outgoing{due, chunk.bytes, exchange.number, i + 1 == exchange.plan.chunks.size()});
  }
  sim_text_note(verbose_, "sensor %d <- \"%s\" (%s, attempt %d)\n", index,
                sim_text_visible(command).c_str(), sensor_request_name(kind), turn.attempt);
  sim_text_note(verbose_, "sensor %d -> \"%s\" [%s] station: %s\n", index,
                sim_text_visible(exchange.reply).c_str(), fault_text(exchange.fault).c_str(),
                station_verdict_name(exchange.view.verdict));
  exchanges_.push_back(std::move(exchange));
  // Dropping the oldest records cannot hit a pending answer: cancel_pending emptied the queue
  // above, so its pieces all belong to the newest exchange.
  while (exchanges_.size() > SIM_EXCHANGES_KEPT) {
    exchanges_.pop_front();
  }
  changed_.notify_all();
}

// Sends pieces strictly in queue order and stops at the first one not yet due. It takes the mutex
// only where exchanges change, so callers must not hold it.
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
    // After a partial write the rest stays at the front; it is still due, so the next poll asks
    // for POLLOUT.
    piece.bytes.erase(0, static_cast<size_t>(n));
    if (!piece.bytes.empty()) {
      return;
    }
    if (piece.last) {
      std::lock_guard<std::mutex> lock(mutex_);
      Exchange* exchange = find_exchange(piece.exchange);
      // clear_exchanges may have removed the record while its answer was still being sent.
      if (exchange != nullptr) {
        exchange->finished = true;
      }
      changed_.notify_all();
    }
    outgoing_.pop_front();
  }
}

void SensorSim::accept_client() {
  // Takes all waiting connections and ends when accept4 fails, which requires a non-blocking
  // control socket.
  for (;;) {
    int fd = ::accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    clients_.push_back(Client{fd, "", ""});
  }
}

// Reads everything available first, then runs each complete line. "status\r\nlog" runs "status"
// and keeps "log" in client.in until its newline arrives.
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
    client.out += sim_control_answer(ok, std::move(reply));
  }
  // Flushed before closing, so a client that has shut down only its sending side can still receive
  // its answers. flush_client may close the descriptor itself, hence the check of fd below.
  flush_client(client);
  if (closed && client.fd >= 0) {
    ::close(client.fd);
    client.fd = -1;
  }
}

void SensorSim::flush_client(Client& client) {
  while (client.fd >= 0 && !client.out.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would end the process
    // by default.
    ssize_t n = ::send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      client.out.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The unsent rest stays in client.out, and poll_once asks for POLLOUT as long as it is not
      // empty.
      return;
    }
    ::close(client.fd);
    // The value -1 marks the client for removal at the end of poll_once.
    client.fd = -1;
  }
}

void SensorSim::read_valve_type_now() {
  model_.config_mtime_ns = SIM_CONFIG_UNREAD;
  sim_model_refresh_valve_type(model_, settings_, verbose_);
}

void SensorSim::step_model(double seconds) {
  sim_model_step(model_, settings_, sensors_, seconds, verbose_);
}

void SensorSim::move_model(Clock::time_point now) {
  // The first call only sets the starting point, so time before the first step does not count.
  if (!model_started_) {
    model_started_ = true;
    model_real_ = now;
  }
  double real = std::chrono::duration<double>(now - model_real_).count();
  // Moved on with every call, so each real interval is counted once. At speed 60, a quarter of a
  // second becomes 15 model seconds.
  model_real_ = now;
  step_model(real * settings_.speed);
}

// ---------------------------------------------------------------------------------------
// Settings

bool SensorSim::apply(std::string_view line, std::string* reply) {
  // Gives apply_locked a string to write to when the caller wants no reply.
  std::string scratch;
  std::lock_guard<std::mutex> lock(mutex_);
  bool ok = apply_locked(line, reply != nullptr ? reply : &scratch);
  changed_.notify_all();
  return ok;
}

bool SensorSim::apply_locked(std::string_view line, std::string* reply) {
  SimSettingsLine asked;
  if (!sim_settings_apply(settings_, sensors_, line, &asked, reply)) {
    return false;
  }
  // sim_settings_apply is handed only the settings and sensors; what touches the model,
  // attribution, record or output comes back as a request and is done here.
  switch (asked.ask) {
    case SimSettingsAsk::kNothing:
      break;
    case SimSettingsAsk::kStatus:
      *reply = status_locked();
      break;
    case SimSettingsAsk::kLog:
      *reply = sim_report_log(exchanges_, asked.log_count);
      break;
    case SimSettingsAsk::kResetAttribution:
      sim_attribution_reset(attribution_);
      break;
    case SimSettingsAsk::kAdvance:
      step_model(asked.advance_s);
      break;
    case SimSettingsAsk::kReadValveType:
      read_valve_type_now();
      break;
    case SimSettingsAsk::kConfigurationMoved:
      // Only marks the configuration as unread; unlike kReadValveType, nothing is read here.
      model_.config_mtime_ns = SIM_CONFIG_UNREAD;
      break;
    case SimSettingsAsk::kVerbose:
      verbose_ = asked.verbose ? stdout : nullptr;
      break;
  }
  return true;
}

// Expects the mutex to be held. It is not recursive, so apply_locked uses this and not
// status_text.
std::string SensorSim::status_locked() const {
  return sim_report_status({settings_, sensors_, attribution_, model_.time, link_lost_});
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
  // Out-of-range values are pulled to the nearest valid one: 0 sensors becomes 1, and pass_sensor
  // -1 becomes 0.
  settings_.sensors = std::clamp(settings_.sensors, 1, SIM_SENSORS);
  settings_.pass_sensor = std::clamp(settings_.pass_sensor, 0, SIM_SENSORS - 1);
  read_valve_type_now();
}

SimSensor SensorSim::sensor(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index out of range means the nearest sensor, so -1 reads the first one; the setters below
  // treat it the same way.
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
  int clamped = std::clamp(index, 0, SIM_SENSORS - 1);
  // Uses the model time as it stands; asking for a reading does not move the model.
  return sim_model_reading(settings_, sensors_[clamped], clamped, model_.time);
}

void SensorSim::reset_attribution() {
  std::lock_guard<std::mutex> lock(mutex_);
  sim_attribution_reset(attribution_);
}

void SensorSim::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // model_real_ is left alone, so this comes on top of the real time that move_model adds.
  step_model(seconds);
}

double SensorSim::model_time() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_.time;
}

std::vector<Exchange> SensorSim::exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {exchanges_.begin(), exchanges_.end()};
}

void SensorSim::clear_exchanges() {
  std::lock_guard<std::mutex> lock(mutex_);
  // next_exchange_ keeps counting, so a piece still queued for a cleared exchange cannot match a
  // later one.
  exchanges_.clear();
}

bool SensorSim::wait_for(const std::function<bool(const std::vector<Exchange>&)>& done,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested at once, then after each wake-up and at the time-out. done runs with
  // the mutex held, so it must not call members of this object that lock it.
  return changed_.wait_for(lock, timeout, [&] {
    std::vector<Exchange> copy(exchanges_.begin(), exchanges_.end());
    return done(copy);
  });
}

bool SensorSim::wait_exchanges(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // Every kept exchange must be finished, not just the first count. A count of 0 with an empty
    // record is met at once.
    return exchanges_.size() >= count && std::all_of(exchanges_.begin(), exchanges_.end(),
                                                     [](const Exchange& e) { return e.finished; });
  });
}

void SensorSim::set_verbose(FILE* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stream is not closed here and stays the caller's; it must remain open while it is set.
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
