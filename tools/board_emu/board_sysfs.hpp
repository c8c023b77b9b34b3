// The part of the board's sysfs that the station uses, as a model with no file system
// behind it: GPIO lines that appear when their number is written to the export file, each
// with a direction and a value file; the status LED's brightness file; GPIO line 1 (the
// valve indicator LED, exported and an output from the start); the push-button on GPIO
// line 11 (exported from the start, an input whose value the world writes). Levels written
// to the LCD's five lines go to the bus decoder in the order they arrive.
//
// Paths are relative to the sys folder, in the form the FUSE layer passes them ("/" is the
// folder itself, "/class/gpio/export" a file in it). Like the kernel's, the line folders
// live under /devices/virtual/gpio and /class/gpio holds a link to each.
//
// Not thread-safe: the emulator serialises every call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/board_emu/lcd_bus.hpp"

constexpr const char SYSFS_LED_FOLDER[] = "/class/leds/carambola2:green:wlan";
constexpr int SYSFS_VALVE_LED_GPIO = 1;
constexpr int SYSFS_BUTTON_GPIO = 11;
// GPIO numbers the export file takes: 0 to 63.
constexpr int SYSFS_GPIO_LIMIT = 64;

enum class SysfsKind : uint8_t {
  kFolder,
  kLink,           // /class/gpio/gpioN
  kExport,         // write-only
  kUnexport,       // write-only
  kDirection,      // "in" or "out"
  kValue,          // "0" or "1"
  kBrightness,     // the status LED, 0 or 1
  kMaxBrightness,  // read-only "1"
};

struct SysfsNode {
  SysfsKind kind = SysfsKind::kFolder;
  int gpio = -1;  // the line of kLink, kDirection and kValue

  bool operator==(const SysfsNode&) const = default;
};

struct SysfsLine {
  bool output = false;
  int level = 0;
  uint64_t value_writes = 0;      // writes to the value file that were taken
  uint64_t direction_writes = 0;  // writes to the direction file that were taken
};

class BoardSysfs {
 public:
  BoardSysfs();

  // The node at path, or none.
  std::optional<SysfsNode> lookup(std::string_view path) const;
  // The names in the folder at path (without "." and ".."); empty for anything else.
  std::vector<std::string> list(std::string_view path) const;
  // Where a link points, relative to the link's folder ("../../devices/virtual/gpio/gpio15").
  std::string link_target(const SysfsNode& node) const;
  // Whether the file can be opened for reading or for writing (the kernel's file modes).
  bool readable(const SysfsNode& node) const;
  bool writable(const SysfsNode& node) const;
  // The file's whole text ("1\n", "out\n", ...).
  std::string read(const SysfsNode& node) const;
  // One write(2) to the file, whatever its offset: the bytes taken (all of them) or a
  // negative errno, as the kernel answers (-EINVAL for text it cannot parse, -EBUSY for an
  // export of a line that is exported, -EPERM for a level written to an input, -ENODEV for
  // a line that was unexported while its file was open).
  int write(const SysfsNode& node, std::string_view data);

  // The world's side of the push-button: held or released. Its line reads it while it is
  // an input.
  void set_button(bool pressed);
  bool button_pressed() const {
    return button_held_;
  }
  // The status LED's brightness (0 or 1) and the valve LED's level (-1 while GPIO line 1
  // is not exported).
  int status_led() const {
    return status_led_;
  }
  int valve_led() const;
  uint64_t led_writes() const {
    return led_writes_;
  }
  // Writes refused with an error.
  uint64_t refused_writes() const {
    return refused_writes_;
  }

  // The exported lines by number.
  const std::map<int, SysfsLine>& lines() const {
    return lines_;
  }
  const LcdBusDecoder& lcd() const {
    return lcd_;
  }

 private:
  int write_export(std::string_view text);
  int write_unexport(std::string_view text);
  int write_direction(int gpio, std::string_view text);
  int write_value(int gpio, std::string_view text);
  int write_brightness(std::string_view text);
  void drive(int gpio, SysfsLine& line, int level);
  int refuse(int error);

  std::map<int, SysfsLine> lines_;
  int status_led_ = 0;
  bool button_held_ = false;
  uint64_t led_writes_ = 0;
  uint64_t refused_writes_ = 0;
  LcdBusDecoder lcd_;
};

// The kernel's reading of a number in a sysfs write: optional sign, decimal, "0x" hex or
// leading-0 octal, one line feed allowed at the end, the text ending at a NUL.
std::optional<long> sysfs_parse_number(std::string_view text);
