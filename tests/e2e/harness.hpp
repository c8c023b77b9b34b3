// End-to-end harness: runs the real marlune daemon in a sandbox board root of its own and
// plays the peers of its serial channels.
//
// A test makes a Station (a fresh temporary board root with the board's files), writes
// the files it needs (configuration file, serial ports file, push-button), starts the
// daemon, waits for facts (lines on standard output, text on the radio channel) with
// generous deadlines, acts, and on failure prints report(): the daemon's whole standard
// output and standard error and everything received on the channels.
//
//   e2e::Station station;
//   station.write_config("sampling_interval = 20\ntx_slot = 5\n");
//   ASSERT_TRUE(station.boot({.fake_time = e2e::fake_time_before(0, 3)})) << station.report();
//   ASSERT_TRUE(station.radio().read_until("Booting KAV0", e2e::kDeadline)) << station.report();
//
// The daemon is started with the sandbox as its working directory (the host build's board
// root is "."), standard output and standard error on pipes read by a thread of the harness,
// and optionally under libfaketime so that its calendar clock starts at a chosen time while
// the seconds since start-up, the sleeps and the waits keep real time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/common/terminal_peer.hpp"

namespace e2e {

using Millis = std::chrono::milliseconds;

// Deadline for a fact that must come: long enough for a loaded machine running the tests in
// parallel. A passing test never waits for it; only a failing one does.
constexpr Millis kDeadline = kPeerDeadline;

// A calendar second that starts a sampling interval of 15, 20, 30 and 60 seconds alike:
// 2024-01-01 00:00:00 UTC.
constexpr time_t kIntervalStart = 1704067200;

// "YYYY-MM-DD HH:MM:SS" of a calendar second, in UTC (libfaketime's absolute start form).
std::string calendar_text(time_t seconds);

// The libfaketime start time lead seconds before interval position position, counted from
// kIntervalStart: the daemon then reaches that position about lead seconds after start.
std::string fake_time_before(int position, int lead);

// One end of a serial channel held by the test: the slave side of a pseudo terminal that the
// daemon created, or the master side of a pair the test made (see Station::own_terminal).
// Reads never block longer than asked; everything received is kept in transcript(), which
// report() shows. A concentrator link attached to radio() reads through it as well.
using SerialPeer = TerminalPeer;

class Station;

struct StartOptions {
  // "YYYY-MM-DD HH:MM:SS" (UTC): the daemon's calendar clock starts there and runs at real
  // speed (libfaketime). Empty: the real clock.
  std::string fake_time;
  // Put UART 0 and UART 3 on pseudo-terminal pairs made by the harness, whose raw slaves the
  // serial ports file names as devices: the peers then see every byte from the first one,
  // unaltered. Overwrites the serial ports file. false: the daemon's own pseudo terminals
  // (or whatever serial ports file the test wrote).
  bool own_terminals = false;
  // boot() opens the harness's own peer on the sensor channel. false leaves the channel to
  // a sensor simulator (SensingStation), so that no two readers take each other's bytes.
  bool sensor_peer = true;
  // Start the daemon with its standard output on a pipe whose reading end is already
  // closed, as when whatever reads its diagnostics has gone away: every write to it fails.
  // Nothing of standard output is seen then, the announcement lines included, so the
  // channels must be own_terminals and boot() waits for the boot line on the radio instead.
  bool stdout_reader_closed = false;
  // The daemon program to run in place of daemon_command(): a variant of this tree's marlune
  // that links another seam (marlune-small-files, whose data files rotate within a few
  // slots). Empty: daemon_command().
  std::string program = "";
};

// The environment variable that names the board build's marlune (built with the board root
// "."): when it is set, every station of the test runs that daemon under qemu-mips, so the
// same cases exercise byte order, 32-bit sizes and the board's C library.
constexpr const char kBoardDaemonVariable[] = "MARLUNE_E2E_BOARD";

// The command that starts the daemon: this tree's marlune, or the board's under qemu-mips.
std::vector<std::string> daemon_command();

// Exit status of the daemon: the exit code (0 to 255), 128 + the signal's number when a
// signal ended it, kStillRunning when it has not ended by the deadline.
constexpr int kStillRunning = -1;

class Station {
 public:
  // A fresh sandbox board root: the board's folders and the status LED, GPIO line 1, the
  // push-button ("0", released), valve, GPIO export and LCD line (15, 18, 19, 20, 21
  // direction and value) files.
  Station();
  // Kills a daemon that still runs and removes the sandbox.
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  const std::string& root() const {
    return root_;
  }

  // Files relative to the board root (folders are made as needed).
  void write_file(const std::string& relative_path, const std::string& text);
  std::string read_file(const std::string& relative_path) const;
  bool file_exists(const std::string& relative_path) const;
  // Removes a file (or an empty folder).
  void remove_file(const std::string& relative_path);
  // Makes a folder (with its parents).
  void make_folder(const std::string& relative_path);
  // Sets a file's modification time (seconds since 1970).
  void set_file_time(const std::string& relative_path, time_t seconds);

  // Rewrites a file and gives it back the modification time it had before, to the
  // nanosecond: a change that a modification-time watch cannot see.
  void write_file_same_time(const std::string& relative_path, const std::string& text);
  // Writes "etc/marlune.cfg" whole, beside it and renamed over it. Its modification time is
  // made to differ from the one the file had before, by a second at least, so that a watch
  // of whole seconds would notice it too.
  void write_config(const std::string& text);
  // Writes "etc/marlune/serial_ports.cfg".
  void write_serial_ports(const std::string& text);
  // The calibration push-button: writes "1" (held) or "0" (released) to its value file.
  void press_button(bool held);

  // Makes a pseudo-terminal pair for channel uart (0 or 3) whose master the harness holds as
  // that channel's peer; returns the slave's path to name in the serial ports file ("" on
  // failure). raw_slave: set the slave raw first; false leaves the system's default settings,
  // so that a test can see what the daemon sets. Call before start().
  std::string own_terminal(int uart, bool raw_slave = true);

  // Starts the daemon. false when it cannot be started (the reason is in report()).
  bool start(const StartOptions& options = {});
  // start(), then waits until both channels are up ("Transceiver ON" follows them) and
  // opens the peers of the channels that the daemon announced as pseudo terminals.
  bool boot(const StartOptions& options = {});
  // Once the daemon has ended (by itself or by stop()): boots it again in the same sandbox,
  // whose files stay as the first run left them. Standard output and standard error start
  // afresh (report() keeps both runs); the peers of announced pseudo terminals are reopened
  // on the new ones. false while the daemon still runs or when boot() fails.
  bool restart(const StartOptions& options = {});

  pid_t pid() const {
    return pid_;
  }
  bool running();
  // The daemon's calendar time now, in seconds since 1970: the fake start time plus the real
  // time since start() (the real clock without a fake time). 0 before start().
  time_t calendar_now() const;
  // calendar_now() modulo interval: the daemon's position within its sampling interval.
  int interval_position(int interval) const;

  // The peers of the radio channel (UART 3) and the sensor channel (UART 0).
  SerialPeer& radio() {
    return radio_;
  }
  SerialPeer& sensor() {
    return sensor_;
  }
  // Opens the slave of the pseudo terminal that the daemon announced for uart as that
  // channel's peer (again, after a test closed it).
  bool open_peer(int uart);
  // The announced pseudo-terminal path of uart; "" when none was announced.
  std::string terminal_path(int uart) const;

  // Standard output and standard error so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Occurrences of text in standard output from byte offset from on.
  size_t count_stdout(std::string_view text, size_t from = 0) const;
  // Waits until standard output holds text count times from byte offset from on.
  bool wait_stdout(std::string_view text, Millis deadline = kDeadline, size_t from = 0,
                   size_t count = 1);
  // Waits until standard error holds text count times.
  bool wait_stderr(std::string_view text, Millis deadline = kDeadline, size_t count = 1);
  // Occurrences of text in standard error.
  size_t count_stderr(std::string_view text) const;
  // Byte offset of the end of standard output so far: a mark for later waits and counts.
  size_t stdout_mark() const;

  // User plus system CPU time the daemon has used, in seconds; negative when unknown.
  double cpu_seconds() const;
  // Times the daemon's thread has gone to sleep and been woken again (voluntary context
  // switches); negative when unknown.
  long wakeups() const;

  // Waits for the daemon to end by itself; its exit status, or kStillRunning.
  int wait_exit(Millis deadline = kDeadline);
  // Ends the daemon (SIGTERM, SIGKILL after a grace time) and returns its exit status.
  int stop();

  // Everything a failing test needs: standard output, standard error, and the channel
  // transcripts, with what has arrived unread taken in first.
  std::string report();

 private:
  void reader_loop(int out_fd, int err_fd);
  void reap(int status);

  // The command the daemon was last started with.
  std::vector<std::string> program_;
  std::string root_;
  pid_t pid_ = -1;
  time_t fake_start_ = 0;  // calendar second the daemon started at; 0 for the real clock
  std::chrono::steady_clock::time_point started_{};
  int exit_status_ = kStillRunning;
  std::string own_slave_[4];  // slave paths of own_terminal pairs, by channel

  SerialPeer radio_;
  SerialPeer sensor_;

  mutable std::mutex mutex_;  // guards the three texts, written by the reader thread
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  std::string log_;  // both streams interleaved as they arrived, for report()
  bool streams_closed_ = false;
  std::thread reader_;
};

}  // namespace e2e
