// Reading back what the modelled panel of the bus fake (tests/fakes/lcdio_fake.hpp) shows,
// with the station's own font: the tests compare columns of display memory with the font's
// drawing of the text they expect, and decode the memory to text for their messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Draws pattern over the 128 visible columns of all 8 pages through the driver, so that the
// panel and the driver's copy both hold it: what a screen drew before the one under test.
// Leaves the position at column 0 of line 0.
void panel_draw_fill(uint8_t pattern);

// count columns of display memory of page, from column from on.
std::vector<uint8_t> panel_columns(int page, int from, int count);

// How text looks in normal glyphs: each glyph's columns and its blank column.
std::vector<uint8_t> font_columns(const std::string& text);

// How text looks in big glyphs of size 2 or 4: piece k (0 the bottom one) of every glyph,
// side by side, each glyph followed by its blank column. Only characters with big glyphs.
std::vector<uint8_t> font_big_columns(const std::string& text, int size, int k);

// The text that page shows between the columns from and to, decoded glyph by glyph (the
// longest glyph that matches wins; a blank column too narrow for a blank glyph is skipped,
// other columns that match no glyph show as '?'), trailing blanks dropped.
std::string panel_text(int page, int from = 0, int to = 128);

// Texts placed on one line: each at its column, drawn in this order (a later one covers
// what an earlier one left there).
using PanelPieces = std::vector<std::pair<int, std::string>>;

// The 128 visible columns of a line on which only pieces were drawn.
std::vector<uint8_t> line_image(const PanelPieces& pieces);

// Checks that the 128 visible columns of page are exactly line_image(pieces).
testing::AssertionResult panel_line_is(int page, const PanelPieces& pieces);

// Checks that page shows text from column on: its columns are exactly the font's.
testing::AssertionResult panel_shows(int page, int column, const std::string& text);

// Checks that page shows big text of size with its bottom on page, from column on.
testing::AssertionResult panel_shows_big(int page, int column, const std::string& text, int size);
