/*
 * Turns the controller's registers and memory into what a viewer of the panel would see, and saves
 * it. panel_frame resolves the addressing and display modes into one dark flag per pixel;
 * panel_text and panel_image then draw from that frame alone, without looking at the controller
 * again. The two writers fill a temporary file next to the target and rename it into place, so a
 * reader polling the path finds either the old file or the complete new one.
 */
#include "tools/board_emu/panel_render.hpp"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Yellow-green backlight behind the glass and the colour of a fully driven pixel.
constexpr double kBacklight[3] = {168, 200, 76};
constexpr double kInk[3] = {22, 34, 18};

// How dark a driven pixel is at a volume: faint at 0, nearly full ink at 63.
double ink_strength(uint8_t volume) {
  // Volume 0 gives 0.3, 32 gives about 0.66 and 63 gives 1.0; larger values count as 63.
  return 0.3 + 0.7 * std::min<int>(volume, 63) / 63.0;
}

// Past about 48 the glass itself greys a little, as an over-driven panel does.
double glass_shade(uint8_t volume) {
  // The two branches meet at 48, so there is no jump: 48 gives 1.0, 56 gives 0.936 and 63 gives
  // 0.88.
  return volume <= 48 ? 1.0 : 1.0 - 0.12 * (std::min<int>(volume, 63) - 48) / 15.0;
}

// Blends from a at t = 0 to b at t = 1. Adding 0.5 makes the cast round instead of truncate:
// backlight red 168 and ink red 22 at volume 32 give 72.29, stored as 72.
void mix(const double* a, const double* b, double t, uint8_t* out) {
  for (int i = 0; i < 3; i++) {
    out[i] = static_cast<uint8_t>(a[i] * (1 - t) + b[i] * t + 0.5);
  }
}

// The same folder means the same file system, which rename needs to replace the target in one
// step. The process id keeps two emulators from writing to one temporary file.
std::string temporary_beside(const std::string& path) {
  return path + ".tmp." + std::to_string(getpid());
}

bool rename_into_place(const std::string& temporary, const std::string& path, std::string* error) {
  if (std::rename(temporary.c_str(), path.c_str()) == 0) {
    return true;
  }
  if (error != nullptr) {
    *error = "cannot rename " + temporary + " to " + path + ": " + std::strerror(errno);
  }
  // Comes after the message is built, since remove may change the errno that strerror reads.
  std::remove(temporary.c_str());
  return false;
}

// Characters for two stacked pixels: none, the upper, the lower, both.
constexpr const char* kBlocks[4] = {" ", "\u2580", "\u2584", "\u2588"};

}  // namespace

// Unreversed, x = 0 reads column 131 and x = 127 reads column 4, so columns 0 to 3 stay out of
// view. Reversed, x is the column itself and 128 to 131 are the hidden ones.
int panel_memory_column(const LcdRegisters& registers, int x) {
  return registers.segment_reversed ? x : LCD_RAM_COLUMNS - 1 - x;
}

int panel_memory_row(const LcdRegisters& registers, int y) {
  const int line = registers.common_reversed ? LCD_ROWS - 1 - y : y;
  return (line + registers.start_line) % LCD_ROWS;
}

PanelFrame panel_frame(const LcdController& controller) {
  const LcdRegisters& r = controller.registers();
  PanelFrame frame;
  frame.volume = r.volume;
  // All three power bits are needed: with the display on but power control at 0x06, the frame
  // still counts as not showing and its pixels are left at their defaults.
  frame.showing = r.display_on && r.power_control == LCD_POWER_ALL;
  if (!frame.showing) {
    return frame;
  }
  for (int y = 0; y < PANEL_HEIGHT; y++) {
    const int row = panel_memory_row(r, y);
    for (int x = 0; x < PANEL_WIDTH; x++) {
      const int column = panel_memory_column(r, x);
      // A page holds 8 rows with bit 0 on top, so row 13 is bit 5 of page 1.
      bool dark = (controller.memory_byte(row / 8, column) >> (row % 8)) & 1;
      if (r.inverse) {
        dark = !dark;
      }
      // Applied after the inversion, so all-pixels-on gives a dark panel in inverse mode too.
      frame.dark[y][x] = dark || r.all_pixels_on;
    }
  }
  return frame;
}

std::string panel_text(const PanelFrame& frame, bool border) {
  std::string horizontal;
  for (int x = 0; x < PANEL_WIDTH; x++) {
    horizontal += "\u2500";
  }
  std::string out;
  if (border) {
    out += "\u250C" + horizontal + "\u2510\n";
  }
  // One text line covers two pixel rows, so PANEL_HEIGHT must be even or y + 1 would run past the
  // last row.
  for (int y = 0; y < PANEL_HEIGHT; y += 2) {
    if (border) {
      out += "\u2502";
    }
    for (int x = 0; x < PANEL_WIDTH; x++) {
      const int upper = frame.dark[y][x] ? 1 : 0;
      const int lower = frame.dark[y + 1][x] ? 2 : 0;
      // Upper counts 1 and lower counts 2, so a dark lower pixel alone picks entry 2, the lower
      // half block.
      out += kBlocks[upper | lower];
    }
    out += border ? "\u2502\n" : "\n";
  }
  if (border) {
    out += "\u2514" + horizontal + "\u2518\n";
  }
  return out;
}

std::array<uint8_t, 3> RgbImage::at(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Uses the same clamp, margin and gap rule as panel_image, and has to change along with it. At
// scale 4 a cell has three body pixels and one gap pixel, so the centre is at offset 1.
int panel_image_centre(int panel_coordinate, int scale) {
  scale = std::clamp(scale, 1, 16);
  // The centre of the cell without its gap line, which is the last image row or column.
  const int body = scale >= 3 ? scale - 1 : scale;
  return (panel_coordinate + PANEL_MARGIN) * scale + body / 2;
}

RgbImage panel_image(const PanelFrame& frame, int scale) {
  scale = std::clamp(scale, 1, 16);
  RgbImage image;
  image.width = (PANEL_WIDTH + 2 * PANEL_MARGIN) * scale;
  image.height = (PANEL_HEIGHT + 2 * PANEL_MARGIN) * scale;
  image.rgb.resize(static_cast<size_t>(image.width) * image.height * 3);

  const double shade = glass_shade(frame.volume);
  const double glass[3] = {kBacklight[0] * shade, kBacklight[1] * shade, kBacklight[2] * shade};
  uint8_t clear[3];
  uint8_t dark[3];
  uint8_t gap[3];
  mix(glass, kInk, 0.0, clear);
  mix(glass, kInk, ink_strength(frame.volume), dark);
  // Gap lines between driven pixels get 30 percent of the ink strength, which makes the pixel grid
  // faintly visible.
  mix(glass, kInk, ink_strength(frame.volume) * 0.3, gap);

  for (int iy = 0; iy < image.height; iy++) {
    // The division comes before the margin is taken off, so it never works on a negative number,
    // which would round toward zero and misplace the border cells.
    const int py = iy / scale - PANEL_MARGIN;
    const bool gap_row = scale >= 3 && iy % scale == scale - 1;
    for (int ix = 0; ix < image.width; ix++) {
      const int px = ix / scale - PANEL_MARGIN;
      const bool gap_column = scale >= 3 && ix % scale == scale - 1;
      const bool inside = px >= 0 && px < PANEL_WIDTH && py >= 0 && py < PANEL_HEIGHT;
      const uint8_t* colour = clear;
      // The inside test must stay first: in the margin px or py lies outside the frame, and the
      // dark array must not be indexed with it.
      if (inside && frame.showing && frame.dark[py][px]) {
        colour = (gap_row || gap_column) ? gap : dark;
      }
      std::memcpy(&image.rgb[(static_cast<size_t>(iy) * image.width + ix) * 3], colour, 3);
    }
  }
  return image;
}

bool panel_write_png(const std::string& path, const RgbImage& image, std::string* error) {
  png_image png;
  // libpng's simplified interface expects a cleared structure with the version set before the
  // write call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGB;
  const std::string temporary = temporary_beside(path);
  // The second 0 is the row stride and means rows packed without padding, the layout panel_image
  // produces.
  if (png_image_write_to_file(&png, temporary.c_str(), 0, image.rgb.data(), 0, nullptr) == 0) {
    if (error != nullptr) {
      *error = "cannot write " + temporary + ": " + png.message;
    }
    png_image_free(&png);
    std::remove(temporary.c_str());
    return false;
  }
  return rename_into_place(temporary, path, error);
}

bool panel_write_text_file(const std::string& path, const std::string& text, std::string* error) {
  const std::string temporary = temporary_beside(path);
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    if (error != nullptr) {
      *error = "cannot write " + temporary + ": " + std::strerror(errno);
    }
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // The file is closed even after a short write. Buffered bytes may reach the disk only here, so a
  // full disk can show up as a failed close after a good fwrite.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    if (error != nullptr) {
      *error = "cannot write " + temporary;
    }
    std::remove(temporary.c_str());
    return false;
  }
  return rename_into_place(temporary, path, error);
}
