// The display fake stands in for the panel in the tests of start-up, the main loop, the
// shell and the calibration procedure; these cases pin what its record and its text model
// give back.
#include "tests/fakes/display_fake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcdprintf.hpp"
#include "display/userinterface.hpp"

namespace {

using Calls = std::vector<std::string>;

class DisplayFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_fake_reset();
  }
};

TEST_F(DisplayFakeTest, RecordsCallsWithTheirArgumentsAndFormattedText) {
  lcd_clear();
  dog_set_position_line(32, 1);
  EXPECT_EQ(lcd_printf("Sensor %i", 2), 8);
  ui_status_icons(3);
  EXPECT_EQ(display_fake_calls(), (Calls{"lcd_clear", "dog_set_position_line 32 1",
                                         "lcd_putc Sensor 2", "ui_status_icons 3"}));
  EXPECT_EQ(display_fake_count("lcd_putc"), 1);
  EXPECT_EQ(display_fake_count("lcd_clear"), 1);
  EXPECT_EQ(display_fake_count("lcd"), 0) << "whole names only";
  EXPECT_EQ(display_fake_status_flags(), 3);
}

// What the calibration procedure does on a line: a prompt, then a count at column 90 that
// each next text overwrites.
TEST_F(DisplayFakeTest, TextDrawnOverTextReplacesIt) {
  dog_set_position_line(0, 2);
  lcd_printf("Sensor %i", 1);
  lcd_printf(" Calibrar?");
  for (const char* shown : {"0", "1"}) {
    dog_set_position_line(90, 2);
    lcd_printf("%s", shown);
    dog_set_position_line(90, 2);
  }
  EXPECT_EQ(display_fake_text_at(2, 90), "1");
  lcd_printf("OK");
  EXPECT_EQ(display_fake_text_at(2, 90), "OK");
  EXPECT_EQ(display_fake_text_at(2, 0), "Sensor 1 Calibrar?");
  EXPECT_EQ(display_fake_line(2), "Sensor 1 Calibrar?OK");
  EXPECT_EQ(display_fake_text_at(2, 91), "") << "no character starts there";
  EXPECT_EQ(display_fake_text(), "Sensor 1 Calibrar?01OK");
}

TEST_F(DisplayFakeTest, LineEndsAndClearsBlankWhatTheyCover) {
  dog_set_position_line(0, 3);
  lcd_puts("abcdef");
  dog_set_position_line(11, 3);  // right after "ab" (6 + 5 columns)
  lcd_putc('\n');
  EXPECT_EQ(display_fake_line(3), "ab");
  EXPECT_EQ(display_fake_line_number(), 4);
  EXPECT_EQ(display_fake_column(), 0);
  lcd_puts("x");
  lcd_clear();
  EXPECT_EQ(display_fake_line(4), "");
  EXPECT_EQ(display_fake_line_number(), 0);
}

TEST_F(DisplayFakeTest, ContrastIsKeptOnlyWhenAccepted) {
  EXPECT_EQ(display_fake_contrast(), -1);
  lcd_init();
  EXPECT_EQ(display_fake_contrast(), 51);
  EXPECT_EQ(lcd_set_contrast(70), -1);
  EXPECT_EQ(dog_contrast(64), -1);
  EXPECT_EQ(display_fake_contrast(), 51);
  EXPECT_EQ(lcd_set_contrast(40), 0);
  EXPECT_EQ(display_fake_contrast(), 40);
}

TEST_F(DisplayFakeTest, BigTextTakesTheWidthOfItsGlyphs) {
  dog_set_position_line(25, 5);
  lcd_puts_big("7.4", 4);
  lcd_puts("mg/l");
  EXPECT_EQ(display_fake_text_at(5, 25), "7.4mg/l");
  EXPECT_EQ(display_fake_text_at(5, 25 + 14 + 3 + 14), "mg/l");
}

}  // namespace
