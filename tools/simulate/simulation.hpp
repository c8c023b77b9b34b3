// A whole station on a PC: the board emulator, the daemon, the sensor simulator with the
// pen model, the data server and shuttle, started in that order in a board root of their
// own, and the operator's console on the station's radio channel.
//
// The console is the concentrator's session (tools/concentrator/concentrator_session.hpp):
// lines go to the station as "<id> <line>", its answers are shown as they come and framed
// replies are checked and marked. Words beginning with "!" are the console's own: those of
// the concentrator's session and those of console_words.hpp (!help lists them), which do
// what a person at the board would do.
//
// This class does the work; the program's front end (main.cpp) owns the terminal: it calls
// start(), then feeds typed or scripted lines to handle_line(), calls radio_readable() when
// the radio has bytes and tick() a few times a second, and stop() at the end. Everything the
// console shows goes through the print function given to the constructor, and into
// logs/console.log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/concentrator/concentrator_link.hpp"
#include "tools/concentrator/concentrator_session.hpp"
#include "tools/simulate/console_words.hpp"
#include "tools/simulate/records.hpp"
#include "tools/simulate/station_files.hpp"

struct SimulationOptions {
  std::string root;  // the board root; "" for a fresh folder under parent
  std::string parent = "/tmp";
  std::string bin_dir;       // where marlune, shuttle and the tools are
  std::string fuse_device;   // for board-emu; "" its default (/dev/fuse)
  bool plain_files = false;  // no FUSE: the board's files as plain files
  StationPlan plan;
  // Polled while start() waits for a component: true stops the start (a signal came).
  std::function<bool()> interrupted = [] { return false; };
  // The console terminal's width in columns, 0 when not known.
  std::function<int()> columns = [] { return 0; };
};

// One started program.
struct Component {
  std::string name;  // "board-emu", "marlune", ...
  pid_t pid = -1;
  std::string log;       // its log file, relative to the board root
  size_t log_start = 0;  // the log's size when it started: a reused root keeps older runs'
  bool running = false;
  int wait_status = -1;  // once it has ended
};

class Simulation : private ConsoleStation {
 public:
  Simulation(SimulationOptions options, std::function<void(const std::string&)> print);
  ~Simulation() override;
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Clears stale mounts of earlier runs, makes the board root and starts the components in
  // order; shuttle follows in tick() once sensor 0's data file exists. false with the reason
  // (what had started is stopped again).
  bool start(std::string* error);
  // Stops every component in the reverse order of their start and unmounts the emulator.
  // Prints one line on what was stopped. Safe to call twice.
  void stop();

  // The lines that say what runs where, printed once start() has succeeded.
  std::string summary() const;
  // The last lines: where the board root and the logs are.
  std::string farewell() const;

  // Reaps components that ended, starts shuttle once sensor 0's data file exists (it tries
  // the other sensors' files again itself until the station has written them), reports valve
  // changes.
  void tick();

  int radio_fd() const;
  // Reads what the station sent and prints the complete lines.
  void radio_readable();
  // Prints an unfinished line the station has left standing (after a quiet time).
  void radio_flush();

  // A typed or scripted line. Notes it in the console's log first.
  LineOutcome handle_line(const std::string& line);
  // Notes a line in the console's log only (the front end shows it itself).
  void note(const std::string& text);

  std::string prompt() const {
    return session_.prompt();
  }
  // Candidates for Tab completion of the word being typed (word_index 0 is the first word
  // of the line; words holds the complete words before it).
  std::vector<std::string> completions(const std::vector<std::string>& words,
                                       size_t word_index) const;

  // A component ended unexpectedly, a framed reply did not check, or the radio was lost.
  bool trouble() const {
    return trouble_;
  }
  const std::string& root() const override {
    return root_;
  }
  bool panel_decoded() const override {
    return fuse_;
  }
  const std::vector<Component>& components() const {
    return components_;
  }
  const StationKey& key() const override {
    return key_;
  }

 private:
  // What the console's words see of the simulation (console_words.hpp).
  void print(const std::string& text) override;
  std::string program(const std::string& name) const override {
    return options_.bin_dir + "/" + name;
  }
  const StationPlan& plan() const override {
    return options_.plan;
  }
  std::string plain_reason() const override {
    return plain_reason_;
  }
  bool shuttle_started() const override {
    return shuttle_started_;
  }
  int columns() const override {
    return options_.columns();
  }
  std::string status() const override;
  std::string session_help() const override {
    return session_.help();
  }
  std::string log_tail(const std::string& relative, size_t lines) const override;

  std::string path(const std::string& relative) const {
    return root_ + "/" + relative;
  }
  bool start_component(const std::string& name, std::vector<std::string> argv, std::string* error);
  // Waits until the component's log holds a line matching pattern (its groups in *groups),
  // or it ends, or deadline_ms pass. false with the reason.
  bool wait_log(const Component& component, const std::string& pattern, int deadline_ms,
                std::vector<std::string>* groups, std::string* error);
  Component* find(const std::string& name);
  bool start_board_emu(std::string* error);
  bool start_daemon(std::string* error);
  bool start_sensors(std::string* error);
  bool start_data_server(std::string* error);
  void start_shuttle();
  // The data files' names for the operator: "a, b and c".
  std::string files_text() const;
  void watch_valves();
  // Says when the limits in the station's configuration file change: shuttle rewrites it
  // with the thresholds the data server holds, and the station reads it again.
  void watch_thresholds();
  void show_station_lines(const std::vector<ReplyLine>& lines);

  SimulationOptions options_;
  std::function<void(const std::string&)> print_;
  std::string root_;
  int lock_fd_ = -1;
  int console_log_fd_ = -1;
  bool fuse_ = false;                  // the emulator serves sys/ and decodes the panel
  std::string plain_reason_;           // why the board's files are plain files
  std::vector<Component> components_;  // in the order of their start
  std::string radio_path_;
  std::string sensor_path_;
  std::string server_address_;  // "127.0.0.1"
  int server_port_ = 0;
  std::string web_address_;              // the data server's web page, when it has one
  std::string data_file_;                // sensor 0's, relative to the root
  std::vector<std::string> data_files_;  // every sensor's, sensor 0's first
  StationKey key_;
  bool shuttle_started_ = false;
  int valve_level_[2] = {-2, -2};  // last drive level seen; -2 before the first look
  // The configuration file as last looked at: its change time and size, and the limits it
  // held (low and high of each sensor of the plan; empty before the first look).
  long long config_stamp_ = -1;
  std::vector<std::pair<float, float>> config_limits_;
  ConcentratorLink link_;
  ConcentratorLineSplitter splitter_;
  ConcentratorSession session_;
  bool radio_lost_ = false;
  bool trouble_ = false;
  bool stopped_ = false;
};
