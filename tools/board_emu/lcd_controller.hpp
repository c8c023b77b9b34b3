// Model of the panel's controller (UC1701 family) as the station drives it: command bytes
// change registers, data bytes fill the display memory at the page and column address.
// Pure state, no I/O: the bus decoder feeds it whole bytes.
//
// Display memory: 8 pages of 8 pixel rows, 132 columns; one byte per column and page,
// bit 0 the top row of the page, a set bit a dark pixel. The panel shows 128 of the
// columns (see panel_render.hpp for which ones).
#pragma once

#include <array>
#include <cstdint>

constexpr int LCD_PAGES = 8;
constexpr int LCD_ROWS = LCD_PAGES * 8;
constexpr int LCD_RAM_COLUMNS = 132;  // the controller's memory is wider than the panel

// Values of the registers at power-on and after a reset.
constexpr uint8_t LCD_DEFAULT_VOLUME = 32;      // electronic volume, middle of 0..63
constexpr uint8_t LCD_DEFAULT_RATIO = 4;        // regulation resistor ratio
constexpr uint8_t LCD_DEFAULT_ADVANCED = 0x90;  // temperature compensation on, no wraps

// Power control bits (command 0x28 | bits).
constexpr uint8_t LCD_POWER_BOOSTER = 0x04;
constexpr uint8_t LCD_POWER_REGULATOR = 0x02;
constexpr uint8_t LCD_POWER_FOLLOWER = 0x01;
constexpr uint8_t LCD_POWER_ALL = 0x07;

// Advanced program control (0xFA, value) bits that matter to the address counters.
constexpr uint8_t LCD_ADVANCED_COLUMN_WRAP = 0x02;  // column 131 is followed by column 0
constexpr uint8_t LCD_ADVANCED_PAGE_WRAP = 0x01;    // ... and then by the next page

struct LcdRegisters {
  uint8_t start_line = 0;                        // display start line 0..63 (0x40 | line)
  bool segment_reversed = false;                 // 0xA1: column addresses run the other way
  bool common_reversed = false;                  // 0xC8: rows run bottom to top
  bool all_pixels_on = false;                    // 0xA5
  bool inverse = false;                          // 0xA7
  bool bias_1_7 = false;                         // 0xA3 (1/7); 0xA2 is 1/9
  uint8_t power_control = 0;                     // LCD_POWER_* bits
  uint8_t regulation_ratio = LCD_DEFAULT_RATIO;  // 0..7 (0x20 | ratio)
  uint8_t volume = LCD_DEFAULT_VOLUME;           // electronic volume 0..63 (0x81, value)
  uint8_t advanced = LCD_DEFAULT_ADVANCED;       // advanced program control (0xFA, value)
  bool display_on = false;                       // 0xAF on, 0xAE off
  uint8_t page = 0;    // page address 0..15 (0xB0 | page); memory has 0..7
  uint8_t column = 0;  // column address 0..255 (0x10 | high, 0x00 | low)
};

struct LcdControllerCounters {
  uint64_t commands = 0;          // command bytes taken, parameter bytes included
  uint64_t data = 0;              // data bytes taken
  uint64_t data_off_memory = 0;   // data bytes at a page or column the memory lacks
  uint64_t unknown_commands = 0;  // command bytes that mean nothing to this controller
  uint64_t soft_resets = 0;       // 0xE2
  uint64_t hardware_resets = 0;   // the reset line pulled low
};

using LcdMemory = std::array<std::array<uint8_t, LCD_RAM_COLUMNS>, LCD_PAGES>;

class LcdController {
 public:
  // One byte sent with the register select low.
  void command(uint8_t byte);
  // One byte sent with the register select high: written at (page, column), then the
  // column advances.
  void data(uint8_t byte);
  // The reset line was pulled low: every register to its power-on value (the display off,
  // the power circuits off), the memory as it is.
  void hardware_reset();

  const LcdRegisters& registers() const {
    return registers_;
  }
  const LcdMemory& memory() const {
    return memory_;
  }
  // The byte at page 0..LCD_PAGES - 1, column 0..LCD_RAM_COLUMNS - 1.
  uint8_t memory_byte(int page, int column) const {
    return memory_[page][column];
  }
  const LcdControllerCounters& counters() const {
    return counters_;
  }
  // The first byte of a two-byte command is waiting for its parameter.
  bool parameter_pending() const {
    return pending_ != Pending::kNone;
  }

 private:
  // Commands whose next command byte is their parameter.
  enum class Pending : uint8_t { kNone, kVolume, kAdvanced, kBooster, kIndicator };

  void soft_reset();
  void take_parameter(uint8_t byte);
  void advance_column();

  LcdRegisters registers_;
  LcdMemory memory_{};  // power-on content is undefined on the real part; blank here
  Pending pending_ = Pending::kNone;
  LcdControllerCounters counters_;
};
