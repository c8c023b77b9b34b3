// The controller driver against the recording fake of the bus: the bytes and transfers it
// sends, and what the modelled panel shows afterwards.
#include "display/lcd_driver_dog.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "display/lcd_font.hpp"
#include "display/lcd_test_support.hpp"
#include "tests/fakes/lcdio_fake.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Op = LcdioFakeOp;

// The transfers as lists of bytes, a command byte written as-is and a data byte marked by
// the kind it was sent as, for readable comparisons.
struct Transfer {
  bool data;
  Bytes bytes;
  bool operator==(const Transfer&) const = default;
};

Transfer command(uint8_t byte) {
  return {false, {byte}};
}

Transfer data(Bytes bytes) {
  return {true, std::move(bytes)};
}

std::vector<Transfer> transfers() {
  std::vector<Transfer> out;
  for (const LcdioFakeTransfer& t : lcdio_fake_transfers()) {
    Transfer mine{!t.bytes.empty() && t.bytes[0].data, {}};
    for (const LcdioFakeByte& b : t.bytes) {
      EXPECT_EQ(b.data, mine.data) << "command and data bytes mixed in one transfer";
      mine.bytes.push_back(b.value);
    }
    out.push_back(mine);
  }
  return out;
}

void PrintTo(const Transfer& t, std::ostream* os) {
  *os << (t.data ? "data[" : "command[");
  for (uint8_t b : t.bytes) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02X", b);
    *os << hex;
  }
  *os << " ]";
}

std::vector<Transfer> position(uint8_t column, uint8_t page) {
  return {command(static_cast<uint8_t>(0xB0 | page)), command(0x10 | (column >> 4)),
          command(column & 0x0F)};
}

std::vector<Transfer> joined(std::initializer_list<std::vector<Transfer>> parts) {
  std::vector<Transfer> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// The number of blank columns dog_clear_to_end_of_line sends: 128 minus the driver's
// recorded column. Forgets what was recorded before.
int columns_left() {
  lcdio_fake_forget();
  dog_clear_to_end_of_line();
  return static_cast<int>(lcdio_fake_data().size());
}

class DogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lcdio_fake_reset();
    dog_set_position(0, 0);
    lcdio_fake_forget();
  }
  void TearDown() override {
    EXPECT_EQ(lcdio_fake_stray_bytes(), 0) << "bytes sent with the chip deselected";
  }
};

TEST_F(DogTest, InitResetsTwiceSendsTheControllerSequenceAndClears) {
  lcdio_fake_fill_memory(0xFF);
  dog_init();
  const std::vector<LcdioFakeEvent>& events = lcdio_fake_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].op, Op::INIT);
  EXPECT_EQ(events[1].op, Op::RESET_PULSE);

  std::vector<Transfer> expected;
  for (uint8_t byte :
       {0x40, 0xA1, 0xC0, 0xA4, 0xA6, 0xA2, 0x2F, 0x24, 0x81, 0x33, 0xFA, 0x90, 0xAF}) {
    expected.push_back(command(byte));
  }
  for (uint8_t page = 0; page < 8; page++) {
    expected = joined({expected, position(0, page), {data(Bytes(128, 0))}});
  }
  expected = joined({expected, position(0, 0)});
  EXPECT_EQ(transfers(), expected);
  EXPECT_EQ(lcdio_fake_volume(), 51);
  EXPECT_EQ(panel_text(0), "");
}

TEST_F(DogTest, ClearBlanksEveryVisibleColumnAndEndsAtTheTopLeft) {
  lcdio_fake_fill_memory(0xFF);
  dog_set_position_line(70, 6);
  dog_clear();
  for (int page = 0; page < 8; page++) {
    EXPECT_EQ(panel_columns(page, 0, 128), Bytes(128, 0)) << "page " << page;
  }
  EXPECT_EQ(lcdio_fake_memory(8, 0), 0xFF) << "page 8 lies below the panel and is not cleared";
  EXPECT_EQ(dog_row(), 0);
  EXPECT_EQ(lcdio_fake_page(), 0);
  EXPECT_EQ(lcdio_fake_column(), 0);
  EXPECT_EQ(columns_left(), 128);
}

TEST_F(DogTest, PositionSendsPageAndColumnAsThreeCommands) {
  struct Case {
    uint8_t column;
    uint8_t row;
    Bytes commands;
    uint8_t recorded_row;
  };
  const Case cases[] = {
      {5, 60, {0xB7, 0x10, 0x05}, 56},     {127, 0, {0xB0, 0x17, 0x0F}, 0},
      {0, 63, {0xB7, 0x10, 0x00}, 56},     {100, 64, {0xB8, 0x16, 0x04}, 64},
      {200, 255, {0xBF, 0x1C, 0x08}, 248},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("column " + std::to_string(c.column) + " row " + std::to_string(c.row));
    lcdio_fake_forget();
    dog_set_position(c.column, c.row);
    EXPECT_EQ(transfers(), (std::vector<Transfer>{command(c.commands[0]), command(c.commands[1]),
                                                  command(c.commands[2])}));
    EXPECT_EQ(dog_row(), c.recorded_row);
  }
  lcdio_fake_forget();
  dog_set_position_line(5, 7);
  EXPECT_EQ(lcdio_fake_commands(), (Bytes{0xB7, 0x10, 0x05}));
}

TEST_F(DogTest, GlyphIsOneTransferWithItsSpacingColumn) {
  dog_set_position_line(10, 1);
  lcdio_fake_forget();
  dog_glyph('A');
  EXPECT_EQ(transfers(), (std::vector<Transfer>{data({0x7C, 0x12, 0x11, 0x12, 0x7C, 0x00})}));
  EXPECT_TRUE(panel_shows(1, 10, "A"));
  EXPECT_EQ(columns_left(), 128 - 16) << "the recorded column moved on by 6";
}

TEST_F(DogTest, CodesWithoutAGlyphDrawTheBlank) {
  for (int code : {13, 0, 31, 213, 230, 255}) {
    SCOPED_TRACE("code " + std::to_string(code));
    lcdio_fake_forget();
    dog_glyph(static_cast<uint8_t>(code));
    EXPECT_EQ(transfers(), (std::vector<Transfer>{data({0, 0, 0})}));
  }
}

// The order of the control lines around each kind of transfer.
TEST_F(DogTest, TransfersDriveTheControlLinesInTheirOrder) {
  auto byte = [](uint8_t b) { return LcdioFakeEvent{Op::BYTE, b}; };
  const LcdioFakeEvent cs_low{Op::CS_LOW, 0}, cs_high{Op::CS_HIGH, 0};
  const LcdioFakeEvent a0_low{Op::A0_LOW, 0}, a0_high{Op::A0_HIGH, 0};
  struct Case {
    const char* name;
    uint8_t start_column;
    std::function<void()> action;
    std::vector<LcdioFakeEvent> expected;
  };
  std::vector<LcdioFakeEvent> clear_tail = {cs_low, a0_high};
  for (int i = 0; i < 28; i++) {
    clear_tail.push_back(byte(0));
  }
  clear_tail.push_back(cs_high);
  const Case cases[] = {
      {"glyph", 0, [] { dog_glyph('!'); }, {a0_high, cs_low, byte(0x5F), byte(0), cs_high}},
      {"data", 0, [] { dog_data(0x5A); }, {cs_low, a0_high, byte(0x5A), cs_high}},
      {"command", 0, [] { dog_soft_reset(); }, {cs_low, a0_low, byte(0xE2), cs_high}},
      {"clear to the end at 100", 100, dog_clear_to_end_of_line, clear_tail},
      {"clear to the end at 128", 128, dog_clear_to_end_of_line, {cs_low, a0_high, cs_high}},
      {"clear to the end at 200", 200, dog_clear_to_end_of_line, {cs_low, a0_high, cs_high}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dog_set_position(c.start_column, 0);
    lcdio_fake_forget();
    c.action();
    EXPECT_EQ(lcdio_fake_events(), c.expected);
  }
}

TEST_F(DogTest, DataByteMovesTheColumnOn) {
  dog_set_position_line(126, 4);
  dog_data(0x81);
  EXPECT_EQ(lcdio_fake_memory(4, 126), 0x81);
  EXPECT_EQ(columns_left(), 1);
}

TEST_F(DogTest, ContrastSendsTheVolumeOrRefusesIt) {
  struct Case {
    uint8_t value;
    int result;
    Bytes commands;
  };
  const Case cases[] = {
      {63, 0, {0x81, 0x3F}}, {0, 0, {0x81, 0x00}}, {51, 0, {0x81, 0x33}},
      {64, -1, {}},          {70, -1, {}},         {255, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("contrast " + std::to_string(c.value));
    lcdio_fake_forget();
    EXPECT_EQ(dog_contrast(c.value), c.result);
    EXPECT_EQ(lcdio_fake_commands(), c.commands);
    EXPECT_EQ(transfers().size(), c.commands.size()) << "each byte a command of its own";
  }
  EXPECT_EQ(lcdio_fake_volume(), 51) << "a refused value leaves the last one";
}

TEST_F(DogTest, QuadrupleSevenGrowsUpwardsFromItsPage) {
  dog_set_position_line(20, 5);
  lcdio_fake_forget();
  dog_big_glyph('7', 4);
  EXPECT_TRUE(panel_shows_big(5, 20, "7", 4));
  for (int page = 2; page <= 5; page++) {
    EXPECT_EQ(lcdio_fake_memory(page, 33), 0) << "blank column after the piece, page " << page;
  }
  // Pieces 200 (bottom) to 197 (top), page 5 up to page 2.
  for (int k = 0; k < 4; k++) {
    const uint8_t* piece = lcd_font_glyph(static_cast<uint8_t>(200 - k));
    EXPECT_EQ(panel_columns(5 - k, 20, 13), Bytes(piece, piece + 13)) << "piece " << 200 - k;
  }
  // One byte per transfer; the three pieces above are positioned at column 20 of their page.
  std::vector<Transfer> expected;
  for (int k = 0; k < 4; k++) {
    if (k > 0) {
      expected = joined({expected, position(20, static_cast<uint8_t>(5 - k))});
    }
    const uint8_t* piece = lcd_font_glyph(static_cast<uint8_t>(200 - k));
    for (int i = 0; i < 13; i++) {
      expected.push_back(data({piece[i]}));
    }
    expected.push_back(data({0}));
  }
  expected = joined({expected, position(34, 5)});
  EXPECT_EQ(transfers(), expected);
  EXPECT_EQ(dog_row(), 40);
  EXPECT_EQ(columns_left(), 128 - 34);
}

// A big glyph whose upper pieces would lie above page 0 draws the pieces down from page 0.
TEST_F(DogTest, BigGlyphNearTheTopDrawsThePiecesThatFit) {
  struct Case {
    uint8_t page;
    uint8_t size;
    char character;
    int pieces_drawn;
  };
  const Case cases[] = {
      {0, 2, '0', 1}, {0, 4, '8', 1}, {1, 4, '8', 2}, {2, 4, '8', 3}, {1, 2, '5', 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("size ") + std::to_string(c.size) + " '" + c.character + "' on page " +
                 std::to_string(c.page));
    lcdio_fake_reset();
    lcdio_fake_fill_memory(0x55);
    dog_set_position_line(3, c.page);
    dog_big_glyph(static_cast<uint8_t>(c.character), c.size);
    uint8_t bottom = lcd_font_big_piece(static_cast<uint8_t>(c.character), c.size);
    uint8_t width = lcd_font_width(bottom);
    for (int k = 0; k < c.pieces_drawn; k++) {
      const uint8_t* piece = lcd_font_glyph(static_cast<uint8_t>(bottom - k));
      EXPECT_EQ(panel_columns(c.page - k, 3, width), Bytes(piece, piece + width)) << "piece " << k;
    }
    for (int page = c.page + 1; page < 16; page++) {
      EXPECT_EQ(lcdio_fake_memory(page, 3), 0x55) << "page " << page << " untouched";
    }
    EXPECT_EQ(dog_row(), c.page * 8);
    EXPECT_EQ(columns_left(), 128 - (3 + width + 1));
  }
}

// A negative temperature in big digits: the minus is a bar of the big size, level with
// the middle of the digits.
TEST_F(DogTest, BigMinusIsABarAcrossTheMiddleOfTheDigits) {
  for (uint8_t size : {2, 4}) {
    SCOPED_TRACE("size " + std::to_string(size));
    lcdio_fake_reset();
    dog_set_position_line(10, 5);
    dog_big_glyph('-', size);
    const int width = 128 - columns_left() - 10 - 1;
    EXPECT_GE(width, 4);
    EXPECT_LT(width, size == 2 ? 8 : 13) << "narrower than a digit";
    // Rows (from the top of the glyph's pages) where the bar and the digit '8' have ink.
    std::vector<int> bar_rows;
    int digit_top = -1;
    int digit_bottom = -1;
    uint8_t eight = lcd_font_big_piece('8', size);
    for (int row = 0; row < size * 8; row++) {
      int page = 5 - (size - 1) + row / 8;
      bool bar = (lcdio_fake_memory(page, 10) >> (row % 8)) & 1;
      for (int c = 10; c < 10 + width; c++) {
        EXPECT_EQ(lcdio_fake_memory(page, c), lcdio_fake_memory(page, 10)) << "a level bar";
      }
      if (bar) {
        bar_rows.push_back(row);
      }
      const uint8_t* piece = lcd_font_glyph(static_cast<uint8_t>(eight - (5 - page)));
      bool ink = false;
      for (int c = 0; c < lcd_font_width(eight); c++) {
        ink = ink || ((piece[c] >> (row % 8)) & 1);
      }
      if (ink) {
        digit_bottom = row;
        digit_top = digit_top < 0 ? row : digit_top;
      }
    }
    ASSERT_FALSE(bar_rows.empty());
    int bar_middle = (bar_rows.front() + bar_rows.back()) / 2;
    int digit_middle = (digit_top + digit_bottom) / 2;
    EXPECT_LE(std::abs(bar_middle - digit_middle), 1)
        << "bar at rows " << bar_rows.front() << " to " << bar_rows.back();
  }
}

TEST_F(DogTest, CharacterWithoutBigGlyphIsDrawnAsItsNormalGlyph) {
  dog_set_position_line(40, 5);
  lcdio_fake_forget();
  dog_big_glyph('n', 4);
  EXPECT_EQ(transfers(), (std::vector<Transfer>{data(font_columns("n"))}));
  dog_big_glyph('a', 2);
  EXPECT_TRUE(panel_shows(5, 40, "na"));
  EXPECT_EQ(dog_row(), 40);
  lcdio_fake_forget();
  dog_big_glyph(255, 2);
  EXPECT_EQ(transfers(), (std::vector<Transfer>{data({0, 0, 0})})) << "beyond the font: blank";
}

TEST_F(DogTest, OtherSizesDrawNothing) {
  for (uint8_t size : {0, 1, 3, 5, 8, 255}) {
    dog_big_glyph('0', size);
  }
  EXPECT_TRUE(lcdio_fake_events().empty());
}

}  // namespace
