// Test support: the level sequences the station puts on the LCD bus, made through one
// level-writing function, so that the decoder's tests and the mounted file system's tests
// drive the bus exactly as the daemon does (three level writes per bit, chip select and
// register select around every transfer, the start-up sequence and the screen clear).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "tools/board_emu/lcd_bus.hpp"

class StationBusScript {
 public:
  using SetLevel = std::function<void(LcdLine, int)>;

  explicit StationBusScript(SetLevel set) : set_(std::move(set)) {}

  void level(LcdLine line, int value) {
    set_(line, value);
  }

  // One byte, most significant bit first: data, clock low, clock high.
  void send_byte(uint8_t byte) {
    for (int bit = 7; bit >= 0; bit--) {
      level(LcdLine::kMosi, (byte >> bit) & 1);
      level(LcdLine::kClock, 0);
      level(LcdLine::kClock, 1);
    }
  }

  void command(uint8_t byte) {
    level(LcdLine::kCs, 0);
    level(LcdLine::kA0, 0);
    send_byte(byte);
    level(LcdLine::kCs, 1);
  }

  void commands(std::initializer_list<uint8_t> bytes) {
    for (uint8_t byte : bytes) {
      command(byte);
    }
  }

  // One display-data transfer of several bytes.
  void data(const std::vector<uint8_t>& bytes) {
    level(LcdLine::kA0, 1);
    level(LcdLine::kCs, 0);
    for (uint8_t byte : bytes) {
      send_byte(byte);
    }
    level(LcdLine::kCs, 1);
  }

  void reset_pulse() {
    level(LcdLine::kReset, 0);
    level(LcdLine::kReset, 1);
  }

  void set_position(uint8_t column, uint8_t row) {
    const uint8_t page = row / 8;
    commands({static_cast<uint8_t>(0xB0 | page), static_cast<uint8_t>(0x10 | (column / 16)),
              static_cast<uint8_t>(column % 16)});
  }

  // The controller's set-up bytes of the station, in its order.
  static constexpr uint8_t kInitCommands[] = {0x40, 0xA1, 0xC0, 0xA4, 0xA6, 0xA2, 0x2F,
                                              0x24, 0x81, 0x33, 0xFA, 0x90, 0xAF};

  // Every line driven low by its direction write, two reset pulses, the set-up bytes and
  // the clear: the station's start-up of the panel.
  void station_init() {
    for (LcdLine line :
         {LcdLine::kMosi, LcdLine::kClock, LcdLine::kA0, LcdLine::kCs, LcdLine::kReset}) {
      level(line, 0);
    }
    reset_pulse();
    reset_pulse();
    for (uint8_t byte : kInitCommands) {
      command(byte);
    }
    clear();
  }

  void clear() {
    for (uint8_t page = 0; page < 8; page++) {
      set_position(0, page * 8);
      data(std::vector<uint8_t>(128, 0));
    }
    set_position(0, 0);
  }

 private:
  SetLevel set_;
};
