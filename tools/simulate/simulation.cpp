/*
 * Runs a simulated station as a set of child processes in one board root and connects an
 * operator's console to it. Each start step waits for a line in the child's log and takes from it
 * what later steps need: the radio and sensor terminals, then the data server's address and ports.
 * After start(), repeated calls to tick() notice ended children, launch shuttle once data exists
 * and report valve and threshold changes. Typed lines go out through handle_line(), and the
 * station's answers come back through radio_readable(). components_ holds the children in start
 * order, and stop() ends them in reverse.
 */
#include "tools/simulate/simulation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "settings/configuration_file.hpp"
#include "tools/sensor_sim/pen_model.hpp"
#include "tools/simulate/console_reply.hpp"
#include "tools/simulate/console_text.hpp"
#include "tools/simulate/mounts.hpp"
#include "tools/simulate/process.hpp"
#include "tools/simulate/records.hpp"

namespace {

// Start-up facts come within a second or two on an idle machine; these bounds are for a
// loaded one and are only reached when something is wrong.
constexpr int kStartDeadlineMs = 30000;
// Given to process_stop() for one child at a time, so a full shutdown can take several times this
// long.
constexpr int kStopGraceMs = 5000;
// sockaddr_un holds 108 bytes with the NUL.
constexpr size_t kSocketPathMost = 107;

}  // namespace

// session_ reads the station id from options_, not from the moved-from parameter, so options_ must
// stay declared before session_ in the class: members are initialised in declaration order.
Simulation::Simulation(SimulationOptions options, std::function<void(const std::string&)> print)
    : options_(std::move(options)),
      print_(std::move(print)),
      session_(options_.plan.station_id, false) {}

// stop() prints what it stopped, and print() also writes to the console log, so the descriptor may
// only be closed afterwards.
Simulation::~Simulation() {
  stop();
  if (console_log_fd_ >= 0) {
    ::close(console_log_fd_);
  }
}

// Text noted before start() has opened the console log is dropped. A failed or short write is
// ignored too, so the log can miss text while the console carries on.
void Simulation::note(const std::string& text) {
  if (console_log_fd_ < 0) {
    return;
  }
  std::string line = console_text_line(text);
  ssize_t ignored = ::write(console_log_fd_, line.data(), line.size());
  (void)ignored;
}

void Simulation::print(const std::string& text) {
  if (text.empty()) {
    return;
  }
  std::string out = console_text_line(text);
  note(out);
  print_(out);
}

// The pointer leads into the components_ vector, so it must not be kept across start_component()
// or a pop_back(), which can invalidate it.
Component* Simulation::find(const std::string& name) {
  for (Component& component : components_) {
    if (component.name == name) {
      return &component;
    }
  }
  return nullptr;
}

// Reads the whole file and keeps the last lines: with 10 lines and a count of 8 the loop starts at
// index 2. The size test comes before the subtraction because size_t would wrap for a log shorter
// than count.
std::string Simulation::log_tail(const std::string& relative, size_t count) const {
  std::string text = station_read_file(root_ + "/" + relative);
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) {
    lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); i++) {
    out += "    " + concentrator_printable(lines[i]) + "\n";
  }
  return out;
}

// The entry is appended only when the spawn worked. Callers rely on this: after a true result
// components_.back() is the new child, and after a false one the list is unchanged.
bool Simulation::start_component(const std::string& name, std::vector<std::string> argv,
                                 std::string* error) {
  Component component;
  component.name = name;
  component.log = "logs/" + name + ".log";
  LaunchRequest launch;
  launch.argv = std::move(argv);
  launch.cwd = root_;
  launch.log_path = path(component.log);
  struct stat info {};
  // A reused root may already hold a log from an earlier run. Its length is remembered so that
  // wait_log() searches only what comes after it; otherwise an old start-up line would match at
  // once.
  if (::stat(launch.log_path.c_str(), &info) == 0) {
    component.log_start = static_cast<size_t>(info.st_size);
  }
  component.pid = process_spawn(launch, error);
  if (component.pid < 0) {
    return false;
  }
  component.running = true;
  components_.push_back(component);
  return true;
}

// Polls the child's log until the pattern appears. The pattern is tested before the child's end,
// so a child that wrote its line and then exited still counts as started. Then come the interrupt
// and the deadline. On success groups, if given, holds the captures from the first one on, so
// groups[0] is the first bracket of the pattern. error must not be null, since each failure writes
// through it.
bool Simulation::wait_log(const Component& component, const std::string& pattern, int deadline_ms,
                          std::vector<std::string>* groups, std::string* error) {
  std::regex expression(pattern);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  for (;;) {
    std::string text = station_read_file(path(component.log));
    text.erase(0, std::min(component.log_start, text.size()));
    std::smatch match;
    if (std::regex_search(text, match, expression)) {
      if (groups != nullptr) {
        groups->clear();
        for (size_t i = 1; i < match.size(); i++) {
          groups->push_back(match[i].str());
        }
      }
      return true;
    }
    // The end is recorded in the stored entry, because the parameter is const. From then on stop()
    // and tick() pass over this child, and start_board_emu() can read its exit status.
    Component* live = find(component.name);
    int status = 0;
    if (live != nullptr && live->running && process_ended(live->pid, &status)) {
      live->running = false;
      live->wait_status = status;
    }
    if (live != nullptr && !live->running) {
      *error = component.name + " ended while starting (" + process_status_text(live->wait_status) +
               "); the end of " + component.log + ":\n" + log_tail(component.log, 8);
      return false;
    }
    if (options_.interrupted()) {
      *error = "interrupted while " + component.name + " was starting";
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *error = component.name + " did not say it had started within " +
               std::to_string(deadline_ms / 1000) + " s; the end of " + component.log + ":\n" +
               log_tail(component.log, 8);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The order matters: the root must be settled and locked before anything is written into it, and
// the children need the files made there. A failure once children may be running calls stop()
// here; earlier failures leave the lock to the destructor. As stop() works only once, an object
// whose start failed must not be started again.
bool Simulation::start(std::string* error) {
  // Mounts that killed runs left behind: their emulator is gone, the mount answers nothing.
  for (const std::string& stale : mounts_stale(mounts_now())) {
    std::string why;
    // A mount that cannot be cleared is reported, but does not keep this run from starting.
    if (mounts_unmount(stale, &why)) {
      print("Cleared a stale mount left by an earlier run: " + stale);
    } else {
      print("Could not clear the stale mount " + stale + ": " + why);
    }
  }

  if (options_.root.empty()) {
    root_ = station_fresh_root(options_.parent, error);
    if (root_.empty()) {
      return false;
    }
  } else {
    root_ = options_.root;
    // An existing root is accepted, so a run can go on in the directory of an earlier one. Only
    // the last part of the path is made; a missing parent is an error.
    if (mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot make " + root_ + ": " + std::strerror(errno);
      return false;
    }
  }
  char resolved[PATH_MAX];
  // The children run with the root as their working directory and also get it as an argument. A
  // relative path would be looked up from the wrong place there, so it is made absolute first.
  if (realpath(root_.c_str(), resolved) != nullptr) {
    root_ = resolved;
  }
  // Tested after realpath(), which can lengthen the path. "/board-emu/control" has 18 characters,
  // so the root may have at most 107 - 18 = 89. The sensor simulator's "/sensor-sim.sock" is
  // shorter and fits whenever this does.
  if (root_.size() + std::strlen("/board-emu/control") > kSocketPathMost) {
    *error = "the board root's path is too long for the control sockets in it (at most " +
             std::to_string(kSocketPathMost - std::strlen("/board-emu/control")) +
             " characters): " + root_;
    return false;
  }
  // Taken before station_make_root() touches the root, so two runs cannot write into the same one.
  // It is held until stop() has ended the children.
  lock_fd_ = mounts_lock_root(root_);
  if (lock_fd_ < 0) {
    *error = "another run of the simulation uses " + root_;
    return false;
  }
  if (!station_make_root(root_, options_.plan, error)) {
    return false;
  }
  // open() makes the file but not its directory, so logs/ must exist by now. Messages printed
  // earlier, such as those on stale mounts, reach only the print callback. O_CLOEXEC keeps the
  // descriptor out of the children started below.
  console_log_fd_ =
      ::open(path("logs/console.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  data_files_ = station_data_files(options_.plan);
  // The first data file is the one tick() waits for before it launches shuttle.
  data_file_ = data_files_.empty() ? std::string() : data_files_[0];
  station_key_from_file(data_file_, &key_);

  // Each step runs only if the one before it succeeded. The sensors must follow the daemon, whose
  // log names the terminal they are attached to.
  if (!start_board_emu(error) || !start_daemon(error) || !start_sensors(error) ||
      !start_data_server(error)) {
    stop();
    return false;
  }
  std::string link_error;
  // radio_path_ is known only once start_daemon() has read it from the daemon's log.
  if (!link_.open(radio_path_, CONCENTRATOR_DEFAULT_BAUD, &link_error)) {
    *error = "cannot open the station's radio channel: " + link_error;
    stop();
    return false;
  }
  return true;
}

// Success has three forms. Plain files on request are made by a helper that runs to its end, and
// no component is listed. With FUSE the emulator stays running and fuse_ is set. In the fallback
// the emulator has made plain files and exited, and its entry is removed. Only the second leaves a
// mount for stop() to deal with.
bool Simulation::start_board_emu(std::string* error) {
  if (options_.plain_files) {
    RunResult made =
        process_run({program("board-emu"), "--plain", root_}, CONSOLE_HELPER_TIMEOUT_MS);
    if (!made.ok()) {
      *error = "board-emu could not make the board's files: " + console_text_trimmed(made.output);
      return false;
    }
    plain_reason_ = "asked for plain files (--plain-files)";
    return true;
  }
  std::vector<std::string> argv = {program("board-emu"), "--fallback"};
  if (!options_.fuse_device.empty()) {
    argv.push_back("--fuse-device");
    argv.push_back(options_.fuse_device);
  }
  argv.push_back(root_);
  if (!start_component("board-emu", argv, error)) {
    return false;
  }
  // Kept apart from *error, because the fallback below also ends this wait with a failure and yet
  // counts as a successful start.
  std::string why;
  if (wait_log(components_.back(), "board-emu: ready", kStartDeadlineMs, nullptr, &why)) {
    fuse_ = true;
    return true;
  }
  // This reference points into components_ and is dead after the pop_back() below, so the log is
  // read before it.
  Component& emu = components_.back();
  // Exit status 3: FUSE cannot be mounted here, and the plain files were made instead.
  if (!emu.running && emu.wait_status >= 0 && WIFEXITED(emu.wait_status) &&
      WEXITSTATUS(emu.wait_status) == 3) {
    std::string log = station_read_file(path(emu.log));
    log.erase(0, std::min(emu.log_start, log.size()));
    // The first line of this run's log gives the reason. Without a newline find() returns npos and
    // the whole text is taken.
    std::string first = log.substr(0, log.find('\n'));
    // A test for the prefix, which has 11 characters: "board-emu: no device" becomes "no device",
    // ready to stand in brackets in the messages.
    if (first.rfind("board-emu: ", 0) == 0) {
      first = first.substr(11);
    }
    plain_reason_ = first;
    components_.pop_back();  // done: nothing runs
    print("FUSE cannot be mounted here (" + plain_reason_ +
          "): the board's files are plain files under " + path("sys") +
          ". The station runs, but its LCD is not decoded: no panel picture, no !panel.");
    return true;
  }
  *error = why;
  return false;
}

// Both waits search the log from the daemon's launch on, so it does not matter which of the two
// terminals it announces first.
bool Simulation::start_daemon(std::string* error) {
  if (!start_component("marlune", {program("marlune")}, error)) {
    return false;
  }
  std::vector<std::string> groups;
  if (!wait_log(components_.back(), "Using pseudo terminal (\\S+) for UART 3", kStartDeadlineMs,
                &groups, error)) {
    return false;
  }
  // Copied before the next wait, which clears groups and fills it again.
  radio_path_ = groups[0];
  if (!wait_log(components_.back(), "Using pseudo terminal (\\S+) for UART 0", kStartDeadlineMs,
                &groups, error)) {
    return false;
  }
  sensor_path_ = groups[0];
  return true;
}

bool Simulation::start_sensors(std::string* error) {
  std::vector<std::string> argv = {program("sensor-sim"),
                                   "--device",
                                   sensor_path_,
                                   "--board-root",
                                   root_,
                                   "--control",
                                   path("sensor-sim.sock"),
                                   "--sensors",
                                   std::to_string(options_.plan.sensors),
                                   "--retries",
                                   "3",
                                   "--verbose"};
  // The && makes sure that components_.back() is looked up only after the new entry has been
  // added; before that it would be the daemon.
  return start_component("sensor-sim", argv, error) &&
         wait_log(components_.back(), "sensor-sim: \\d+ sensors on", kStartDeadlineMs, nullptr,
                  error);
}

// Port 0 leaves the choice to the system, so the real ports are known only from the server's log.
bool Simulation::start_data_server(std::string* error) {
  // The station port and the farm's web page, each on a free port of its own, so that a
  // second simulation beside this one works. The alarms wait seconds, not the farm's five
  // and fifteen minutes: a pen starved in the demonstration shows as the pen in trouble on
  // the page while its oxygen is still low (an open valve brings it back within minutes).
  std::vector<std::string> argv = {program("data-server"),
                                   "--database",
                                   path("data-server.db"),
                                   "--port",
                                   "0",
                                   "--web-port",
                                   "0",
                                   "--hold-off",
                                   "low_oxygen=10,injection_no_effect=30",
                                   "--log"};
  std::vector<std::string> groups;
  if (!start_component("data-server", argv, error) ||
      !wait_log(components_.back(), "station port ([0-9.]+):([0-9]+)", kStartDeadlineMs, &groups,
                error)) {
    return false;
  }
  server_address_ = groups[0];
  server_port_ = std::atoi(groups[1].c_str());
  // The web page is optional. If its line is not found, web_address_ stays empty, summary() leaves
  // it out, and the error text is cleared because the start still succeeds.
  if (wait_log(components_.back(), "web page (https?://\\S+)", kStartDeadlineMs, &groups, error)) {
    web_address_ = groups[0];
  }
  error->clear();
  return true;
}

void Simulation::start_shuttle() {
  std::string error;
  // Run in the board root with the data files' names relative to it: shuttle takes the
  // station's key at the data server ("etc/pen1") and each file's sensor from these names.
  // It starts once sensor 0's file is there; a file the station has not written yet is
  // tried again at shuttle's next pass of it.
  std::vector<std::string> argv = {
      program("shuttle"), "-v", "-h", server_address_, "-p", std::to_string(server_port_), "-c",
      "etc/marlune.cfg"};
  argv.insert(argv.end(), data_files_.begin(), data_files_.end());
  // Set before the attempt, so that a launch that fails is reported once and not repeated at every
  // tick().
  shuttle_started_ = true;
  if (!start_component("shuttle", argv, &error)) {
    print("* shuttle could not be started: " + error);
    trouble_ = true;
    return;
  }
  print("* shuttle started (pid " + std::to_string(components_.back().pid) + "): uploads " +
        files_text() + " to " + server_address_ + ":" + std::to_string(server_port_) +
        " and brings the thresholds back");
}

// Joins the names as a sentence would: three files give "a, b and c", two give "a and b". The
// first position is tested before the last, so a single file gets no " and " in front.
std::string Simulation::files_text() const {
  std::string text;
  for (size_t i = 0; i < data_files_.size(); i++) {
    text += i == 0 ? "" : i + 1 == data_files_.size() ? " and " : ", ";
    text += data_files_[i];
  }
  return text;
}

// Can be called more than once, by a failed start(), by the owner and by the destructor; only the
// first call does anything. The steps go from the radio link to the children, then the mount, then
// the lock.
void Simulation::stop() {
  if (stopped_) {
    return;
  }
  stopped_ = true;
  link_.close();
  std::string stopped;
  // Reverse start order: shuttle, data-server, sensor-sim, marlune and last board-emu, which was
  // there before the others. Children that have already ended are skipped and keep their recorded
  // status.
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (!it->running) {
      continue;
    }
    it->wait_status = process_stop(it->pid, kStopGraceMs);
    it->running = false;
    stopped += (stopped.empty() ? "" : ", ") + it->name;
  }
  std::string sys = path("sys");
  // Looked at only after the emulator has been stopped, since the mount may have gone with it. If
  // it is still there it is removed here, otherwise the message just says that it is unmounted.
  if (fuse_ && mounts_is_mounted(sys)) {
    std::string why;
    if (mounts_unmount(sys, &why)) {
      stopped += " (unmounted " + sys + ")";
    } else {
      print("Could not unmount " + sys + ": " + why);
    }
  } else if (fuse_) {
    stopped += " (" + sys + " unmounted)";
  }
  if (!stopped.empty()) {
    print("Stopped " + stopped + ".");
  }
  // Released last, so another run cannot take the root while children or the mount are still being
  // cleared away.
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

// Built from what the start steps recorded, so it can be asked for at any time. A component
// without an entry shows "-" for its pid, while one that has ended still shows its old pid.
std::string Simulation::summary() const {
  auto pid_of = [this](const std::string& name) {
    for (const Component& component : components_) {
      if (component.name == name) {
        return "pid " + std::to_string(component.pid);
      }
    }
    return std::string("-");
  };
  const StationPlan& plan = options_.plan;
  std::string out = "Simulated station " + plan.station_id + " in " + root_ +
                    " (logs: logs/<component>.log there)\n";
  if (!web_address_.empty()) {
    out += "  The farm's web page: " + web_address_ + "\n";
  }
  char line[512];
  if (fuse_) {
    std::snprintf(line, sizeof line,
                  "  board-emu    %-10s sysfs at sys/ (FUSE); panel picture board-emu/panel.png\n",
                  pid_of("board-emu").c_str());
  } else {
    std::snprintf(line, sizeof line,
                  "  board-emu    %-10s plain files at sys/ (%s); no panel picture\n", "-",
                  plain_reason_.c_str());
  }
  out += line;
  std::snprintf(line, sizeof line,
                "  marlune      %-10s radio %s (UART 3), sensors %s (UART 0); etc/marlune.cfg: "
                "%d sensors, interval %d s, transmit slot %d\n",
                pid_of("marlune").c_str(), radio_path_.c_str(), sensor_path_.c_str(), plan.sensors,
                plan.interval, plan.tx_slot);
  out += line;
  std::snprintf(line, sizeof line,
                "  sensor-sim   %-10s %d sensors, pen model in real time, valves tmp/valve0 and "
                "tmp/valve1\n",
                pid_of("sensor-sim").c_str(), plan.sensors);
  out += line;
  std::snprintf(line, sizeof line, "  data-server  %-10s %s:%d, database data-server.db\n",
                pid_of("data-server").c_str(), server_address_.c_str(), server_port_);
  out += line;
  if (shuttle_started_) {
    std::snprintf(line, sizeof line, "  shuttle      %-10s uploads %s; station key %s %d\n",
                  pid_of("shuttle").c_str(), files_text().c_str(), key_.location.c_str(),
                  key_.logger);
  } else {
    std::snprintf(line, sizeof line,
                  "  shuttle      %-10s starts once the station writes %s (after second %d "
                  "of every %d)\n",
                  "-", data_file_.c_str(), plan.tx_slot, plan.interval);
  }
  out += line;
  out += "Console: lines go to the station as \"" + plan.station_id +
         " <line>\" (try: status, current, istate, minmax);\n"
         "  its status, its help (\"ehelp\") and its panel are in Spanish, as on the farms;\n"
         "  a line \"    = ...\" under a framed reply (\":" +
         plan.station_id +
         " DATA ...\") explains it.\n"
         "  !help lists the console's own words (Tab completes them). !quit or Ctrl-D\n"
         "  ends; Ctrl-C drops a half-typed line, and on an empty one asks first.\n";
  return out;
}

// Lists the logs of the entries in components_. After a fallback start board-emu is no longer
// among them, so its log is not named.
std::string Simulation::farewell() const {
  std::string out = "The board root " + root_ + " keeps each component's log:\n ";
  for (const Component& component : components_) {
    out += " " + component.log;
  }
  out += " logs/console.log var/log/marlune.log\n";
  return out;
}

// Does one round of polling without waiting. Clearing running means that each unexpected end is
// reported once, and stop() will not try to end that process again.
void Simulation::tick() {
  for (Component& component : components_) {
    int status = 0;
    if (!component.running || !process_ended(component.pid, &status)) {
      continue;
    }
    component.running = false;
    component.wait_status = status;
    trouble_ = true;
    print("* " + component.name + " ended unexpectedly (" + process_status_text(status) +
          "); the end of " + component.log + ":\n" + log_tail(component.log, 6));
  }
  // Kept outside the loop above, because start_shuttle() appends to components_ and would
  // invalidate the loop's iterators. The stopped_ test prevents launching a child after stop(),
  // which would not run a second time to end it.
  if (!shuttle_started_ && !stopped_ && station_file_exists(path(data_file_))) {
    start_shuttle();
  }
  watch_valves();
  watch_thresholds();
}

// Works in two stages: a cheap stamp tells whether the file was touched, and only then are its
// limits read and compared. An edit that leaves the limits alone is therefore not announced.
void Simulation::watch_thresholds() {
  const std::string file = path("etc/marlune.cfg");
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return;
  }
  // Modification time in nanoseconds plus the size: 2 s, 5 ns and 100 bytes give 2000000105. With
  // the size in it, a rewrite within the same clock step still shows if the length changed.
  long long stamp = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL +
                    info.st_mtim.tv_nsec + static_cast<long long>(info.st_size);
  if (stamp == config_stamp_) {
    return;
  }
  // Stored before the file is read, so a file that cannot be read is not tried again until its
  // stamp changes.
  config_stamp_ = stamp;
  StationConfig config = station_plan_config(options_.plan);
  if (config_file_read(file.c_str(), &config) != 1) {
    return;
  }
  std::vector<std::pair<float, float>> limits;
  for (int sensor = 0; sensor < options_.plan.sensors && sensor < SETTINGS_SENSOR_COUNT; sensor++) {
    limits.emplace_back(config.sensor[sensor].oxygen_low, config.sensor[sensor].oxygen_high);
  }
  // An empty list means that no limits have been read yet. The first reading only sets the
  // baseline; there is nothing to compare it with.
  bool first = config_limits_.empty();
  std::vector<std::pair<float, float>> before = config_limits_;
  config_limits_ = limits;
  if (first || limits == before) {
    return;
  }
  std::string changed;
  for (size_t sensor = 0; sensor < limits.size(); sensor++) {
    if (sensor < before.size() && limits[sensor] == before[sensor]) {
      continue;
    }
    changed += (changed.empty() ? "" : "; ") +
               console_reply_sensor_limits(static_cast<int>(sensor), limits[sensor].first,
                                           limits[sensor].second, 2);
  }
  print("* shuttle wrote new thresholds into etc/marlune.cfg: " + changed +
        (config.use_saturation != 0 ? " (% saturation)" : " (mg/l)") +
        "; the station reads the file again when it changes, and \"minmax\" shows them");
}

// valve_level_ holds the last level seen, and -2 stands for a valve not looked at yet. A change is
// stored before deciding whether to report it, so a negative level, which gives no reading, is
// remembered but not printed.
void Simulation::watch_valves() {
  for (int valve = 0; valve < PEN_VALVES; valve++) {
    ValveReading reading = pen_read_valve(root_, valve, ValveType::kNormallyOpen);
    if (reading.level == valve_level_[valve]) {
      continue;
    }
    bool first = valve_level_[valve] == -2;
    valve_level_[valve] = reading.level;
    if (reading.level < 0) {
      continue;
    }
    if (first && !reading.open) {
      continue;  // a closed valve at the first look is no news
    }
    print(std::string("* valve ") + std::to_string(valve) +
          (reading.open ? " open: oxygen flows into sensor " + std::to_string(valve) + "'s pen"
                        : " closed") +
          " (tmp/valve" + std::to_string(valve) + " holds " + std::to_string(reading.level) +
          ", normally open valve)");
  }
}

// Gives -1 once the link is closed. radio_readable() can close it, so callers should ask again
// rather than keep the number.
int Simulation::radio_fd() const {
  return link_.is_open() ? link_.fd() : -1;
}

// Shows each station line, adds a hint if a console word was typed without its "!", and puts an
// explanation under a framed reply. A framed line that fails its check sets trouble_.
void Simulation::show_station_lines(const std::vector<ReplyLine>& lines) {
  for (const ReplyLine& line : lines) {
    std::string shown = concentrator_display_line(line, true, true);
    if (line.frame.framed() && !line.frame.ok()) {
      trouble_ = true;
    }
    // "KAV7 panel: command not found": a console word typed without its "!".
    const std::string missing = ": command not found";
    // The text must be longer than the suffix, so something is left in front of it and the
    // subtraction cannot wrap.
    if (line.text.size() > missing.size() &&
        line.text.compare(line.text.size() - missing.size(), missing.size(), missing) == 0) {
      // "KAV7 panel: command not found" is cut to "KAV7 panel" and gives the words KAV7 and panel.
      // The first is the station's id, so the mistyped word is the second.
      std::vector<std::string> typed =
          console_text_words(line.text.substr(0, line.text.size() - missing.size()));
      if (typed.size() >= 2) {
        for (const ConsoleWord& word : console_words_table()) {
          // name + 1 skips the leading "!", so "panel" matches the entry "!panel".
          if (typed[1] == word.name + 1) {
            shown += "   (the console's own word is " + std::string(word.name) + ")";
          }
        }
      }
    }
    // Blank lines too: the station's answers use them ("\n\nValor no permitido.\n").
    print(shown + "\n");
    // A framed reply is for the concentrator; the operator gets it in words below it.
    std::string explained = line.frame.ok() ? console_reply_explained(line.frame.text) : "";
    if (!explained.empty()) {
      // Wrapped to the terminal's width, less one: a full line would leave the cursor at
      // its end, and the next line would start after an empty one on some terminals.
      int width = columns();
      // On 80 columns the text is wrapped at 79; at 20 or fewer, 0 is passed in place of a width.
      print(console_text_wrapped("    = " + explained, width > 20 ? width - 1 : 0, 6));
    }
  }
}

// Takes one chunk of at most 512 bytes per call. A chunk can end in the middle of a line, so the
// bytes go through splitter_, which lives on between calls.
void Simulation::radio_readable() {
  char chunk[512];
  ssize_t n = ::read(link_.fd(), chunk, sizeof chunk);
  // Nothing to read yet, or a signal came in between: the channel is still good. End of file and
  // other errors fall through and count as a lost channel.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
    return;
  }
  if (n <= 0) {
    // The loss is reported once. Closing the link then makes radio_fd() return -1 and
    // handle_line() refuse to send.
    if (!radio_lost_) {
      radio_lost_ = true;
      trouble_ = true;
      print("* the station's radio channel has closed: is marlune still running? (!status)");
    }
    link_.close();
    return;
  }
  show_station_lines(splitter_.feed(std::string_view(chunk, static_cast<size_t>(n))));
}

void Simulation::radio_flush() {
  show_station_lines(splitter_.flush());
}

// The console's own words are tried first, and a line they take does not reach the session.
// Otherwise the session's step may carry text, an error, a quit request and a line to send. These
// are handled independently, so an error does not by itself hold back the line.
LineOutcome Simulation::handle_line(const std::string& typed) {
  LineOutcome outcome;
  std::string line = console_text_trimmed(typed);
  if (console_words_run(*this, console_text_words(line), &outcome)) {
    return outcome;
  }
  SessionStep step = session_.handle(line);
  if (!step.text.empty()) {
    print(step.text);
  }
  if (!step.error.empty()) {
    print(step.error);
    outcome.failed = true;
  }
  outcome.quit = step.quit;
  if (step.send.empty()) {
    return outcome;
  }
  // send_line() is tried only on an open link. The session is told through sent() only after it
  // succeeds, so it does not count a line that did not go out.
  if (!link_.is_open() || !link_.send_line(step.send)) {
    print("the station's radio channel is closed; nothing was sent");
    outcome.failed = true;
    return outcome;
  }
  session_.sent(step.send);
  outcome.sent = true;
  return outcome;
}

std::vector<std::string> Simulation::completions(const std::vector<std::string>& typed,
                                                 size_t word_index) const {
  return console_words_completions(typed, word_index, options_.plan.sensors);
}

// Adds the state of each child to the summary. For an ended one the text comes from the wait
// status stored by tick(), wait_log() or stop().
std::string Simulation::status() const {
  std::string out = summary();
  for (const Component& component : components_) {
    out += "  " + component.name + ": " +
           (component.running ? "running" : process_status_text(component.wait_status)) + "\n";
  }
  return out;
}
