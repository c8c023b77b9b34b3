/*
 * Checks the font tables and their three lookup functions against expectations written out here.
 * Widths are listed for codes 32 to 212, and ten glyphs are compared byte for byte. The layout
 * test then ties widths, offsets and end markers together by walking the data from start to end.
 * The remaining tests cover the big-glyph map and the codes and sizes that have no glyph.
 */
#include "display/lcd_font.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The length comes from lcd_font_width, so the end marker is left out and a wrong width shows up
// as a longer or shorter vector.
std::vector<uint8_t> columns_of(uint8_t code) {
  const uint8_t* glyph = lcd_font_glyph(code);
  return std::vector<uint8_t>(glyph, glyph + lcd_font_width(code));
}

std::string shown(uint8_t code) {
  return "code " + std::to_string(code) + " '" + std::string(1, static_cast<char>(code)) + "'";
}

// The widths of the printable face, in columns without the spacing column.
TEST(LcdFont, PrintableCharactersHaveTheirWidths) {
  struct WidthClass {
    int width;
    std::string characters;
  };
  const WidthClass classes[] = {
      {1, "!'*.:|"},
      {2, " (),;[]`jt"},
      {3, "\"+-=<>?I^filr{}"},
      {4, "/0123456789J\\_bcdeghknopqsyz"},
      {5, "#$%&@ABCDEFGHKLMNOPQRSTUVXYZamuvwx~"},
      {7, "W"},
  };
  int covered = 0;
  for (const WidthClass& c : classes) {
    for (char ch : c.characters) {
      EXPECT_EQ(lcd_font_width(static_cast<uint8_t>(ch)), c.width) << shown(ch);
      covered++;
    }
  }
  // The classes hold 6 + 10 + 15 + 28 + 35 + 1 = 95 characters, the count of codes 32 to 126.
  // Without this check a character dropped from the lists would simply go untested.
  EXPECT_EQ(covered, 126 - 32 + 1) << "every printable character is in one class";
}

TEST(LcdFont, SymbolsAndBigPiecesHaveTheirWidths) {
  struct Range {
    int first;
    int last;
    int width;
  };
  // The ranges join without a gap from 127 to 212. Ten digits of two pieces take 133 to 152, and
  // ten of four pieces take 169 to 208.
  const Range ranges[] = {
      {127, 127, 3},  {128, 131, 5}, {132, 132, 8},  // symbols
      {133, 152, 8},                                 // double digits, two pieces each
      {153, 154, 2},  {155, 156, 8}, {157, 158, 12}, {159, 160, 10},  // . / % C
      {161, 162, 8},  {163, 164, 6}, {165, 166, 10}, {167, 168, 4},   // g l m degree
      {169, 208, 13},                                                 // quadruple digits
      {209, 212, 2},                                                  // quadruple point
  };
  for (const Range& r : ranges) {
    for (int code = r.first; code <= r.last; code++) {
      EXPECT_EQ(lcd_font_width(static_cast<uint8_t>(code)), r.width) << "code " << code;
    }
  }
}

TEST(LcdFont, TellingRowsAreByteForByte) {
  struct Row {
    uint8_t code;
    std::vector<uint8_t> columns;
  };
  // Bit 0 is the top row, so 0x5F for '!' sets rows 0 to 4 and row 6, leaving row 5 as the gap
  // above the dot.
  const Row rows[] = {
      {' ', {0x00, 0x00}},
      {'!', {0x5F}},
      {'0', {0x3E, 0x41, 0x41, 0x3E}},
      {'A', {0x7C, 0x12, 0x11, 0x12, 0x7C}},
      {'W', {0x07, 0x18, 0x60, 0x18, 0x60, 0x18, 0x07}},
      {LCD_FONT_DEGREE, {0x02, 0x05, 0x02}},
      {LCD_FONT_PER_MILLE, {0x26, 0x16, 0x08, 0x34, 0x32, 0x00, 0x30, 0x30}},
      {LCD_FONT_ICON_BLANK, {0x00, 0x00, 0x00, 0x00, 0x00}},
      {133, {0xFC, 0xFE, 0x07, 0x03, 0x03, 0x07, 0xFE, 0xFC}},  // double '0', top
      {134, {0x0F, 0x1F, 0x38, 0x30, 0x30, 0x38, 0x1F, 0x0F}},  // double '0', bottom
  };
  for (const Row& r : rows) {
    EXPECT_EQ(columns_of(r.code), r.columns) << "code " << int(r.code);
  }
}

TEST(LcdFont, GlyphsLieInCodeOrderAndFillTheDataExactly) {
  for (int code = 0; code < LCD_FONT_BLANK; code++) {
    EXPECT_EQ(lcd_font_offsets[code], 0) << "control code " << code << " draws the blank";
  }
  size_t expected = 0;
  for (int code = LCD_FONT_BLANK; code < LCD_FONT_CODES; code++) {
    ASSERT_EQ(lcd_font_offsets[code], expected) << "code " << code;
    size_t width = lcd_font_width(static_cast<uint8_t>(code));
    ASSERT_GE(width, 1u) << "code " << code;
    ASSERT_LE(width, 13u) << "code " << code;
    // The next glyph starts after this one's columns and its marker: the blank is 2 wide, so code
    // 33 starts at 3, and '!' is 1 wide, so code 34 starts at 5. Over the whole font that is 1204
    // columns and 181 markers, 1385 bytes.
    expected += width + 1;
    EXPECT_EQ(lcd_font_data[expected - 1], LCD_FONT_END_MARKER) << "code " << code;
  }
  EXPECT_EQ(expected, lcd_font_data.size());
}

TEST(LcdFont, BigGlyphMapNamesTheBottomPieces) {
  std::vector<std::array<uint8_t, 2>> expected(LCD_FONT_BIG_MAP_SIZE, {0, 0});
  for (int d = 0; d <= 9; d++) {
    // Entries name the bottom piece, the last of each digit's group. For 7 that is 148 (pieces 147
    // and 148) and 200 (pieces 197 to 200).
    expected['0' + d] = {static_cast<uint8_t>(134 + 2 * d), static_cast<uint8_t>(172 + 4 * d)};
  }
  expected['.'] = {154, 212};
  expected['/'] = {156, 0};
  expected['%'] = {158, 0};
  expected['C'] = {160, 0};
  expected['g'] = {162, 0};
  expected['l'] = {164, 0};
  expected['m'] = {166, 0};
  expected[LCD_FONT_DEGREE] = {168, 0};
  for (int c = 0; c < LCD_FONT_BIG_MAP_SIZE; c++) {
    EXPECT_EQ(lcd_font_big_map[c], expected[c]) << "character " << c;
    EXPECT_EQ(lcd_font_big_piece(static_cast<uint8_t>(c), 2), expected[c][0]);
    EXPECT_EQ(lcd_font_big_piece(static_cast<uint8_t>(c), 4), expected[c][1]);
  }
}

TEST(LcdFont, NothingReadsOutsideTheTables) {
  const std::vector<uint8_t> blank = {0x00, 0x00};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int code = LCD_FONT_CODES; code <= 255; code++) {
    EXPECT_EQ(columns_of(static_cast<uint8_t>(code)), blank) << "code " << code;
    EXPECT_EQ(lcd_font_big_piece(static_cast<uint8_t>(code), 2), 0) << "code " << code;
    EXPECT_EQ(lcd_font_big_piece(static_cast<uint8_t>(code), 4), 0) << "code " << code;
  }
  for (uint8_t size : {0, 1, 3, 5, 255}) {
    EXPECT_EQ(lcd_font_big_piece('0', size), 0) << "size " << int(size);
  }
}

}  // namespace
