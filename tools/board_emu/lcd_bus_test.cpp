#include "tools/board_emu/lcd_bus.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tools/board_emu/station_bus_script.hpp"

namespace {

// A decoder driven by the station's sequences.
class LcdBus : public testing::Test {
 protected:
  LcdBus() : bus_([this](LcdLine line, int level) { decoder_.set_level(line, level); }) {}

  // The controller out of reset, chip deselected, clock high as the station leaves it.
  void release_reset() {
    bus_.level(LcdLine::kCs, 1);
    bus_.level(LcdLine::kClock, 1);
    bus_.level(LcdLine::kReset, 1);
  }

  const LcdRegisters& registers() const {
    return decoder_.controller().registers();
  }
  uint8_t memory(int page, int column) const {
    return decoder_.controller().memory_byte(page, column);
  }

  LcdBusDecoder decoder_;
  StationBusScript bus_;
};

TEST_F(LcdBus, StationStartUpSetsUpTheControllerAndClearsTheMemory) {
  // Something on the panel before start-up, so that the clear has something to do.
  release_reset();
  bus_.data({0xFF, 0xFF});

  bus_.station_init();

  const LcdRegisters& r = registers();
  EXPECT_EQ(r.start_line, 0);
  EXPECT_TRUE(r.segment_reversed);
  EXPECT_FALSE(r.common_reversed);
  EXPECT_FALSE(r.all_pixels_on);
  EXPECT_FALSE(r.inverse);
  EXPECT_FALSE(r.bias_1_7);
  EXPECT_EQ(r.power_control, LCD_POWER_ALL);
  EXPECT_EQ(r.regulation_ratio, 4);
  EXPECT_EQ(r.volume, 0x33);
  EXPECT_EQ(r.advanced, 0x90);
  EXPECT_TRUE(r.display_on);
  EXPECT_EQ(r.page, 0);
  EXPECT_EQ(r.column, 0);
  for (int page = 0; page < LCD_PAGES; page++) {
    for (int column = 0; column < 128; column++) {
      ASSERT_EQ(memory(page, column), 0) << "page " << page << " column " << column;
    }
  }
  // 13 set-up bytes, 3 positioning bytes per page and 3 at the end; 8 pages of 128 zeros.
  const LcdBusCounters& c = decoder_.counters();
  EXPECT_EQ(c.command_bytes, 13u + 8 * 3 + 3);
  EXPECT_EQ(c.data_bytes, 2u + 8 * 128);
  EXPECT_EQ(c.bits, 8 * (c.command_bytes + c.data_bytes));
  EXPECT_EQ(c.partial_bytes, 0u);
  EXPECT_EQ(c.reset_pulses, 2u);
  EXPECT_EQ(decoder_.controller().counters().unknown_commands, 0u);
  EXPECT_FALSE(decoder_.controller().parameter_pending());
}

TEST_F(LcdBus, DataBytesFillTheMemoryAtThePositionAndAdvanceTheColumn) {
  bus_.station_init();
  bus_.set_position(5, 60);  // page 7: 0xB7, 0x10, 0x05
  EXPECT_EQ(registers().page, 7);
  EXPECT_EQ(registers().column, 5);

  bus_.data({0x7C, 0x12, 0x11, 0x12, 0x7C, 0x00});  // 'A' and its spacing column

  const std::vector<uint8_t> expected = {0x7C, 0x12, 0x11, 0x12, 0x7C, 0x00};
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(memory(7, 5 + i), expected[i]) << "column " << 5 + i;
  }
  EXPECT_EQ(memory(7, 4), 0);
  EXPECT_EQ(memory(6, 5), 0);
  EXPECT_EQ(registers().column, 11);

  // A column above 15 takes both halves of the address.
  bus_.set_position(100, 8);
  bus_.data({0x81});
  EXPECT_EQ(memory(1, 100), 0x81);
}

// Commands that carry their setting; each case starts from the power-on registers.
struct CommandCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<int(const LcdRegisters&)> field;
  int expected;
};

class LcdCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(LcdCommand, SetsItsRegister) {
  const CommandCase& c = GetParam();
  LcdBusDecoder decoder;
  StationBusScript bus([&decoder](LcdLine line, int level) { decoder.set_level(line, level); });
  bus.level(LcdLine::kCs, 1);
  bus.level(LcdLine::kReset, 1);
  for (uint8_t byte : c.bytes) {
    bus.command(byte);
  }
  EXPECT_EQ(c.field(decoder.controller().registers()), c.expected);
  EXPECT_EQ(decoder.controller().counters().unknown_commands, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, LcdCommand,
    testing::Values(
        CommandCase{"StartLine", {0x40 | 37}, [](auto& r) { return r.start_line; }, 37},
        CommandCase{"StartLineBack", {0x7F, 0x40}, [](auto& r) { return r.start_line; }, 0},
        CommandCase{"SegmentReversed", {0xA1}, [](auto& r) { return r.segment_reversed; }, 1},
        CommandCase{"SegmentNormal", {0xA1, 0xA0}, [](auto& r) { return r.segment_reversed; }, 0},
        CommandCase{"CommonReversed", {0xC8}, [](auto& r) { return r.common_reversed; }, 1},
        CommandCase{"CommonNormal", {0xC8, 0xC0}, [](auto& r) { return r.common_reversed; }, 0},
        CommandCase{"AllPixelsOn", {0xA5}, [](auto& r) { return r.all_pixels_on; }, 1},
        CommandCase{"AllPixelsOff", {0xA5, 0xA4}, [](auto& r) { return r.all_pixels_on; }, 0},
        CommandCase{"Inverse", {0xA7}, [](auto& r) { return r.inverse; }, 1},
        CommandCase{"NotInverse", {0xA7, 0xA6}, [](auto& r) { return r.inverse; }, 0},
        CommandCase{"Bias17", {0xA3}, [](auto& r) { return r.bias_1_7; }, 1},
        CommandCase{"Bias19", {0xA3, 0xA2}, [](auto& r) { return r.bias_1_7; }, 0},
        CommandCase{"PowerAll", {0x2F}, [](auto& r) { return r.power_control; }, 7},
        CommandCase{"PowerBoosterOnly", {0x2C}, [](auto& r) { return r.power_control; }, 4},
        CommandCase{"PowerOff", {0x2F, 0x28}, [](auto& r) { return r.power_control; }, 0},
        CommandCase{"RatioZero", {0x20}, [](auto& r) { return r.regulation_ratio; }, 0},
        CommandCase{"RatioSeven", {0x27}, [](auto& r) { return r.regulation_ratio; }, 7},
        CommandCase{"Volume", {0x81, 0x3F}, [](auto& r) { return r.volume; }, 63},
        CommandCase{"VolumeTakesSixBits", {0x81, 0xC5}, [](auto& r) { return r.volume; }, 5},
        CommandCase{"Advanced", {0xFA, 0x93}, [](auto& r) { return r.advanced; }, 0x93},
        CommandCase{"DisplayOn", {0xAF}, [](auto& r) { return r.display_on; }, 1},
        CommandCase{"DisplayOff", {0xAF, 0xAE}, [](auto& r) { return r.display_on; }, 0},
        CommandCase{"Page", {0xB5}, [](auto& r) { return r.page; }, 5},
        CommandCase{"ColumnHighThenLow", {0x17, 0x0A}, [](auto& r) { return r.column; }, 0x7A},
        CommandCase{"ColumnLowThenHigh", {0x0A, 0x17}, [](auto& r) { return r.column; }, 0x7A},
        CommandCase{
            "ColumnLowKeepsHigh", {0x13, 0x0F, 0x01}, [](auto& r) { return r.column; }, 0x31}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

TEST_F(LcdBus, TheByteAfterATwoByteCommandIsItsValueEvenInATransferOfItsOwn) {
  bus_.station_init();
  // The station sends the volume command and its value as two transfers; 0xAE as the value
  // must not switch the display off.
  bus_.command(0x81);
  EXPECT_TRUE(decoder_.controller().parameter_pending());
  bus_.command(0xAE);
  EXPECT_EQ(registers().volume, 0x2E);
  EXPECT_TRUE(registers().display_on);
  EXPECT_FALSE(decoder_.controller().parameter_pending());
  // The next one is a command again.
  bus_.command(0xAE);
  EXPECT_FALSE(registers().display_on);
}

TEST_F(LcdBus, SoftResetResetsAddressesAndVolumeButKeepsMemoryAndTheDisplayRunning) {
  bus_.station_init();
  bus_.commands({0x81, 0x3F, 0x40 | 9, 0xC8});
  bus_.set_position(40, 24);
  bus_.data({0x5A});

  bus_.command(0xE2);

  const LcdRegisters& r = registers();
  EXPECT_EQ(r.volume, LCD_DEFAULT_VOLUME);
  EXPECT_EQ(r.start_line, 0);
  EXPECT_FALSE(r.common_reversed);
  EXPECT_EQ(r.page, 0);
  EXPECT_EQ(r.column, 0);
  EXPECT_TRUE(r.display_on);
  EXPECT_EQ(r.power_control, LCD_POWER_ALL);
  EXPECT_TRUE(r.segment_reversed);
  EXPECT_EQ(memory(3, 40), 0x5A);
  EXPECT_EQ(decoder_.controller().counters().soft_resets, 1u);
}

TEST_F(LcdBus, ResetLineLowResetsEverythingButMemoryAndTakesNoBitsWhileLow) {
  bus_.station_init();
  bus_.set_position(3, 0);
  bus_.data({0x42});
  const uint64_t bytes_before = decoder_.counters().command_bytes;
  const uint64_t resets_before = decoder_.controller().counters().hardware_resets;

  bus_.level(LcdLine::kReset, 0);
  EXPECT_FALSE(registers().display_on);
  EXPECT_EQ(registers().power_control, 0);
  EXPECT_FALSE(registers().segment_reversed);
  EXPECT_EQ(registers().volume, LCD_DEFAULT_VOLUME);
  EXPECT_EQ(memory(0, 3), 0x42);
  // Held in reset: a whole command on the wires changes nothing.
  bus_.command(0xAF);
  EXPECT_FALSE(registers().display_on);
  EXPECT_EQ(decoder_.counters().command_bytes, bytes_before);

  bus_.level(LcdLine::kReset, 1);
  bus_.command(0xAF);
  EXPECT_TRUE(registers().display_on);
  EXPECT_EQ(decoder_.controller().counters().hardware_resets, resets_before + 1);
}

TEST_F(LcdBus, ClockEdgesWhileDeselectedAreIgnored) {
  release_reset();
  // 0xAF clocked with chip select high, then 0xA7 selected.
  bus_.send_byte(0xAF);
  bus_.send_byte(0xAF);
  EXPECT_EQ(decoder_.counters().bits, 0u);
  bus_.command(0xA7);
  EXPECT_FALSE(registers().display_on);
  EXPECT_TRUE(registers().inverse);
  EXPECT_EQ(decoder_.counters().command_bytes, 1u);
}

TEST_F(LcdBus, OnlyRisingEdgesTakeTheDataLine) {
  release_reset();
  bus_.level(LcdLine::kCs, 0);
  bus_.level(LcdLine::kA0, 0);
  // Each bit of 0xA7 is on the data line at the rising edge and its opposite at the falling
  // edge: a decoder that sampled on both, or on the falling one, reads something else.
  const uint8_t byte = 0xA7;
  for (int bit = 7; bit >= 0; bit--) {
    const int value = (byte >> bit) & 1;
    bus_.level(LcdLine::kMosi, value);
    bus_.level(LcdLine::kClock, 0);  // was high
    bus_.level(LcdLine::kClock, 1);
    bus_.level(LcdLine::kMosi, !value);
  }
  bus_.level(LcdLine::kCs, 1);
  EXPECT_TRUE(registers().inverse);
  EXPECT_EQ(decoder_.counters().bits, 8u);
  EXPECT_EQ(decoder_.counters().command_bytes, 1u);
}

TEST_F(LcdBus, ALevelWrittenAgainIsNoEdge) {
  release_reset();
  bus_.level(LcdLine::kCs, 0);
  bus_.level(LcdLine::kA0, 0);
  bus_.level(LcdLine::kMosi, 1);
  bus_.level(LcdLine::kClock, 0);
  bus_.level(LcdLine::kClock, 1);
  bus_.level(LcdLine::kClock, 1);  // no second bit
  EXPECT_EQ(decoder_.counters().bits, 1u);
  EXPECT_EQ(decoder_.counters().levels[static_cast<int>(LcdLine::kClock)], 4u);  // with the set-up
  EXPECT_EQ(decoder_.counters().edges[static_cast<int>(LcdLine::kClock)], 3u);
}

TEST_F(LcdBus, DeselectingInTheMiddleOfAByteDropsItsBits) {
  bus_.station_init();
  bus_.level(LcdLine::kCs, 0);
  bus_.level(LcdLine::kA0, 0);
  // Three bits of a byte, then the transfer ends.
  for (int i = 0; i < 3; i++) {
    bus_.level(LcdLine::kMosi, 1);
    bus_.level(LcdLine::kClock, 0);
    bus_.level(LcdLine::kClock, 1);
  }
  EXPECT_EQ(decoder_.pending_bits(), 3);
  bus_.level(LcdLine::kCs, 1);
  EXPECT_EQ(decoder_.pending_bits(), 0);
  EXPECT_EQ(decoder_.counters().partial_bytes, 1u);
  // The next byte is whole: 0xA7, not the three ones ahead of five of its bits.
  bus_.command(0xA7);
  EXPECT_TRUE(registers().inverse);
  EXPECT_EQ(decoder_.controller().counters().unknown_commands, 0u);
}

TEST_F(LcdBus, TheRegisterSelectAtTheLastBitMakesTheByteACommandOrData) {
  bus_.station_init();
  bus_.set_position(0, 16);
  bus_.level(LcdLine::kCs, 0);
  bus_.level(LcdLine::kA0, 1);
  // 0xA7 with the register select high for seven bits and low at the eighth: a command.
  for (int bit = 7; bit >= 0; bit--) {
    if (bit == 0) {
      bus_.level(LcdLine::kA0, 0);
    }
    bus_.level(LcdLine::kMosi, (0xA7 >> bit) & 1);
    bus_.level(LcdLine::kClock, 0);
    bus_.level(LcdLine::kClock, 1);
  }
  EXPECT_TRUE(registers().inverse);
  // And the other way round: data.
  bus_.level(LcdLine::kA0, 0);
  for (int bit = 7; bit >= 0; bit--) {
    if (bit == 0) {
      bus_.level(LcdLine::kA0, 1);
    }
    bus_.level(LcdLine::kMosi, (0xA6 >> bit) & 1);
    bus_.level(LcdLine::kClock, 0);
    bus_.level(LcdLine::kClock, 1);
  }
  bus_.level(LcdLine::kCs, 1);
  EXPECT_TRUE(registers().inverse);
  EXPECT_EQ(memory(2, 0), 0xA6);
}

TEST_F(LcdBus, TheColumnStopsAtTheLastColumnUnlessTheWrapIsSet) {
  bus_.station_init();
  bus_.set_position(130, 0);
  bus_.data({0x01, 0x02, 0x03});
  EXPECT_EQ(memory(0, 130), 0x01);
  EXPECT_EQ(memory(0, 131), 0x03);  // the third byte wrote over the second
  EXPECT_EQ(memory(0, 0), 0x00);
  EXPECT_EQ(registers().column, 131);

  bus_.commands({0xFA, 0x90 | LCD_ADVANCED_COLUMN_WRAP});
  bus_.set_position(131, 8);
  bus_.data({0x0A, 0x0B});
  EXPECT_EQ(memory(1, 131), 0x0A);
  EXPECT_EQ(memory(1, 0), 0x0B);
  EXPECT_EQ(registers().page, 1);

  bus_.commands({0xFA, 0x90 | LCD_ADVANCED_COLUMN_WRAP | LCD_ADVANCED_PAGE_WRAP});
  bus_.set_position(131, 56);
  bus_.data({0x0C, 0x0D});
  EXPECT_EQ(memory(7, 131), 0x0C);
  EXPECT_EQ(memory(0, 0), 0x0D);  // page 7 wraps to page 0
}

TEST_F(LcdBus, DataBeyondTheMemoryIsCountedAndDropped) {
  bus_.station_init();
  // A line feed on the bottom line moves the station's position to page 8.
  bus_.set_position(0, 64);
  EXPECT_EQ(registers().page, 8);
  bus_.data({0xFF, 0xFF});
  bus_.set_position(200, 0);
  bus_.data({0xFF});
  EXPECT_EQ(decoder_.controller().counters().data_off_memory, 3u);
  for (int page = 0; page < LCD_PAGES; page++) {
    for (int column = 0; column < LCD_RAM_COLUMNS; column++) {
      ASSERT_EQ(memory(page, column), 0) << page << "/" << column;
    }
  }
}

TEST_F(LcdBus, UnknownCommandsAreCountedAndChangeNothing) {
  bus_.station_init();
  const LcdRegisters before = registers();
  bus_.commands({0x30, 0x9F, 0xD3});
  EXPECT_EQ(decoder_.controller().counters().unknown_commands, 3u);
  EXPECT_EQ(registers().display_on, before.display_on);
  EXPECT_EQ(registers().volume, before.volume);
}

TEST(LcdLines, TheBoardsWiring) {
  EXPECT_EQ(lcd_line_for_gpio(18), LcdLine::kClock);
  EXPECT_EQ(lcd_line_for_gpio(15), LcdLine::kMosi);
  EXPECT_EQ(lcd_line_for_gpio(20), LcdLine::kCs);
  EXPECT_EQ(lcd_line_for_gpio(21), LcdLine::kReset);
  EXPECT_EQ(lcd_line_for_gpio(19), LcdLine::kA0);
  EXPECT_EQ(lcd_line_for_gpio(1), std::nullopt);
  EXPECT_EQ(lcd_line_for_gpio(11), std::nullopt);
}

}  // namespace
