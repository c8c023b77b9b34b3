// Decoder of the panel's five-line serial bus: levels in, controller state out. Pure: no
// I/O, no clock, no locks, so that anything (the emulated sysfs, a test, a fuzz target)
// can feed it the levels in the order they were written.
//
// The controller takes the data line on every rising edge of the clock while chip select
// is low and reset is high, most significant bit first; the eighth bit completes a byte,
// and the register select at that moment makes it a command (low) or display data (high).
// Chip select going high drops the bits of an unfinished byte. Reset held low keeps the
// controller in reset and takes no bits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tools/board_emu/lcd_controller.hpp"

enum class LcdLine : uint8_t { kClock, kMosi, kCs, kReset, kA0 };
constexpr int LCD_LINE_COUNT = 5;

struct LcdLineInfo {
  LcdLine line;
  int gpio;          // the board's GPIO number
  const char* name;  // for counters and messages
};

// The board's wiring, in the order the station opens the value files.
constexpr LcdLineInfo LCD_LINES[LCD_LINE_COUNT] = {
    {LcdLine::kClock, 18, "clock"}, {LcdLine::kMosi, 15, "mosi"}, {LcdLine::kCs, 20, "cs"},
    {LcdLine::kReset, 21, "reset"}, {LcdLine::kA0, 19, "a0"},
};

// The bus line wired to a GPIO number; none for the board's other lines.
std::optional<LcdLine> lcd_line_for_gpio(int gpio);
// The table entry of a line.
const LcdLineInfo& lcd_line_info(LcdLine line);

struct LcdBusCounters {
  std::array<uint64_t, LCD_LINE_COUNT> levels{};  // levels written per line (by LcdLine)
  std::array<uint64_t, LCD_LINE_COUNT> edges{};   // of those, the ones that changed the line
  uint64_t bits = 0;                              // bits shifted in
  uint64_t command_bytes = 0;                     // bytes completed with the register select low
  uint64_t data_bytes = 0;                        // ... and high
  uint64_t partial_bytes = 0;                     // transfers that ended with 1 to 7 bits of a byte
  uint64_t reset_pulses = 0;                      // falling edges of the reset line
};

class LcdBusDecoder {
 public:
  // One level written to a line: 0 low, anything else high. Writing the level a line
  // already has is counted but is no edge. A value outside LcdLine is ignored.
  void set_level(LcdLine line, int level);

  // The line's present level (all lines start low: the station's lines power up as
  // outputs driven low, which holds the controller in reset).
  int level(LcdLine line) const {
    return levels_[static_cast<int>(line)];
  }
  // Bits of the byte being shifted in (0 to 7).
  int pending_bits() const {
    return bit_count_;
  }
  const LcdController& controller() const {
    return controller_;
  }
  const LcdBusCounters& counters() const {
    return counters_;
  }

 private:
  void clock_rising();
  void drop_partial_byte();

  std::array<uint8_t, LCD_LINE_COUNT> levels_{};
  uint8_t shift_ = 0;  // bits so far, most significant first
  int bit_count_ = 0;
  LcdController controller_;
  LcdBusCounters counters_;
};
