// What the panel shows, and its pictures: a PNG that looks like the lit LCD and text with
// block characters for a terminal.
//
// The panel is 128 by 64 pixels. With the station's set-up (column direction reversed,
// row direction normal, start line 0) column address 0 is the left edge and page 0 the top
// row of pages, so the station's text reads left to right. The panel is wired to the
// controller's columns 4 to 131 as seen with the normal column direction, so that reversed
// the addresses 0 to 127 are the ones in view and 128 to 131 are not.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/board_emu/lcd_controller.hpp"

constexpr int PANEL_WIDTH = 128;
constexpr int PANEL_HEIGHT = LCD_ROWS;
// Backlit glass around the pixels in the picture, in panel pixels on each side.
constexpr int PANEL_MARGIN = 4;

struct PanelFrame {
  // dark[y][x]: the pixel in row y from the top, column x from the left, is dark.
  std::array<std::array<bool, PANEL_WIDTH>, PANEL_HEIGHT> dark{};
  bool showing = false;                 // the display is on and powered; off, the glass is blank
  uint8_t volume = LCD_DEFAULT_VOLUME;  // shades the dark pixels

  bool operator==(const PanelFrame&) const = default;
};

// The memory column shown at panel column x, and the memory row (0..63, page * 8 + bit)
// shown at panel row y, for the controller's present directions and start line.
int panel_memory_column(const LcdRegisters& registers, int x);
int panel_memory_row(const LcdRegisters& registers, int y);

// What the panel shows now.
PanelFrame panel_frame(const LcdController& controller);

// The panel as 32 lines of 128 characters, two pixel rows per character: blank, upper
// half block, lower half block or full block (UTF-8), each line ending in a line feed.
// With border, a box-drawing frame goes around it.
std::string panel_text(const PanelFrame& frame, bool border);

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom, 3 bytes per pixel

  std::array<uint8_t, 3> at(int x, int y) const;
};

// The panel as a picture: every panel pixel scale by scale image pixels, the margin of lit
// glass around them, dark pixels shaded by the volume, a thin lighter gap between pixels
// (scale 3 and more) as on the real glass. Size (128 + 2 * margin) * scale by
// (64 + 2 * margin) * scale. scale is clamped to 1..16.
RgbImage panel_image(const PanelFrame& frame, int scale);

// The image pixel at the centre of panel pixel (x, y), for a picture of the given scale.
int panel_image_centre(int panel_coordinate, int scale);

// Writes image as an 8-bit RGB PNG to path, atomically: a temporary file beside it,
// then renamed over path. false with the reason in *error.
bool panel_write_png(const std::string& path, const RgbImage& image, std::string* error);

// Writes text to path the same way.
bool panel_write_text_file(const std::string& path, const std::string& text, std::string* error);
