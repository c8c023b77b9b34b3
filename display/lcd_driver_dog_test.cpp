// The controller driver against the recording fake of the bus: what the modelled panel
// shows after each drawing, the bytes that still go out exactly (the start-up, the clear,
// the soft reset and the contrast), and what the driver's copy of the panel saves: bytes the
// controller holds are not sent again, and a panel that lost its memory is whole again
// after the periodic refresh.
#include "display/lcd_driver_dog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// 128 minus the driver's recorded column: where the next byte drawn lands on the modelled
// panel. Draws a byte that no test draws elsewhere, so it is sent.
int columns_left() {
  const int page = dog_row() / 8;
  lcdio_fake_forget();
  dog_data(0xA5);
  const Bytes sent = lcdio_fake_data();
  EXPECT_TRUE(!sent.empty() && sent.back() == 0xA5) << "the marker was sent";
  EXPECT_EQ(lcdio_fake_page(), page) << "on the recorded page";
  return 128 - (lcdio_fake_column() - 1);
}

// Every byte of the modelled controller's memory, all 16 pages of 256 columns.
std::vector<Bytes> whole_memory() {
  std::vector<Bytes> memory;
  for (int page = 0; page < LCDIO_FAKE_PAGES; page++) {
    memory.push_back(panel_columns(page, 0, LCDIO_FAKE_COLUMNS));
  }
  return memory;
}

class DogTest : public ::testing::Test {
 protected:
  // The panel as start-up leaves it: cleared, the driver's copy blank and held.
  void SetUp() override {
    lcdio_fake_reset();
    dog_state_init();
    dog_clear();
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

// The positioning goes out with the first byte sent after it, as three commands.
TEST_F(DogTest, PositionSendsPageAndColumnAsThreeCommandsBeforeTheNextByte) {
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
    EXPECT_TRUE(lcdio_fake_events().empty()) << "nothing sent until a byte is";
    EXPECT_EQ(dog_row(), c.recorded_row);
    dog_data(0x5A);
    EXPECT_EQ(transfers(), (std::vector<Transfer>{command(c.commands[0]), command(c.commands[1]),
                                                  command(c.commands[2]), data({0x5A})}));
    EXPECT_EQ(lcdio_fake_page(), (c.recorded_row / 8) & 0x0F);
    EXPECT_EQ(lcdio_fake_column(), c.column + 1) << "the byte went to the column";
  }
  lcdio_fake_forget();
  dog_set_position_line(5, 7);
  dog_data(0x66);
  EXPECT_EQ(lcdio_fake_commands(), (Bytes{0xB7, 0x10, 0x05}));

  // Where the controller's address already is, no positioning is needed.
  dog_set_position_line(6, 7);
  lcdio_fake_forget();
  dog_data(0x3C);
  EXPECT_TRUE(lcdio_fake_commands().empty());
  EXPECT_EQ(lcdio_fake_memory(7, 6), 0x3C);
}

TEST_F(DogTest, GlyphSendsTheColumnsThatDifferInOneTransfer) {
  struct Case {
    const char* name;
    int fill;  // drawn over the panel first, or -1
    const char* before;
    std::vector<Transfer> expected;
  };
  const Bytes a = {0x7C, 0x12, 0x11, 0x12, 0x7C, 0x00};
  const Case cases[] = {
      {"on a blank panel, the blank spacing column is not sent again", -1, "",
       joined({position(10, 1), {data({0x7C, 0x12, 0x11, 0x12, 0x7C})}})},
      {"over a filled panel, every column", 0xFF, "", joined({position(10, 1), {data(a)}})},
      {"over the same glyph, nothing", -1, "A", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dog_clear();
    if (c.fill >= 0) {
      panel_draw_fill(static_cast<uint8_t>(c.fill));
    }
    dog_set_position_line(10, 1);
    for (const char* p = c.before; *p != '\0'; p++) {
      dog_glyph(static_cast<uint8_t>(*p));
    }
    dog_set_position_line(10, 1);
    lcdio_fake_forget();
    dog_glyph('A');
    EXPECT_EQ(transfers(), c.expected);
    EXPECT_EQ(panel_columns(1, 10, 6), a);
    EXPECT_EQ(columns_left(), 128 - 16) << "the recorded column moved on by 6";
  }
}

TEST_F(DogTest, CodesWithoutAGlyphDrawTheBlank) {
  for (int code : {13, 0, 31, 213, 230, 255}) {
    SCOPED_TRACE("code " + std::to_string(code));
    panel_draw_fill(0xFF);
    dog_set_position_line(20, 3);
    dog_glyph(static_cast<uint8_t>(code));
    EXPECT_EQ(panel_columns(3, 19, 5), (Bytes{0xFF, 0, 0, 0, 0xFF}));
  }
}

// Text whose glyphs change in part: only the changed columns go out, and the panel shows
// the new text whole.
TEST_F(DogTest, RedrawnTextSendsOnlyWhatChanged) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"10:23:46", "10:23:47"},         {"10:23:49", "10:23:50"}, {"10:23:46", "10:23:46"},
      {"Uptime 1 dia", "Uptime 2 dia"}, {"KAV0", "KAV1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " to " + c.after);
    dog_clear();
    dog_set_position_line(0, 2);
    for (const char* p = c.before; *p != '\0'; p++) {
      dog_glyph(static_cast<uint8_t>(*p));
    }
    dog_set_position_line(0, 2);
    lcdio_fake_forget();
    for (const char* p = c.after; *p != '\0'; p++) {
      dog_glyph(static_cast<uint8_t>(*p));
    }
    const Bytes old_columns = font_columns(c.before);
    const Bytes new_columns = font_columns(c.after);
    ASSERT_EQ(old_columns.size(), new_columns.size());
    size_t first = new_columns.size();
    size_t last = 0;
    size_t differing = 0;
    for (size_t i = 0; i < new_columns.size(); i++) {
      if (old_columns[i] != new_columns[i]) {
        first = std::min(first, i);
        last = i;
        differing++;
      }
    }
    const size_t sent = lcdio_fake_data().size();
    EXPECT_GE(sent, differing);
    EXPECT_LE(sent, differing == 0 ? 0 : last - first + 1) << "only the changed stretch";
    EXPECT_EQ(panel_columns(2, 0, static_cast<int>(new_columns.size())), new_columns);
  }
}

// The order of the control lines around each kind of transfer: display data with A0 high
// and the chip selected, each command in a transfer of its own.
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
  std::vector<LcdioFakeEvent> clear_tail;
  for (uint8_t command : {0xB0, 0x16, 0x04}) {
    clear_tail.insert(clear_tail.end(), {cs_low, a0_low, byte(command), cs_high});
  }
  clear_tail.insert(clear_tail.end(), {a0_high, cs_low});
  for (int i = 0; i < 28; i++) {
    clear_tail.push_back(byte(0));
  }
  clear_tail.push_back(cs_high);
  // The controller's address is at column 0 of page 0 after the clear.
  const Case cases[] = {
      {"glyph", 0, [] { dog_glyph('!'); }, {a0_high, cs_low, byte(0x5F), cs_high}},
      {"data", 0, [] { dog_data(0x5A); }, {a0_high, cs_low, byte(0x5A), cs_high}},
      {"command", 0, [] { dog_soft_reset(); }, {cs_low, a0_low, byte(0xE2), cs_high}},
      {"clear to the end at 100", 100, dog_clear_to_end_of_line, clear_tail},
      {"clear to the end at 128", 128, dog_clear_to_end_of_line, {}},
      {"clear to the end at 200", 200, dog_clear_to_end_of_line, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dog_clear();
    if (c.start_column != 0) {
      panel_draw_fill(0xFF);
    }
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
  // One byte per transfer: each piece's columns go out as they are positioned page by page.
  for (const Transfer& t : transfers()) {
    EXPECT_EQ(t.bytes.size(), 1u);
  }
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
    dog_clear();
    panel_draw_fill(0x55);
    dog_set_position_line(3, c.page);
    dog_big_glyph(static_cast<uint8_t>(c.character), c.size);
    uint8_t bottom = lcd_font_big_piece(static_cast<uint8_t>(c.character), c.size);
    uint8_t width = lcd_font_width(bottom);
    for (int k = 0; k < c.pieces_drawn; k++) {
      const uint8_t* piece = lcd_font_glyph(static_cast<uint8_t>(bottom - k));
      EXPECT_EQ(panel_columns(c.page - k, 3, width), Bytes(piece, piece + width)) << "piece " << k;
    }
    for (int page = c.page + 1; page < 8; page++) {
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
    dog_clear();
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
  panel_draw_fill(0xFF);
  dog_set_position_line(40, 5);
  dog_big_glyph('n', 4);
  dog_big_glyph('a', 2);
  EXPECT_TRUE(panel_shows(5, 40, "na"));
  EXPECT_EQ(dog_row(), 40);
  dog_big_glyph(255, 2);
  EXPECT_EQ(panel_columns(5, 51, 4), (Bytes{0, 0, 0, 0xFF})) << "beyond the font: blank";
  EXPECT_EQ(lcdio_fake_memory(4, 40), 0xFF) << "nothing on the page above";
}

TEST_F(DogTest, OtherSizesDrawNothing) {
  for (uint8_t size : {0, 1, 3, 5, 8, 255}) {
    dog_big_glyph('0', size);
  }
  EXPECT_TRUE(lcdio_fake_events().empty());
}

// The clock line resets the controller and re-sends its contrast on every pass: the bytes
// are sent as they are, the copy stays good (the reset leaves the memory), and the first
// byte sent after it is positioned again (the reset moved the address).
TEST_F(DogTest, SoftResetKeepsTheCopyAndTheNextByteIsPositioned) {
  dog_set_position_line(10, 1);
  dog_glyph('A');
  lcdio_fake_forget();
  dog_soft_reset();
  EXPECT_EQ(dog_contrast(40), 0);
  EXPECT_EQ(transfers(), (std::vector<Transfer>{command(0xE2), command(0x81), command(40)}));
  EXPECT_EQ(lcdio_fake_volume(), 40);

  lcdio_fake_forget();
  dog_set_position_line(10, 1);
  dog_glyph('A');
  EXPECT_TRUE(lcdio_fake_events().empty()) << "the panel still holds the A";

  // The byte after the A's spacing column, where the driver's address was before the reset.
  dog_soft_reset();
  dog_set_position_line(16, 1);
  dog_glyph('!');
  EXPECT_EQ(lcdio_fake_memory(1, 16), 0x5F) << "not at the reset's column 0";
  EXPECT_EQ(lcdio_fake_memory(0, 0), 0);
}

// What the copy does not cover goes out on every drawing, as it reaches the controller's
// memory: the columns beyond 127, a counter that ran off the right edge back onto the page,
// and the pages below the panel. Scrambled behind the driver's back, those bytes come back
// at the next drawing; the copied columns the driver believes held do not.
TEST_F(DogTest, WhatTheCopyDoesNotCoverIsSentEveryTime) {
  struct Range {
    int page;
    int from;
    int to;
  };
  struct Case {
    const char* name;
    uint8_t column;
    uint8_t line;
    const char* text;
    std::vector<Range> resent;
    std::vector<Range> held;
  };
  const Case cases[] = {
      {"off the right edge", 120, 2, "WW", {{2, 128, 136}}, {{2, 120, 128}}},
      {"below the panel", 0, 8, "xy", {{8, 0, 10}}, {}},
      {"a column past the last one, wrapping onto the page",
       250,
       3,
       "123",
       {{3, 250, 256}, {3, 0, 9}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dog_clear();
    dog_set_position_line(c.column, c.line);
    for (const char* p = c.text; *p != '\0'; p++) {
      dog_glyph(static_cast<uint8_t>(*p));
    }
    const std::vector<Bytes> drawn = whole_memory();
    lcdio_fake_fill_memory(0x55);
    dog_set_position_line(c.column, c.line);
    for (const char* p = c.text; *p != '\0'; p++) {
      dog_glyph(static_cast<uint8_t>(*p));
    }
    for (const Range& r : c.resent) {
      for (int column = r.from; column < r.to; column++) {
        EXPECT_EQ(lcdio_fake_memory(r.page, column), drawn[r.page][column])
            << "page " << r.page << " column " << column << " sent again";
      }
    }
    for (const Range& r : c.held) {
      EXPECT_EQ(panel_columns(r.page, r.from, r.to - r.from), Bytes(r.to - r.from, 0x55))
          << "page " << r.page << " from column " << r.from << " taken as held";
    }
  }
  // The page the counter wrapped back onto is not taken as held until it was sent whole:
  // text drawn on it again goes out whole.
  lcdio_fake_fill_memory(0x55);
  dog_set_position_line(60, 3);
  dog_glyph('!');
  EXPECT_EQ(panel_columns(3, 60, 2), (Bytes{0x5F, 0}));
}

// A panel that lost its memory behind the driver's back is whole again after the refresh's
// rounds, one page per 20-second slot and never more in one call: lines 0 and 7 within a
// minute, every line within six.
TEST_F(DogTest, RefreshRepairsAScrambledPanelAPageAtATime) {
  for (uint8_t line = 0; line < 8; line++) {
    dog_set_position_line(static_cast<uint8_t>(line * 9), line);
    for (char ch : std::string("Linea ") + static_cast<char>('0' + line)) {
      dog_glyph(static_cast<uint8_t>(ch));
    }
  }
  const std::vector<Bytes> drawn = whole_memory();
  dog_refresh(0);
  lcdio_fake_fill_memory(0x55);
  auto line_whole = [&drawn](int page) {
    return panel_columns(page, 0, 128) == Bytes(drawn[page].begin(), drawn[page].begin() + 128);
  };
  int whole_at[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  for (int32_t second = 1; second <= 400; second++) {
    lcdio_fake_forget();
    dog_refresh(second);
    EXPECT_LE(lcdio_fake_data().size(), 128u) << "second " << second << ": one page at most";
    for (int page = 0; page < 8; page++) {
      if (whole_at[page] < 0 && line_whole(page)) {
        whole_at[page] = second;
      }
    }
  }
  for (int page = 0; page < 8; page++) {
    SCOPED_TRACE("line " + std::to_string(page));
    EXPECT_GE(whole_at[page], 0) << "never whole again";
    EXPECT_LE(whole_at[page], page == 0 || page == 7 ? 60 : 360);
  }
  // The refresh sent what the driver drew, so the driver's copy and the panel agree again:
  // drawing the same text sends nothing.
  lcdio_fake_forget();
  dog_set_position_line(0, 0);
  for (char ch : std::string("Linea 0")) {
    dog_glyph(static_cast<uint8_t>(ch));
  }
  EXPECT_TRUE(lcdio_fake_events().empty());
}

TEST_F(DogTest, NothingIsRefreshedOrSkippedBeforeTheFirstClear) {
  dog_state_init();
  lcdio_fake_reset();
  lcdio_fake_fill_memory(0x55);
  for (int32_t second = 0; second <= 400; second += 20) {
    dog_refresh(second);
  }
  EXPECT_TRUE(lcdio_fake_events().empty());
  dog_set_position_line(10, 1);
  dog_glyph(' ');
  EXPECT_EQ(panel_columns(1, 10, 3), (Bytes{0, 0, 0})) << "blank columns sent: nothing is known";
}

}  // namespace
