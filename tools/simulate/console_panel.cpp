/*
 * Redraws the panel's half-block text at half its width by way of a pixel grid. Each text line is
 * decoded to code points, and each block character gives one pixel to an upper and one to a lower
 * row. Squares of two by two pixels are then looked up as quadrant characters and put in a new
 * frame. Terminals that are wide enough, or of unknown width, get the text back untouched, and
 * ones that are too narrow get a reason.
 */
#include "tools/simulate/console_panel.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The UTF-8 characters of one line, as code points (a broken sequence counts as one).
std::vector<uint32_t> code_points(const std::string& line) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < line.size();) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // The lead byte's high bits give the length; a stray continuation byte counts as 1, so the
    // loop moves on. For E2 96 80 the length is 3, the mask 0x0F leaves 2, and the two following
    // bytes bring it to 0x2580.
    int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    uint32_t point = length == 1 ? c : c & (0x3F >> (length - 1));
    // The size test ends a sequence cut off by the end of the line without reading past it.
    for (int k = 1; k < length && i + k < line.size(); k++) {
      point = (point << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    }
    out.push_back(point);
    i += static_cast<size_t>(length);
  }
  return out;
}

// Writes at most three bytes, enough for points up to 0xFFFF; the quadrant table it is called with
// stays below that. 0x2598 becomes E2 96 98.
std::string utf8(uint32_t point) {
  std::string out;
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
  return out;
}

// The pixel pair of a half-block character (upper 1, lower 2), or -1 for a frame's character.
int half_block_pixels(uint32_t point) {
  // Bit 1 is the upper pixel and bit 2 the lower, so the full block is 3. The caller tests these
  // bits one by one.
  switch (point) {
    case ' ':
      return 0;
    case 0x2580:  // upper half block
      return 1;
    case 0x2584:  // lower half block
      return 2;
    case 0x2588:  // full block
      return 3;
    default:
      return -1;
  }
}

// Quadrant characters by their dark quarters: upper left 1, upper right 2, lower left 4,
// lower right 8.
constexpr uint32_t kQuadrants[16] = {' ',    0x2598, 0x259D, 0x2580, 0x2596, 0x258C,
                                     0x259E, 0x259B, 0x2597, 0x259A, 0x2590, 0x259C,
                                     0x2584, 0x2599, 0x259F, 0x2588};

}  // namespace

std::string console_panel_fit(const std::string& panel_text, int columns, std::string* why) {
  if (columns <= 0 || columns >= CONSOLE_PANEL_FULL_COLUMNS) {
    return panel_text;
  }
  if (columns < CONSOLE_PANEL_NARROW_COLUMNS) {
    *why = "the panel needs a terminal of at least " +
           std::to_string(CONSOLE_PANEL_NARROW_COLUMNS) + " columns (this one has " +
           std::to_string(columns) + ")";
    return "";
  }
  // Each line of pixels: two pixel rows per text line, the frame's characters left out.
  std::vector<std::vector<bool>> rows;
  size_t start = 0;
  while (start < panel_text.size()) {
    size_t end = panel_text.find('\n', start);
    // A last line without a newline is taken up to the end of the text, and start then moves there
    // to end the loop.
    std::string line =
        panel_text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? panel_text.size() : end + 1;
    std::vector<bool> upper;
    std::vector<bool> lower;
    for (uint32_t point : code_points(line)) {
      int pixels = half_block_pixels(point);
      if (pixels >= 0) {
        upper.push_back((pixels & 1) != 0);
        lower.push_back((pixels & 2) != 0);
      }
    }
    // A line with nothing but frame characters yields no pixels and adds no rows, which drops the
    // old top and bottom borders.
    if (!upper.empty()) {
      rows.push_back(upper);
      rows.push_back(lower);
    }
  }
  size_t width = 0;
  for (const std::vector<bool>& row : rows) {
    width = std::max(width, row.size());
  }
  // Pixels outside the grid count as light, so an odd width or rows of unequal length need no
  // padding.
  auto dark = [&rows](size_t y, size_t x) {
    return y < rows.size() && x < rows[y].size() && rows[y][x];
  };
  std::string horizontal;
  // Rounds up so an odd last column gets a character: 128 pixels give 64, and the two corners make
  // 66 columns.
  for (size_t x = 0; x < (width + 1) / 2; x++) {
    horizontal += "\u2500";
  }
  std::string out = "\u250C" + horizontal + "\u2510\n";
  for (size_t y = 0; y < rows.size(); y += 2) {
    out += "\u2502";
    for (size_t x = 0; x < width; x += 2) {
      // The sum is the index into kQuadrants. Dark pixels at upper left and lower right give 1 + 8
      // = 9, the character 0x259A.
      int quarters = (dark(y, x) ? 1 : 0) | (dark(y, x + 1) ? 2 : 0) | (dark(y + 1, x) ? 4 : 0) |
                     (dark(y + 1, x + 1) ? 8 : 0);
      out += utf8(kQuadrants[quarters]);
    }
    out += "\u2502\n";
  }
  return out + "\u2514" + horizontal + "\u2518\n";
}
