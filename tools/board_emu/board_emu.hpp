// The board emulator: the board's sysfs for the station served with FUSE at a board root's
// sys/ folder, the LCD bus decoded into the controller's display memory, and what the panel
// shows published next to it. A test or a tool runs it in-process through this class; the
// board-emu program is a thin main around it.
//
// Published in the output folder (default: <root>/board-emu), rewritten atomically when
// they change, at most pictures_per_second times a second:
//   panel.png   the panel, scaled up and lit like the LCD
//   panel.txt   the panel in block characters
//   status      key = value lines: LEDs, button, controller registers, counters
//   control     a Unix socket taking one command line per connection (see control())
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/board_emu/board_control.hpp"
#include "tools/board_emu/board_fs.hpp"
#include "tools/board_emu/board_sysfs.hpp"
#include "tools/board_emu/panel_render.hpp"

struct BoardEmuOptions {
  std::string root = ".";                 // the board root; the file system goes on <root>/sys
  std::string out_dir;                    // published files and the socket; "" for <root>/board-emu
  int scale = 4;                          // image pixels per panel pixel, 1 to 16
  int pictures_per_second = 4;            // at most, 1 to 50
  bool publish = true;                    // keep panel.png, panel.txt and status
  bool control = true;                    // serve the control socket
  std::string fuse_device = "/dev/fuse";  // checked before mounting
};

enum class BoardEmuStart {
  kMounted,          // the file system is served
  kFuseUnavailable,  // FUSE cannot be used or mounted here; nothing was changed
  kFailed,           // another reason (the root, the output folder, a live mount there)
};

// A consistent copy of the emulator's state.
struct BoardSnapshot {
  LcdController controller;
  LcdBusCounters bus;
  std::map<int, SysfsLine> lines;
  int status_led = 0;
  int valve_led = 0;  // -1 while GPIO line 1 is not exported
  bool button = false;
  uint64_t led_writes = 0;
  uint64_t refused_writes = 0;
  uint64_t pictures = 0;  // PNGs written so far
};

// The board's sysfs tree as ordinary files under <root>/sys, for where FUSE cannot be had:
// the export file (which then does nothing), every line the station uses already exported
// (1, 11 and the LCD's 15, 18, 19, 20, 21) with its direction and value files, the
// status LED. Files that exist are left as they are. A stale mount at sys is cleared
// first. false with the reason.
bool board_plain_tree(const std::string& root, std::string* error);

class BoardEmulator {
 public:
  explicit BoardEmulator(BoardEmuOptions options);
  ~BoardEmulator();
  BoardEmulator(const BoardEmulator&) = delete;
  BoardEmulator& operator=(const BoardEmulator&) = delete;

  // Clears a stale mount left by an earlier run, mounts, and starts publishing and the
  // control socket. *message says what happened, in a sentence for the user. Once per
  // emulator.
  BoardEmuStart start(std::string* message);
  // Unmounts and stops; the published files stay.
  void stop();
  bool running() const {
    return fs_.mounted();
  }

  BoardSnapshot snapshot() const;
  PanelFrame frame() const;
  // The display memory, pages by row, as hexadecimal bytes (8 lines of 132 bytes).
  std::string memory_text() const;
  // The status file's text.
  std::string status_text() const;
  // The world presses or releases the push-button.
  void press_button(bool pressed);
  // Publishes now, whether or not anything changed. false with the reason.
  bool publish_now(std::string* error);

  // Answers one control command:
  //   status             the status text
  //   text               the panel in block characters, framed
  //   memory             the display memory in hexadecimal
  //   press | release    the push-button; answers "button = 1" or "button = 0"
  //   leds               "status_led = N" and "valve_led = N"
  //   publish            writes the published files now; answers the picture's path
  //   help               the list of commands
  // Anything else answers a line beginning "error:".
  std::string control(std::string_view command);

  const std::string& sys_path() const {
    return sys_path_;
  }
  const std::string& out_dir() const {
    return out_dir_;
  }
  std::string picture_path() const {
    return out_dir_ + "/panel.png";
  }
  std::string text_path() const {
    return out_dir_ + "/panel.txt";
  }
  std::string status_path() const {
    return out_dir_ + "/status";
  }
  std::string control_path() const {
    return out_dir_ + "/control";
  }

 private:
  void publisher_loop();
  // Writes what changed since the last time (all with force). Called with publish_mutex_.
  bool publish(bool force, std::string* error);
  std::string status_text_locked() const;

  BoardEmuOptions options_;
  std::string sys_path_;
  std::string out_dir_;

  mutable std::mutex mutex_;  // guards sysfs_ and pictures_
  BoardSysfs sysfs_;
  uint64_t pictures_ = 0;
  BoardFs fs_{sysfs_, mutex_};
  ControlServer control_;

  std::mutex publish_mutex_;  // one publisher at a time; guards the last_* copies
  bool published_once_ = false;
  PanelFrame last_frame_;
  std::string last_status_;

  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread publisher_;
};
