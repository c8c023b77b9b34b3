/*
 * Builds the columns that a text should give from the font's own glyphs and compares them with the
 * display memory of the bus fake. font_columns is the base for normal text: line_image places its
 * output on a blank line, panel_shows compares it directly, and panel_text uses it in reverse to
 * recognise glyphs. Big text has its own builder, one page of pieces at a time. Failed checks
 * return the decoded text or a picture of the memory along with the mismatch.
 */
#include "display/lcd_test_support.hpp"

#include <sstream>

#include "display/lcd_driver_dog.hpp"
#include "display/lcd_font.hpp"
#include "tests/fakes/lcdio_fake.hpp"

void panel_draw_fill(uint8_t pattern) {
  for (uint8_t page = 0; page < DOG_PAGES; page++) {
    dog_set_position_line(0, page);
    for (int column = 0; column < DOG_COLUMNS; column++) {
      dog_data(pattern);
    }
  }
  dog_set_position_line(0, 0);
}

std::vector<uint8_t> panel_columns(int page, int from, int count) {
  std::vector<uint8_t> columns;
  for (int c = from; c < from + count; c++) {
    columns.push_back(lcdio_fake_memory(page, c));
  }
  return columns;
}

std::vector<uint8_t> font_columns(const std::string& text) {
  std::vector<uint8_t> columns;
  for (char ch : text) {
    // Where char is signed, a symbol such as \x84 is negative; the cast turns it back into code
    // 132.
    uint8_t code = static_cast<uint8_t>(ch);
    const uint8_t* glyph = lcd_font_glyph(code);
    columns.insert(columns.end(), glyph, glyph + lcd_font_width(code));
    columns.push_back(0);
  }
  return columns;
}

std::vector<uint8_t> font_big_columns(const std::string& text, int size, int k) {
  std::vector<uint8_t> columns;
  for (char ch : text) {
    uint8_t bottom = lcd_font_big_piece(static_cast<uint8_t>(ch), static_cast<uint8_t>(size));
    // Pieces are numbered from top to bottom, so going up a page means a lower code: for a
    // quadruple '1' the bottom is 176 and k = 3 gives 173. A character without a big glyph has
    // bottom 0, and its pieces would come out as blanks.
    uint8_t piece = static_cast<uint8_t>(bottom - k);
    const uint8_t* glyph = lcd_font_glyph(piece);
    columns.insert(columns.end(), glyph, glyph + lcd_font_width(piece));
    columns.push_back(0);
  }
  return columns;
}

std::string panel_text(int page, int from, int to) {
  std::string text;
  int c = from;
  while (c < to) {
    int best = -1;
    int best_width = 0;
    // Lower codes would only repeat the blank, and the codes above are pieces of big glyphs, which
    // are not text.
    for (int code = LCD_FONT_BLANK; code <= LCD_FONT_PER_MILLE; code++) {
      if (code == LCD_FONT_ICON_BLANK) {
        continue;  // five blank columns would swallow two blanks of text
      }
      std::vector<uint8_t> glyph = font_columns(std::string(1, static_cast<char>(code)));
      int width = static_cast<int>(glyph.size());
      // The width includes the spacing column, so a glyph whose spacing would pass the end of the
      // range does not match. Among equally wide matches the lowest code wins.
      if (c + width <= to && width > best_width && panel_columns(page, c, width) == glyph) {
        best = code;
        best_width = width;
      }
    }
    if (best < 0 && lcdio_fake_memory(page, c) == 0) {
      c++;  // spacing narrower than a blank glyph
      continue;
    }
    if (best < 0) {
      text += '?';
      c++;
    } else {
      text += static_cast<char>(best);
      c += best_width;
    }
  }
  // An empty page decodes to 42 blanks of 3 columns, with the last 2 columns skipped as spacing;
  // nothing but blanks is left, so the result is empty. Leading blanks are kept.
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

std::vector<uint8_t> line_image(const PanelPieces& pieces) {
  std::vector<uint8_t> line(128, 0);
  for (const auto& [column, text] : pieces) {
    std::vector<uint8_t> columns = font_columns(text);
    // Columns past the right edge are cut off. The spacing column after each glyph is copied too,
    // so a later piece also blanks what lay there.
    for (size_t i = 0; i < columns.size() && column + i < line.size(); i++) {
      line[column + i] = columns[i];
    }
  }
  return line;
}

testing::AssertionResult panel_line_is(int page, const PanelPieces& pieces) {
  std::vector<uint8_t> expected = line_image(pieces);
  std::vector<uint8_t> actual = panel_columns(page, 0, 128);
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  size_t first = 0;
  // The search needs no bound, because both vectors hold 128 columns and are known to differ.
  while (actual[first] == expected[first]) {
    first++;
  }
  return testing::AssertionFailure() << "page " << page << " reads \"" << panel_text(page)
                                     << "\"; first difference at column " << first << ":\n"
                                     << lcdio_fake_picture(page, 0, 128);
}

testing::AssertionResult panel_shows(int page, int column, const std::string& text) {
  std::vector<uint8_t> expected = font_columns(text);
  int width = static_cast<int>(expected.size());
  if (panel_columns(page, column, width) == expected) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "page " << page << " does not show \"" << text << "\" at column " << column
         << "; it reads \"" << panel_text(page, column, 128) << "\" there:\n"
         << lcdio_fake_picture(page, column, column + width);
}

testing::AssertionResult panel_shows_big(int page, int column, const std::string& text, int size) {
  for (int k = 0; k < size; k++) {
    std::vector<uint8_t> expected = font_big_columns(text, size, k);
    int width = static_cast<int>(expected.size());
    // Piece k lies k pages above the bottom one: size 2 on page 3 takes pages 3 and 2. The bottom
    // page must therefore be at least size - 1.
    if (panel_columns(page - k, column, width) != expected) {
      std::ostringstream pictures;
      // The pages are printed from the top one down, so the pictures stack as the glyph does on
      // the panel.
      for (int p = page - size + 1; p <= page; p++) {
        pictures << lcdio_fake_picture(p, column, column + width);
      }
      return testing::AssertionFailure() << "big \"" << text << "\" of size " << size
                                         << " is not at column " << column << " with its bottom "
                                         << "on page " << page << " (piece " << k << "):\n"
                                         << pictures.str();
    }
  }
  return testing::AssertionSuccess();
}
