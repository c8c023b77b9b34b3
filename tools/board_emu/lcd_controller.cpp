#include "tools/board_emu/lcd_controller.hpp"

void LcdController::command(uint8_t byte) {
  counters_.commands++;
  if (pending_ != Pending::kNone) {
    take_parameter(byte);
    return;
  }
  LcdRegisters& r = registers_;
  // Commands that carry their value in the low bits of the byte.
  if (byte <= 0x0F) {
    r.column = static_cast<uint8_t>((r.column & 0xF0) | byte);
    return;
  }
  if (byte <= 0x1F) {
    r.column = static_cast<uint8_t>(((byte & 0x0F) << 4) | (r.column & 0x0F));
    return;
  }
  if (byte <= 0x27) {
    r.regulation_ratio = byte & 0x07;
    return;
  }
  if (byte <= 0x2F) {
    r.power_control = byte & 0x07;
    return;
  }
  if (byte >= 0x40 && byte <= 0x7F) {
    r.start_line = byte & 0x3F;
    return;
  }
  if (byte >= 0xB0 && byte <= 0xBF) {
    r.page = byte & 0x0F;
    return;
  }
  switch (byte) {
    case 0x81:
      pending_ = Pending::kVolume;
      return;
    case 0xFA:
      pending_ = Pending::kAdvanced;
      return;
    case 0xF8:  // booster ratio, parameter follows
      pending_ = Pending::kBooster;
      return;
    case 0xAC:  // static indicator off / on, parameter follows
    case 0xAD:
      pending_ = Pending::kIndicator;
      return;
    case 0xA0:
    case 0xA1:
      r.segment_reversed = byte == 0xA1;
      return;
    case 0xA2:
    case 0xA3:
      r.bias_1_7 = byte == 0xA3;
      return;
    case 0xA4:
    case 0xA5:
      r.all_pixels_on = byte == 0xA5;
      return;
    case 0xA6:
    case 0xA7:
      r.inverse = byte == 0xA7;
      return;
    case 0xAE:
    case 0xAF:
      r.display_on = byte == 0xAF;
      return;
    case 0xC0:
    case 0xC8:
      r.common_reversed = byte == 0xC8;
      return;
    case 0xE2:
      soft_reset();
      return;
    case 0xE0:  // read-modify-write start and end: writes advance the column as always
    case 0xEE:
    case 0xE3:  // no operation
      return;
    default:
      counters_.unknown_commands++;
      return;
  }
}

void LcdController::take_parameter(uint8_t byte) {
  Pending pending = pending_;
  pending_ = Pending::kNone;
  switch (pending) {
    case Pending::kVolume:
      registers_.volume = byte & 0x3F;
      return;
    case Pending::kAdvanced:
      registers_.advanced = byte;
      return;
    case Pending::kBooster:
    case Pending::kIndicator:
    case Pending::kNone:
      return;
  }
}

void LcdController::data(uint8_t byte) {
  counters_.data++;
  LcdRegisters& r = registers_;
  if (r.page < LCD_PAGES && r.column < LCD_RAM_COLUMNS) {
    memory_[r.page][r.column] = byte;
  } else {
    counters_.data_off_memory++;
  }
  advance_column();
}

// The column counter goes up by one per data byte. At the last column of the memory it
// stays (later bytes overwrite that column) unless the column wrap is set, which goes back
// to column 0 and, with the page wrap, on to the next page. A column set beyond the memory
// by command counts on until it wraps at 255 like the 8-bit register it is.
void LcdController::advance_column() {
  LcdRegisters& r = registers_;
  if (r.column != LCD_RAM_COLUMNS - 1) {
    r.column++;
    return;
  }
  if ((r.advanced & LCD_ADVANCED_COLUMN_WRAP) == 0) {
    return;
  }
  r.column = 0;
  if ((r.advanced & LCD_ADVANCED_PAGE_WRAP) != 0) {
    r.page = static_cast<uint8_t>((r.page + 1) % LCD_PAGES);
  }
}

// The reset command returns the address, scroll, row direction, regulation, volume and
// advanced registers to their power-on values and leaves the memory, the display enable,
// the power circuits, the column direction, the bias and the display modes as they are:
// a panel that is on stays on, which is why the station may send it on every pass and
// only re-send its contrast after it.
void LcdController::soft_reset() {
  counters_.soft_resets++;
  LcdRegisters& r = registers_;
  LcdRegisters defaults;
  r.start_line = defaults.start_line;
  r.common_reversed = defaults.common_reversed;
  r.regulation_ratio = defaults.regulation_ratio;
  r.volume = defaults.volume;
  r.advanced = defaults.advanced;
  r.page = defaults.page;
  r.column = defaults.column;
  pending_ = Pending::kNone;
}

void LcdController::hardware_reset() {
  counters_.hardware_resets++;
  registers_ = LcdRegisters{};
  pending_ = Pending::kNone;
}
