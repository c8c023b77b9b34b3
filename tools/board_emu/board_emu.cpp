/*
 * Mounts the emulated sysfs, keeps picture, text and status files in step with it and answers
 * control commands; board_plain_tree() lays out ordinary files for use without FUSE. The state in
 * sysfs_ is shared by the file system, the publisher thread and the control thread under mutex_.
 * Publishing works on copies of that state, so it holds mutex_ only briefly but publish_mutex_
 * throughout; the order is publish_mutex_ first, then mutex_. start() mounts before it serves
 * commands and publishes, and stop() ends the publisher, then the control socket, then the mount.
 */
#include "tools/board_emu/board_emu.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Lines the plain tree has exported from the start: those the board set up before the
// station and those the station exports itself, since a plain export file exports nothing.
struct PlainLine {
  int gpio;
  const char* direction;
};
constexpr PlainLine kPlainLines[] = {
    {SYSFS_VALVE_LED_GPIO, "out"},
    {SYSFS_BUTTON_GPIO, "in"},
    {15, "out"},
    {18, "out"},
    {19, "out"},
    {20, "out"},
    {21, "out"},
};

bool make_folder(const std::string& path, std::string* error) {
  std::error_code failure;
  fs::create_directories(path, failure);
  if (failure) {
    *error = "cannot make the folder " + path + ": " + failure.message();
    return false;
  }
  return true;
}

// Writes text to a file that does not exist yet; one that exists is left as it is.
bool make_file(const std::string& path, const std::string& text, std::string* error) {
  std::error_code ignored;
  // symlink_status looks at the link itself, so even a link to nowhere counts as existing and is
  // left alone.
  if (fs::exists(fs::symlink_status(path, ignored))) {
    return true;
  }
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Makes sure nothing stale or alive is mounted at sys: clears a stale mount, refuses a
// live one.
bool clear_sys(const std::string& sys, std::string* error, bool* cleared) {
  *cleared = false;
  switch (board_fs_mount_state(sys)) {
    case MountState::kNone:
      return true;
    case MountState::kLive:
      *error = "something is already mounted at " + sys +
               " (another board-emu for this root?); stop it first";
      return false;
    case MountState::kStale:
      if (!board_fs_unmount(sys, error)) {
        return false;
      }
      *cleared = true;
      return true;
  }
  return true;
}

const char* on_off(int level) {
  return level ? "1" : "0";
}

std::string hex_byte(uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", byte);
  return text;
}

}  // namespace

bool board_plain_tree(const std::string& root, std::string* error) {
  char resolved[PATH_MAX];
  if (realpath(root.c_str(), resolved) == nullptr) {
    *error = "the board root " + root + " does not exist";
    return false;
  }
  const std::string sys = std::string(resolved) + "/sys";
  bool cleared = false;
  if (!clear_sys(sys, error, &cleared)) {
    return false;
  }
  const std::string gpio = sys + "/class/gpio";
  const std::string lines = sys + "/devices/virtual/gpio";
  const std::string led = sys + SYSFS_LED_FOLDER;
  if (!make_folder(gpio, error) || !make_folder(lines, error) || !make_folder(led, error) ||
      !make_file(gpio + "/export", "", error) || !make_file(gpio + "/unexport", "", error) ||
      !make_file(led + "/brightness", "0\n", error) ||
      !make_file(led + "/max_brightness", "1\n", error)) {
    return false;
  }
  for (const PlainLine& line : kPlainLines) {
    const std::string name = "gpio" + std::to_string(line.gpio);
    const std::string link = gpio + "/" + name;
    std::error_code ignored;
    std::string folder = link;  // a folder that is there already (an older tree) is kept
    if (!fs::exists(fs::symlink_status(link, ignored))) {
      folder = lines + "/" + name;
      if (!make_folder(folder, error)) {
        return false;
      }
      std::error_code failure;
      // The target is relative to sys/class/gpio: two steps up reach sys, so gpio15 leads to
      // sys/devices/virtual/gpio/gpio15 and the link still holds if the root is moved.
      fs::create_directory_symlink("../../devices/virtual/gpio/" + name, link, failure);
      if (failure) {
        *error = "cannot make the link " + link + ": " + failure.message();
        return false;
      }
    }
    // In an older tree's own folder this adds only what is missing: where value already holds 1,
    // just direction is written.
    if (!make_file(folder + "/direction", std::string(line.direction) + "\n", error) ||
        !make_file(folder + "/value", "0\n", error)) {
      return false;
    }
  }
  return true;
}

BoardEmulator::BoardEmulator(BoardEmuOptions options) : options_(std::move(options)) {
  // A rate of 0 becomes 1 and 200 becomes 50, which keeps the division in publisher_loop() off
  // zero and its period between 20 and 1000 ms.
  options_.scale = std::clamp(options_.scale, 1, 16);
  options_.pictures_per_second = std::clamp(options_.pictures_per_second, 1, 50);
}

BoardEmulator::~BoardEmulator() {
  stop();
}

BoardEmuStart BoardEmulator::start(std::string* message) {
  char resolved[PATH_MAX];
  if (realpath(options_.root.c_str(), resolved) == nullptr) {
    *message = "the board root " + options_.root + " does not exist";
    return BoardEmuStart::kFailed;
  }
  const std::string root = resolved;
  sys_path_ = root + "/sys";
  std::string error;
  bool cleared = false;
  if (!clear_sys(sys_path_, &error, &cleared)) {
    *message = error;
    return BoardEmuStart::kFailed;
  }
  std::string reason;
  // Asked before any folder is made, so a machine without the device gets no sys folder.
  if (!board_fs_available(options_.fuse_device, &reason)) {
    *message = "FUSE cannot be used here: " + reason;
    return BoardEmuStart::kFuseUnavailable;
  }
  out_dir_ = options_.out_dir.empty() ? root + "/board-emu" : options_.out_dir;
  if (options_.publish || options_.control) {
    if (!make_folder(out_dir_, &error) || realpath(out_dir_.c_str(), resolved) == nullptr) {
      *message = error.empty() ? "cannot use the folder " + out_dir_ : error;
      return BoardEmuStart::kFailed;
    }
    // The absolute form keeps the published paths valid if the process later changes its working
    // directory. With neither publishing nor control, the folder is not made and the name stays as
    // given.
    out_dir_ = resolved;
  }
  if (!make_folder(sys_path_, &error)) {
    *message = error;
    return BoardEmuStart::kFailed;
  }
  if (!fs_.mount(sys_path_, &error)) {
    *message = "FUSE cannot be used here: " + error;
    return BoardEmuStart::kFuseUnavailable;
  }
  // Commands can arrive from here on, before the first picture is out, so the first publish below
  // needs publish_mutex_ against a publish command.
  if (options_.control &&
      !control_.start(
          control_path(), [this](std::string_view c) { return control(c); }, &error)) {
    fs_.unmount();
    *message = error;
    return BoardEmuStart::kFailed;
  }
  if (options_.publish) {
    {
      std::lock_guard<std::mutex> lock(publish_mutex_);
      // Forced, so that the files exist by the time start() returns kMounted, and a folder that
      // cannot be written fails the start.
      if (!publish(true, &error)) {
        control_.stop();
        fs_.unmount();
        *message = error;
        return BoardEmuStart::kFailed;
      }
    }
    stopping_ = false;
    publisher_ = std::thread([this] { publisher_loop(); });
  }
  *message = std::string(cleared ? "cleared a stale mount left by an earlier run; " : "") +
             "serving the board's sysfs at " + sys_path_ + " with FUSE";
  return BoardEmuStart::kMounted;
}

void BoardEmulator::stop() {
  // Not joinable means that publishing never started or has already ended, so a repeated stop()
  // skips the last publish.
  if (publisher_.joinable()) {
    {
      // Changed under the lock, the flag cannot slip in between the publisher's test of it and its
      // sleep, where the notify would be lost.
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stopping_ = true;
    }
    stop_changed_.notify_all();
    publisher_.join();
    std::string ignored;
    std::lock_guard<std::mutex> lock(publish_mutex_);
    publish(false, &ignored);  // the last picture shows the panel as the run left it
  }
  control_.stop();
  fs_.unmount();
}

void BoardEmulator::publisher_loop() {
  const auto period = std::chrono::milliseconds(1000 / options_.pictures_per_second);
  std::unique_lock<std::mutex> stop_lock(stop_mutex_);
  // wait_for gives the predicate's value: false after a full period, which means publish, and true
  // once stopping_ is set, which ends the loop without waiting for the period to pass.
  while (!stop_changed_.wait_for(stop_lock, period, [this] { return stopping_; })) {
    // Released while files are written so that stop() can set the flag meanwhile; the predicate is
    // tested before the next sleep, so the request is still seen at once.
    stop_lock.unlock();
    std::string error;
    {
      std::lock_guard<std::mutex> lock(publish_mutex_);
      if (!publish(false, &error)) {
        // A failure does not end the thread: publish() has not updated the copy whose file failed,
        // so the next period tries again.
        std::fprintf(stderr, "board-emu: %s\n", error.c_str());
      }
    }
    stop_lock.lock();
  }
}

// Compares fresh copies of the frame and the status with those last written. The caller must hold
// publish_mutex_ but not mutex_, which frame(), status_text() and the counter below take
// themselves.
bool BoardEmulator::publish(bool force, std::string* error) {
  PanelFrame now = frame();
  if (force || !published_once_ || !(now == last_frame_)) {
    if (!panel_write_png(picture_path(), panel_image(now, options_.scale), error) ||
        !panel_write_text_file(text_path(), panel_text(now, true), error)) {
      return false;
    }
    // Remembered only after both files are written, so a failure in either makes the next call
    // write both again.
    last_frame_ = now;
    published_once_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    pictures_++;
  }
  // Built after pictures_ went up, so a new picture also renews the status file: its line
  // "pictures = 3" has become "pictures = 4". The write counters can change it while the panel
  // stays the same.
  std::string status = status_text();
  if (force || status != last_status_) {
    if (!panel_write_text_file(status_path(), status, error)) {
      return false;
    }
    last_status_ = status;
  }
  return true;
}

bool BoardEmulator::publish_now(std::string* error) {
  std::lock_guard<std::mutex> lock(publish_mutex_);
  return publish(true, error);
}

BoardSnapshot BoardEmulator::snapshot() const {
  // Held across the whole copy, so that registers, lines and counters belong to one moment.
  std::lock_guard<std::mutex> lock(mutex_);
  BoardSnapshot snap;
  snap.controller = sysfs_.lcd().controller();
  snap.bus = sysfs_.lcd().counters();
  snap.lines = sysfs_.lines();
  snap.status_led = sysfs_.status_led();
  snap.valve_led = sysfs_.valve_led();
  snap.button = sysfs_.button_pressed();
  snap.led_writes = sysfs_.led_writes();
  snap.refused_writes = sysfs_.refused_writes();
  snap.pictures = pictures_;
  return snap;
}

PanelFrame BoardEmulator::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return panel_frame(sysfs_.lcd().controller());
}

std::string BoardEmulator::memory_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const LcdController& controller = sysfs_.lcd().controller();
  std::string out;
  for (int page = 0; page < LCD_PAGES; page++) {
    for (int column = 0; column < LCD_RAM_COLUMNS; column++) {
      out += hex_byte(controller.memory_byte(page, column));
      // Two digits and a separator make 3 characters a byte and 132 * 3 = 396 a page, so page 2,
      // column 5 starts at 2 * 396 + 15 = 807.
      out += column + 1 < LCD_RAM_COLUMNS ? " " : "\n";
    }
  }
  return out;
}

void BoardEmulator::press_button(bool pressed) {
  std::lock_guard<std::mutex> lock(mutex_);
  sysfs_.set_button(pressed);
}

std::string BoardEmulator::status_text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_text_locked();
}

// The caller holds mutex_, which is not recursive: calling frame(), snapshot() or status_text()
// from here would lock it twice.
std::string BoardEmulator::status_text_locked() const {
  const LcdController& controller = sysfs_.lcd().controller();
  const LcdRegisters& r = controller.registers();
  const LcdControllerCounters& c = controller.counters();
  const LcdBusCounters& bus = sysfs_.lcd().counters();
  std::string out;
  auto put = [&out](const std::string& key, const std::string& value) {
    out += key + " = " + value + "\n";
  };
  auto number = [](uint64_t value) { return std::to_string(value); };
  put("sys", sys_path_);
  put("picture", picture_path());
  put("status_led", on_off(sysfs_.status_led()));
  // Not on_off(), which would turn the -1 of a line that is not exported into 1.
  put("valve_led", std::to_string(sysfs_.valve_led()));
  put("button", on_off(sysfs_.button_pressed()));
  put("display_on", on_off(r.display_on));
  put("power_control", number(r.power_control));
  put("volume", number(r.volume));
  put("page", number(r.page));
  put("column", number(r.column));
  put("start_line", number(r.start_line));
  put("segment_reversed", on_off(r.segment_reversed));
  put("common_reversed", on_off(r.common_reversed));
  put("inverse", on_off(r.inverse));
  put("all_pixels_on", on_off(r.all_pixels_on));
  put("bias", r.bias_1_7 ? "1/7" : "1/9");
  put("regulation_ratio", number(r.regulation_ratio));
  put("advanced", "0x" + hex_byte(r.advanced));
  for (const auto& [gpio, line] : sysfs_.lines()) {
    const std::string name = "gpio" + std::to_string(gpio);
    put("writes." + name, number(line.value_writes));
    put("direction_writes." + name, number(line.direction_writes));
  }
  put("writes.status_led", number(sysfs_.led_writes()));
  put("writes.refused", number(sysfs_.refused_writes()));
  for (const LcdLineInfo& info : LCD_LINES) {
    put(std::string("levels.") + info.name, number(bus.levels[static_cast<int>(info.line)]));
  }
  put("bus.bits", number(bus.bits));
  put("bus.command_bytes", number(bus.command_bytes));
  put("bus.data_bytes", number(bus.data_bytes));
  put("bus.partial_bytes", number(bus.partial_bytes));
  put("bus.reset_pulses", number(bus.reset_pulses));
  put("lcd.unknown_commands", number(c.unknown_commands));
  put("lcd.data_off_memory", number(c.data_off_memory));
  put("lcd.soft_resets", number(c.soft_resets));
  put("lcd.hardware_resets", number(c.hardware_resets));
  put("pictures", number(pictures_));
  return out;
}

// Runs on the control server's thread for socket commands. It takes no lock itself, because the
// methods it calls take their own.
std::string BoardEmulator::control(std::string_view command) {
  // Only spaces at the ends go, and only from the view: " press " is taken as press, while a tab
  // would leave the command unknown.
  while (!command.empty() && command.back() == ' ') {
    command.remove_suffix(1);
  }
  while (!command.empty() && command.front() == ' ') {
    command.remove_prefix(1);
  }
  if (command == "status") {
    return status_text();
  }
  if (command == "text") {
    return panel_text(frame(), true);
  }
  if (command == "memory") {
    return memory_text();
  }
  if (command == "press" || command == "release") {
    press_button(command == "press");
    return std::string("button = ") + (command == "press" ? "1" : "0") + "\n";
  }
  if (command == "leds") {
    // One snapshot gives both LEDs as of the same moment, which two separate reads could not
    // promise.
    BoardSnapshot snap = snapshot();
    return "status_led = " + std::to_string(snap.status_led) +
           "\nvalve_led = " + std::to_string(snap.valve_led) + "\n";
  }
  if (command == "publish") {
    std::string error;
    // With control alone, out_dir_ is there for the socket, and this command must not start
    // writing the published files into it.
    if (!options_.publish) {
      return "error: this emulator publishes no files\n";
    }
    return publish_now(&error) ? picture_path() + "\n" : "error: " + error + "\n";
  }
  if (command == "help") {
    return "status    LEDs, button, controller registers and counters (key = value)\n"
           "text      the panel in block characters\n"
           "memory    the display memory, one line of hexadecimal bytes per page\n"
           "press     hold the push-button (GPIO 11 reads 1)\n"
           "release   let it go (GPIO 11 reads 0)\n"
           "leds      the status LED and the valve LED (GPIO 1)\n"
           "publish   write panel.png, panel.txt and status now\n"
           "help      this list\n";
  }
  return "error: unknown command \"" + std::string(command) + "\"; help lists them\n";
}
