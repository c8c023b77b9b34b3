/*
 * Turns levels on single lines into whole bytes for the LCD controller. set_level() counts every
 * write to a bus line but acts only on changes: a rising clock shifts in a bit, while a chip
 * select edge or a falling reset discards an unfinished byte. The other lines must be set before
 * the clock rises, because clock_rising() reads their stored levels then.
 */
#include "tools/board_emu/lcd_bus.hpp"

std::optional<LcdLine> lcd_line_for_gpio(int gpio) {
  for (const LcdLineInfo& info : LCD_LINES) {
    if (info.gpio == gpio) {
      return info.line;
    }
  }
  return std::nullopt;
}

const LcdLineInfo& lcd_line_info(LcdLine line) {
  for (const LcdLineInfo& info : LCD_LINES) {
    if (info.line == line) {
      return info;
    }
  }
  return LCD_LINES[0];  // not reached: every LcdLine has its entry
}

void LcdBusDecoder::set_level(LcdLine line, int level) {
  const int index = static_cast<int>(line);
  if (index < 0 || index >= LCD_LINE_COUNT) {
    return;  // not a line of the bus (a value cast from arbitrary input)
  }
  const uint8_t before = levels_[index];
  const uint8_t after = level != 0 ? 1 : 0;
  counters_.levels[index]++;
  if (before == after) {
    return;
  }
  counters_.edges[index]++;
  levels_[index] = after;
  switch (line) {
    case LcdLine::kClock:
      if (after == 1) {
        clock_rising();
      }
      return;
    case LcdLine::kCs:
      // Either edge of chip select starts the next byte afresh.
      drop_partial_byte();
      return;
    case LcdLine::kReset:
      if (after == 0) {
        counters_.reset_pulses++;
        drop_partial_byte();
        controller_.hardware_reset();
      }
      return;
    case LcdLine::kMosi:
    case LcdLine::kA0:
      return;
  }
}

void LcdBusDecoder::clock_rising() {
  if (level(LcdLine::kCs) != 0 || level(LcdLine::kReset) == 0) {
    return;
  }
  counters_.bits++;
  // Most significant bit first: bits 1, 0, 1 make 5.
  shift_ = static_cast<uint8_t>((shift_ << 1) | level(LcdLine::kMosi));
  bit_count_++;
  if (bit_count_ < 8) {
    return;
  }
  const uint8_t byte = shift_;
  shift_ = 0;
  bit_count_ = 0;
  // Register select counts only here, at the eighth bit; its level during the first seven does not
  // matter.
  if (level(LcdLine::kA0) == 0) {
    counters_.command_bytes++;
    controller_.command(byte);
  } else {
    counters_.data_bytes++;
    controller_.data(byte);
  }
}

void LcdBusDecoder::drop_partial_byte() {
  // A finished byte has already set the count back to 0, so only 1 to 7 leftover bits count as
  // partial.
  if (bit_count_ != 0) {
    counters_.partial_bytes++;
  }
  shift_ = 0;
  bit_count_ = 0;
}
