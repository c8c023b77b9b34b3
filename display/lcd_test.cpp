// The text layer and the LCD's printf, drawn through the real driver onto the bus fake's
// modelled panel.
#include "display/lcd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/lcd_driver_dog.hpp"
#include "display/lcd_test_support.hpp"
#include "display/lcdprintf.hpp"
#include "tests/fakes/lcdio_fake.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// The last three command bytes: the positioning that a line end sends.
Bytes last_position() {
  // With fewer than three commands all of them are returned, as end() - 3 would otherwise point
  // before the start.
  Bytes commands = lcdio_fake_commands();
  return commands.size() < 3 ? commands : Bytes(commands.end() - 3, commands.end());
}

class LcdTest : public ::testing::Test {
 protected:
  // The driver state is set up after the fake is reset and before the clear draws through it.
  // Forgetting comes last, so that a test sees only the bus events it caused itself.
  void SetUp() override {
    lcdio_fake_reset();
    dog_state_init();
    lcd_clear();
    lcdio_fake_forget();
  }
};

TEST_F(LcdTest, LineFeedBlanksTheRestOfTheLineAndMovesToTheNextOne) {
  panel_draw_fill(0xFF);
  dog_set_position_line(40, 2);
  lcd_putc('\n');
  EXPECT_EQ(panel_columns(2, 0, 40), Bytes(40, 0xFF)) << "what lies before stays";
  EXPECT_EQ(panel_columns(2, 40, 88), Bytes(88, 0));
  EXPECT_EQ(dog_row(), 24);
  EXPECT_EQ(lcdio_fake_memory(3, 0), 0xFF) << "the next line is not touched";
  lcd_putc('!');
  EXPECT_EQ(panel_columns(3, 0, 3), (Bytes{0x5F, 0, 0xFF})) << "text goes on at its column 0";
}

TEST_F(LcdTest, LineFeedOnTheBottomLineMovesBelowThePanel) {
  dog_set_position_line(0, 7);
  lcd_putc('\n');
  EXPECT_EQ(dog_row(), 64);
  lcd_puts("x");
  // The position names page 8 (0xB0 + 8), then column 0 as its high part (0x10) and its low part
  // (0x00).
  EXPECT_EQ(last_position(), (Bytes{0xB8, 0x10, 0x00}));
  EXPECT_TRUE(panel_shows(8, 0, "x"));
  EXPECT_EQ(panel_text(7), "") << "text after it is not on the panel";
}

TEST_F(LcdTest, ControlCodesAndSymbolsAreGlyphs) {
  panel_draw_fill(0xFF);
  dog_set_position_line(0, 4);
  lcd_putc('\r');
  // Code 13 draws the blank's glyph, 2 columns, plus the spacing column; the fourth column keeps
  // the fill.
  EXPECT_EQ(panel_columns(4, 0, 4), (Bytes{0, 0, 0, 0xFF}))
      << "a carriage return is a 3-column blank";
  // The space after \x84 also ends the hex escape, which would otherwise take in the digits 1 and
  // 2.
  lcd_puts("35\x84 12\x7F");
  EXPECT_TRUE(panel_shows(4, 3, "35\x84 12\x7F"));
}

TEST_F(LcdTest, PrintfFormatsWithTheStationsEngine) {
  dog_set_position_line(5, 5);
  lcdio_fake_forget();
  EXPECT_EQ(lcd_printf("Sensores: %i", 4), 11);
  EXPECT_TRUE(panel_shows(5, 5, "Sensores: 4"));
  EXPECT_EQ(panel_text(5, 5), "Sensores: 4");
}

TEST_F(LcdTest, PrintfLineFeedEndsTheLine) {
  panel_draw_fill(0xFF);
  dog_set_position_line(0, 3);
  // The engine rounds the exact tie 7.25 up to 7.3, where rounding half to even would give 7.2.
  // The count includes the line feed: 3 + 1 + 4 = 8.
  EXPECT_EQ(lcd_printf("%.1f\n%s", 7.25, "mg/l"), 8);
  EXPECT_EQ(panel_text(3), "7.3");
  EXPECT_TRUE(panel_shows(4, 0, "mg/l"));
}

TEST_F(LcdTest, PrintfDrawsAtMostEightyCharacters) {
  const std::string long_text(100, 'i');
  dog_set_position_line(0, 1);
  lcdio_fake_forget();
  // The result is the number of characters drawn, not the 100 that the full text has.
  EXPECT_EQ(lcd_printf("%s", long_text.c_str()), 80);
  // 80 glyphs of 4 columns: the column counter, 8 bits, went round to 320 - 256, where the
  // next byte lands.
  dog_data(0xA5);
  EXPECT_EQ(lcdio_fake_memory(1, 64), 0xA5);
}

TEST_F(LcdTest, ContrastOutOfRangeIsRefusedAndSendsNothing) {
  EXPECT_EQ(lcd_set_contrast(70), -1);
  EXPECT_TRUE(lcdio_fake_events().empty());
  EXPECT_EQ(lcd_set_contrast(40), 0);
  // Contrast goes out as two bytes, the command 0x81 and then the value.
  EXPECT_EQ(lcdio_fake_commands(), (Bytes{0x81, 40}));
}

TEST_F(LcdTest, BigTextStandsOnTheCurrentLine) {
  dog_set_position_line(30, 3);
  lcd_puts_big("12.5", 2);
  EXPECT_TRUE(panel_shows_big(3, 30, "12.5", 2));
  lcd_puts("x");
  // Each big digit takes 8 columns and the point 2, each with one more for spacing, so the x
  // starts at column 60.
  EXPECT_TRUE(panel_shows(3, 30 + 9 + 9 + 3 + 9, "x")) << "normal text follows on the bottom line";
}

TEST_F(LcdTest, InitBringsUpTheBusAndClearsTheScreen) {
  // Memory starts out dark, so the blank lines found below can only come from lcd_init.
  lcdio_fake_fill_memory(0xFF);
  lcd_init();
  EXPECT_EQ(lcdio_fake_events().front().op, LcdioFakeOp::INIT);
  EXPECT_EQ(panel_text(0), "");
  EXPECT_EQ(panel_columns(7, 0, 128), Bytes(128, 0));
}

}  // namespace
