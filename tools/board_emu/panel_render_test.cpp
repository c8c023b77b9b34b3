/*
 * Sets up a simulated controller with raw command bytes, turns it into a frame and checks the
 * frame, its terminal text and its PNG. The parameterised cases set one memory bit and expect one
 * dark pixel, or none when the column is out of view. The later tests change modes on copies of a
 * controller, or fill a frame by hand, so that text and picture are checked apart from the
 * mapping. PNG files go into a temporary folder made for each test and are read back with libpng
 * rather than with the code under test.
 */
#include "tools/board_emu/panel_render.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Pixel {
  int x;
  int y;
};

// A controller with the given set-up commands and one set bit in its memory.
LcdController controller_with_bit(const std::vector<uint8_t>& setup, int page, int column,
                                  int bit) {
  LcdController controller;
  for (uint8_t byte : setup) {
    controller.command(byte);
  }
  // Page first, then the column in two halves, high four bits before low: column 131 (0x83) is
  // sent as 0x18 and 0x03. The address has to be complete before the data byte.
  controller.command(static_cast<uint8_t>(0xB0 | page));
  controller.command(static_cast<uint8_t>(0x10 | (column >> 4)));
  controller.command(static_cast<uint8_t>(column & 0x0F));
  // Data is written a whole byte at a time, so the other seven bits of this column are written as
  // 0. The one-pixel checks also need the rest of a new controller's memory to be clear.
  controller.data(static_cast<uint8_t>(1 << bit));
  return controller;
}

// Scans row by row, so the first entry is the leftmost dark pixel of the topmost row that has one.
std::vector<Pixel> dark_pixels(const PanelFrame& frame) {
  std::vector<Pixel> found;
  for (int y = 0; y < PANEL_HEIGHT; y++) {
    for (int x = 0; x < PANEL_WIDTH; x++) {
      if (frame.dark[y][x]) {
        found.push_back({x, y});
      }
    }
  }
  return found;
}

// The station's set-up, as far as the picture goes: reversed columns, normal rows, start
// line 0, powered, on.
const std::vector<uint8_t> kStation = {0xA1, 0xC0, 0x40, 0x2F, 0xAF};

struct MappingCase {
  const char* name;
  std::vector<uint8_t> setup;
  int page;
  int column;
  int bit;
  std::optional<Pixel> shown;  // none: the bit is outside the panel's view
};

class PanelMapping : public testing::TestWithParam<MappingCase> {};

TEST_P(PanelMapping, ShowsTheMemoryBitAtItsPixel) {
  const MappingCase& c = GetParam();
  PanelFrame frame = panel_frame(controller_with_bit(c.setup, c.page, c.column, c.bit));
  // Checked first because blank glass has no dark pixels either: an out-of-view case would
  // otherwise pass with the display off.
  ASSERT_TRUE(frame.showing);
  std::vector<Pixel> dark = dark_pixels(frame);
  if (!c.shown) {
    // The message is evaluated only when the expectation fails, that is when there is a dark[0] to
    // print.
    EXPECT_TRUE(dark.empty()) << dark.size() << " dark, first at " << dark[0].x << "," << dark[0].y;
    return;
  }
  ASSERT_EQ(dark.size(), 1u);
  EXPECT_EQ(dark[0].x, c.shown->x);
  EXPECT_EQ(dark[0].y, c.shown->y);
}

// Takes setup by value, so kStation stays as it is. The added commands run last and override the
// station's setting of the same kind.
std::vector<uint8_t> with(std::vector<uint8_t> setup, std::vector<uint8_t> more) {
  setup.insert(setup.end(), more.begin(), more.end());
  return setup;
}

INSTANTIATE_TEST_SUITE_P(
    Setups, PanelMapping,
    testing::Values(
        MappingCase{"StationTopLeft", kStation, 0, 0, 0, Pixel{0, 0}},
        MappingCase{"StationTextReadsLeftToRight", kStation, 0, 9, 0, Pixel{9, 0}},
        MappingCase{"StationBitSevenIsTheBottomRowOfItsPage", kStation, 2, 0, 7, Pixel{0, 23}},
        MappingCase{"StationBottomRight", kStation, 7, 127, 7, Pixel{127, 63}},
        MappingCase{"StationColumn128IsOutOfView", kStation, 0, 128, 0, std::nullopt},
        MappingCase{"NormalColumnsMirror", with(kStation, {0xA0}), 0, 131, 0, Pixel{0, 0}},
        MappingCase{"NormalColumnsHideColumn0", with(kStation, {0xA0}), 0, 0, 0, std::nullopt},
        MappingCase{"NormalColumnsColumn4AtTheRight", with(kStation, {0xA0}), 0, 4, 0,
                    Pixel{127, 0}},
        MappingCase{"ReversedRowsFlip", with(kStation, {0xC8}), 0, 0, 0, Pixel{0, 63}},
        MappingCase{"StartLineScrollsUp", with(kStation, {0x48}), 1, 0, 0, Pixel{0, 0}},
        MappingCase{"StartLineWrapsRowZeroToTheBottom", with(kStation, {0x48}), 0, 0, 0,
                    Pixel{0, 56}}),
    [](const testing::TestParamInfo<MappingCase>& info) { return info.param.name; });

TEST(PanelFrameModes, InverseAllOnAndOff) {
  LcdController station = controller_with_bit(kStation, 0, 0, 0);

  // Each mode is set on a fresh copy, so none of them carries over into the next check.
  LcdController inverse = station;
  inverse.command(0xA7);
  PanelFrame frame = panel_frame(inverse);
  EXPECT_FALSE(frame.dark[0][0]);
  // One bit is set in memory, so inverted all of the 8192 pixels but that one are dark.
  EXPECT_EQ(dark_pixels(frame).size(), static_cast<size_t>(PANEL_WIDTH * PANEL_HEIGHT - 1));

  LcdController all_on = station;
  all_on.command(0xA5);
  EXPECT_EQ(dark_pixels(panel_frame(all_on)).size(),
            static_cast<size_t>(PANEL_WIDTH * PANEL_HEIGHT));

  for (uint8_t off : {uint8_t{0xAE}, uint8_t{0x2E}}) {  // display off; follower off
    LcdController dark = station;
    dark.command(off);
    PanelFrame blank = panel_frame(dark);
    // Converted to int because a uint8_t would be streamed as a character.
    EXPECT_FALSE(blank.showing) << std::hex << int{off};
    EXPECT_TRUE(dark_pixels(blank).empty()) << std::hex << int{off};
  }
}

// Counts the UTF-8 characters of a line.
size_t characters(const std::string& line) {
  size_t count = 0;
  for (unsigned char c : line) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped; a three-byte block
    // character counts once.
    count += (c & 0xC0) != 0x80;
  }
  return count;
}

// Relies on each line ending in a line feed, as panel_text gives it; the last one adds no empty
// entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(PanelText, TwoPixelRowsPerCharacter) {
  PanelFrame frame;
  frame.showing = true;
  frame.dark[0][0] = true;  // upper half
  frame.dark[1][1] = true;  // lower half
  frame.dark[0][2] = true;  // both
  frame.dark[1][2] = true;
  frame.dark[63][127] = true;  // bottom right: lower half of the last line

  std::vector<std::string> lines = lines_of(panel_text(frame, false));
  ASSERT_EQ(lines.size(), 32u);
  for (const std::string& line : lines) {
    EXPECT_EQ(characters(line), 128u);
  }
  // Ten bytes are four characters: three blocks of three bytes each and one blank.
  EXPECT_EQ(lines[0].substr(0, 10), "\u2580\u2584\u2588 ");
  EXPECT_EQ(lines[1], std::string(128, ' '));
  EXPECT_EQ(lines[31], std::string(127, ' ') + "\u2584");

  std::vector<std::string> framed = lines_of(panel_text(frame, true));
  // The border adds a line above and below, 32 + 2, and a character on each side, 128 + 2.
  ASSERT_EQ(framed.size(), 34u);
  EXPECT_EQ(framed[0].substr(0, 3), "\u250C");
  EXPECT_EQ(framed[1], "\u2502" + lines[0] + "\u2502");
  EXPECT_EQ(characters(framed[33]), 130u);
}

struct DecodedPng {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::array<uint8_t, 3> at(int x, int y) const {
    // Rows lie packed without padding, which matches the row stride of 0 given to libpng in
    // read_png.
    size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// Reads a PNG with libpng into 8-bit RGB; false when it is no readable PNG.
bool read_png(const std::string& path, DecodedPng* out) {
  // libpng's simplified interface wants the structure zeroed and its version set before the first
  // call.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    return false;
  }
  // Set after the header is read and before the size is computed: libpng converts to this format,
  // and PNG_IMAGE_SIZE depends on it.
  image.format = PNG_FORMAT_RGB;
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->rgb.data(), 0, nullptr) != 0;
}

int brightness(const std::array<uint8_t, 3>& rgb) {
  return rgb[0] + rgb[1] + rgb[2];
}

class PanelPng : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path().string() + "/panel-png-XXXXXX";
    // mkdtemp replaces the X characters inside base's own buffer, so base then holds the real
    // folder name.
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    folder_ = base;
  }
  void TearDown() override {
    std::filesystem::remove_all(folder_);
  }
  std::string folder_;
};

TEST_F(PanelPng, WrittenDecodableWithTheScaledSizeAndDarkWhereTheMemoryIsSet) {
  PanelFrame frame = panel_frame(controller_with_bit(kStation, 3, 40, 5));  // pixel 40, 29
  // Page 3, bit 5 is row 3 * 8 + 5 = 29.
  ASSERT_TRUE(frame.dark[29][40]);
  const int scale = 4;
  const std::string path = folder_ + "/panel.png";
  std::string error;
  ASSERT_TRUE(panel_write_png(path, panel_image(frame, scale), &error)) << error;

  DecodedPng png;
  ASSERT_TRUE(read_png(path, &png));
  // With a margin of 4 and scale 4 the picture is 136 * 4 = 544 wide and 72 * 4 = 288 high.
  EXPECT_EQ(png.width, (128 + 2 * PANEL_MARGIN) * scale);
  EXPECT_EQ(png.height, (64 + 2 * PANEL_MARGIN) * scale);

  const int set = brightness(png.at(panel_image_centre(40, scale), panel_image_centre(29, scale)));
  const int beside =
      brightness(png.at(panel_image_centre(41, scale), panel_image_centre(29, scale)));
  const int above =
      brightness(png.at(panel_image_centre(40, scale), panel_image_centre(28, scale)));
  // The margin is 4 * 4 = 16 image pixels wide, so (1, 1) is glass outside the pixel area.
  const int glass = brightness(png.at(1, 1));
  EXPECT_LT(set, beside / 2) << "a dark pixel is clearly darker than the lit glass";
  EXPECT_EQ(beside, above);
  EXPECT_EQ(beside, glass);

  // Nothing but the picture is left in the folder: the temporary file was renamed.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    (void)entry;
    entries++;
  }
  EXPECT_EQ(entries, 1);

  // Written again over the old one.
  PanelFrame blank = frame;
  // The second picture differs in this pixel alone, so finding glass there proves that the file
  // was replaced.
  blank.dark[29][40] = false;
  ASSERT_TRUE(panel_write_png(path, panel_image(blank, scale), &error)) << error;
  ASSERT_TRUE(read_png(path, &png));
  EXPECT_EQ(brightness(png.at(panel_image_centre(40, scale), panel_image_centre(29, scale))),
            glass);
}

TEST_F(PanelPng, TheVolumeShadesTheDarkPixelsAndAnOffDisplayShowsNone) {
  PanelFrame frame = panel_frame(controller_with_bit(kStation, 0, 0, 0));
  // Shades a copy of the frame and samples the centre of its one set pixel. Scale 2 is below the
  // scale at which gaps are drawn.
  auto centre_brightness = [&frame](uint8_t volume, bool showing) {
    PanelFrame shaded = frame;
    shaded.volume = volume;
    shaded.showing = showing;
    RgbImage image = panel_image(shaded, 2);
    return brightness(image.at(panel_image_centre(0, 2), panel_image_centre(0, 2)));
  };
  EXPECT_GT(centre_brightness(10, true), centre_brightness(40, true));
  EXPECT_GT(centre_brightness(40, true), centre_brightness(63, true));
  // A default frame is not showing, so its corner gives the colour of plain glass to compare with.
  RgbImage off = panel_image(PanelFrame{}, 2);
  EXPECT_EQ(centre_brightness(40, false), brightness(off.at(0, 0)));
}

TEST_F(PanelPng, AnUnwritableFolderIsReported) {
  std::string error;
  EXPECT_FALSE(
      panel_write_png(folder_ + "/missing/panel.png", panel_image(PanelFrame{}, 1), &error));
  // The reason must name the path, so that a user can see which file could not be written.
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  EXPECT_FALSE(panel_write_text_file(folder_ + "/missing/panel.txt", "x", &error));
}

}  // namespace
