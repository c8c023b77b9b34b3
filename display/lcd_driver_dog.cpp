// The LCD controller driver. Every level change on the bus is a system call, so a normal
// glyph goes out as one transfer and a page of the clear as one transfer of 128 bytes;
// big glyphs go out one byte per transfer, as the pieces are positioned page by page.
#include "display/lcd_driver_dog.hpp"

#include "display/lcd_font.hpp"
#include "display/lcdio.hpp"

namespace {

// The controller's initialisation, each byte a command of its own.
constexpr uint8_t DOG_INIT_COMMANDS[] = {
    0x40,        // display start line 0
    0xA1,        // segment (column) direction reversed
    0xC0,        // rows in normal order
    0xA4,        // show the display memory (not all pixels on)
    0xA6,        // not inverted
    0xA2,        // bias 1/9
    0x2F,        // booster, regulator and follower on
    0x24,        // regulation resistor ratio 4
    0x81, 0x33,  // electronic volume 51
    0xFA, 0x90,  // advanced program control: temperature compensation
    0xAF,        // display on
};

constexpr uint8_t DOG_CMD_PAGE = 0xB0;         // | page
constexpr uint8_t DOG_CMD_COLUMN_HIGH = 0x10;  // | column / 16; then the low nibble alone
constexpr uint8_t DOG_CMD_VOLUME = 0x81;       // then the volume, 0 to 63
constexpr uint8_t DOG_CMD_SOFT_RESET = 0xE2;
constexpr uint8_t DOG_VOLUME_LIMIT = 64;

constexpr uint8_t DOG_PIXELS_PER_PAGE = 8;

// A big '-' has no glyph in the font: a bar across the middle of the big digits, the same
// column byte in every column of a piece. Per size, the pieces from the bottom one up.
struct DogMinusBar {
  uint8_t width;
  uint8_t pieces[LCD_FONT_QUADRUPLE];
};
constexpr DogMinusBar DOG_MINUS_DOUBLE = {6, {0x00, 0xC0}};                 // rows 6 and 7 of 16
constexpr DogMinusBar DOG_MINUS_QUADRUPLE = {9, {0x00, 0x01, 0xC0, 0x00}};  // rows 14-16 of 32

}  // namespace

// The controller's column address as the driver last set or advanced it, and the page.
static uint8_t dog_column = 0;
static uint8_t dog_page = 0;

void dog_set_position(uint8_t column, uint8_t row) {
  uint8_t page = row / DOG_PIXELS_PER_PAGE;
  lcdio_command(DOG_CMD_PAGE | page);
  lcdio_command(DOG_CMD_COLUMN_HIGH | (column >> 4));
  lcdio_command(column & 0x0F);
  dog_column = column;
  dog_page = page;
}

void dog_set_position_line(uint8_t column, uint8_t line) {
  dog_set_position(column, static_cast<uint8_t>(line * DOG_PIXELS_PER_PAGE));
}

void dog_init() {
  lcdio_init();
  lcdio_reset_pulse();
  for (uint8_t command : DOG_INIT_COMMANDS) {
    lcdio_command(command);
  }
  dog_clear();
}

void dog_clear() {
  for (uint8_t page = 0; page < DOG_PAGES; page++) {
    dog_set_position(0, page * DOG_PIXELS_PER_PAGE);
    lcdio_a0_high();
    lcdio_cs_low();
    for (int column = 0; column < DOG_COLUMNS; column++) {
      lcdio_send_byte(0);
    }
    lcdio_cs_high();
  }
  dog_set_position(0, 0);
}

void dog_glyph(uint8_t code) {
  const uint8_t* glyph = lcd_font_glyph(code);
  lcdio_a0_high();
  lcdio_cs_low();
  for (; *glyph != LCD_FONT_END_MARKER; glyph++) {
    lcdio_send_byte(*glyph);
    dog_column++;
  }
  lcdio_send_byte(0);  // the spacing column
  dog_column++;
  lcdio_cs_high();
}

void dog_data(uint8_t byte) {
  lcdio_cs_low();
  lcdio_a0_high();
  lcdio_send_byte(byte);
  lcdio_cs_high();
  dog_column++;
}

// Draws the pieces of a big glyph of width columns from the current page upwards, piece k
// (0 the bottom one) column i being column_byte(k, i), each followed by a blank column.
// Stops after the top piece, or after the piece on page 0 when the glyph would reach above
// the panel. Then positions one blank column to the right of the glyph on its bottom page.
template <typename ColumnByte>
static void dog_big_pieces(uint8_t size, uint8_t width, ColumnByte column_byte) {
  const uint8_t start_column = dog_column;
  const uint8_t bottom_page = dog_page;
  for (uint8_t k = 0; k < size; k++) {
    for (uint8_t i = 0; i < width; i++) {
      dog_data(column_byte(k, i));
    }
    dog_data(0);
    if (k + 1 == size || dog_page == 0) {
      break;
    }
    dog_set_position(start_column, static_cast<uint8_t>((dog_page - 1) * DOG_PIXELS_PER_PAGE));
  }
  dog_set_position(static_cast<uint8_t>(start_column + width + 1),
                   static_cast<uint8_t>(bottom_page * DOG_PIXELS_PER_PAGE));
}

void dog_big_glyph(uint8_t code, uint8_t size) {
  if (size != LCD_FONT_DOUBLE && size != LCD_FONT_QUADRUPLE) {
    return;
  }
  if (code == '-') {
    const DogMinusBar& bar = size == LCD_FONT_DOUBLE ? DOG_MINUS_DOUBLE : DOG_MINUS_QUADRUPLE;
    dog_big_pieces(size, bar.width, [&bar](uint8_t k, uint8_t) { return bar.pieces[k]; });
    return;
  }
  const uint8_t bottom = lcd_font_big_piece(code, size);
  if (bottom == 0) {
    // Text such as "nan" stays readable, if small, and keeps its place in the line.
    dog_glyph(code);
    return;
  }
  dog_big_pieces(size, lcd_font_width(bottom), [bottom](uint8_t k, uint8_t i) {
    return lcd_font_glyph(static_cast<uint8_t>(bottom - k))[i];
  });
}

void dog_clear_to_end_of_line() {
  lcdio_cs_low();
  lcdio_a0_high();
  while (dog_column < DOG_COLUMNS) {
    lcdio_send_byte(0);
    dog_column++;
  }
  lcdio_cs_high();
}

int dog_contrast(uint8_t value) {
  if (value >= DOG_VOLUME_LIMIT) {
    return -1;
  }
  lcdio_command(DOG_CMD_VOLUME);
  lcdio_command(value);
  return 0;
}

uint8_t dog_row() {
  return static_cast<uint8_t>(dog_page * DOG_PIXELS_PER_PAGE);
}

void dog_soft_reset() {
  lcdio_command(DOG_CMD_SOFT_RESET);
}
