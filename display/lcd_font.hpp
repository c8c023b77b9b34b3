// The station's own font for the front-panel LCD: a proportional face one page (8 pixel
// rows) high, the station's symbols, and double- and quadruple-height big glyphs made of
// stacked one-page pieces.
//
// A glyph is its column bytes, left to right, followed by the end marker 0xAA (which no
// column pattern uses). In a column byte bit 0 is the top pixel row of the page and bit 7
// the bottom one; a set bit is a dark pixel. Printable ASCII is 7 rows high, with
// descenders in row 7. Pure data: the LCD driver, the board emulator and the tests all
// draw with these same tables.
#pragma once

#include <array>
#include <cstdint>

constexpr int LCD_FONT_CODES = 213;         // codes 0 to 212 have a glyph
constexpr int LCD_FONT_DATA_SIZE = 1385;    // bytes of glyph data, end markers included
constexpr int LCD_FONT_BIG_MAP_SIZE = 128;  // characters 0 to 127 may have big glyphs
constexpr uint8_t LCD_FONT_END_MARKER = 0xAA;

// The station's symbols and the blank.
constexpr uint8_t LCD_FONT_BLANK = 32;
constexpr uint8_t LCD_FONT_DEGREE = 127;            // a 3-by-3 ring in the top rows
constexpr uint8_t LCD_FONT_ANTENNA = 128;           // the transceiver is on
constexpr uint8_t LCD_FONT_ARROW_UP_RIGHT = 129;    // never shown by the screens
constexpr uint8_t LCD_FONT_ARROW_DOWN_RIGHT = 130;  // characters arrived on the radio
constexpr uint8_t LCD_FONT_ICON_BLANK = 131;        // five blank columns: clears an icon
constexpr uint8_t LCD_FONT_PER_MILLE = 132;

// Sizes of the big glyphs, in pages.
constexpr uint8_t LCD_FONT_DOUBLE = 2;
constexpr uint8_t LCD_FONT_QUADRUPLE = 4;

// Offset of the first column byte of each code's glyph in lcd_font_data. Codes 0 to 31 all
// give the blank's glyph (offset 0).
extern const std::array<uint16_t, LCD_FONT_CODES> lcd_font_offsets;

// The glyphs of codes 32 to 212 in order, each ended by LCD_FONT_END_MARKER.
extern const std::array<uint8_t, LCD_FONT_DATA_SIZE> lcd_font_data;

// Per character: [0] the code of the bottom piece of its double-height glyph, [1] that of
// its quadruple-height glyph; 0 when it has none. The piece above piece B is B - 1.
extern const std::array<std::array<uint8_t, 2>, LCD_FONT_BIG_MAP_SIZE> lcd_font_big_map;

// The first column byte of code's glyph. Codes 213 to 255, beyond the table, give the
// blank's glyph, so nothing ever reads outside the font.
const uint8_t* lcd_font_glyph(uint8_t code);

// Columns of code's glyph, without the blank column that follows it on screen (the
// blank's width for codes 213 to 255).
uint8_t lcd_font_width(uint8_t code);

// The bottom piece of character's big glyph of size 2 or 4; 0 when there is none (other
// sizes, characters of 128 and above, characters without a big glyph).
uint8_t lcd_font_big_piece(uint8_t character, uint8_t size);
