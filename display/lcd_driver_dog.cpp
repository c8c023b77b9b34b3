// The LCD controller driver. Every level change on the bus is a system call, so the driver
// keeps a copy of what it drew into the controller's display memory (8 pages of 128 columns)
// and sends only the columns whose bytes differ from what the controller holds, positioned
// where they must be. The bytes go out as they are drawn, never later: whatever the station
// waits for after drawing, the panel already shows it. Neither the clear nor the bus's
// positioning and setup commands are cut: they go out whole, as the controller needs them.
// Only the copied area is skipped over; the columns beyond 127, a column counter that ran
// off the right edge and the pages below the panel get every byte.
#include "display/lcd_driver_dog.hpp"

#include <cstring>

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

// The widest glyph of the font (a quadruple-height digit's piece) and its spacing column.
constexpr int DOG_GLYPH_COLUMNS_MAX = 13 + 1;

// A gap of held columns this narrow is crossed by sending them again: a positioning costs
// three command bytes, about as many level changes as three blank columns.
constexpr int DOG_FILL_COLUMNS_MAX = 3;

// The periodic refresh: one page every DOG_REFRESH_SLOT_SECONDS, in this order. Lines 0
// and 7 change on every pass and are what an operator looks at first, so they come once a
// minute; the middle lines take turns, each once in six minutes (and the measurement
// screen's clear after every cycle sends them whole anyway).
constexpr int32_t DOG_REFRESH_SLOT_SECONDS = 20;
constexpr uint8_t DOG_REFRESH_ORDER[] = {0, 7, 1, 0, 7, 2, 0, 7, 3, 0, 7, 4, 0, 7, 5, 0, 7, 6};
constexpr uint8_t DOG_REFRESH_STEPS = sizeof DOG_REFRESH_ORDER;

// A big '-' has no glyph in the font: a bar across the middle of the big digits, the same
// column byte in every column of a piece. Per size, the pieces from the bottom one up.
struct DogMinusBar {
  uint8_t width;
  uint8_t pieces[LCD_FONT_QUADRUPLE];
};
constexpr DogMinusBar DOG_MINUS_DOUBLE = {6, {0x00, 0xC0}};                 // rows 6 and 7 of 16
constexpr DogMinusBar DOG_MINUS_QUADRUPLE = {9, {0x00, 0x01, 0xC0, 0x00}};  // rows 14-16 of 32

constexpr uint8_t DOG_BLANK_LINE[DOG_COLUMNS] = {};

}  // namespace

// The controller's column address as the drawing operations see it (set by positioning,
// advanced by one for every byte drawn, sent or not), and the page.
static uint8_t dog_column = 0;
static uint8_t dog_page = 0;

// What was last drawn at every visible address: the picture the panel should show.
static uint8_t dog_shadow[DOG_PAGES][DOG_COLUMNS];
// Per page: the controller holds the page's copy, so a byte equal to it need not be sent.
// Off until a clear or a refresh has sent the page whole.
static bool dog_shadow_held[DOG_PAGES];
// A clear has given the copy its ground: until then there is nothing to refresh from.
static bool dog_shadow_known = false;

// The controller's own address counter, as far as the bytes sent tell: unknown after a
// reset, and followed by one per data byte sent (8 bits, like the recorded column).
static bool dog_address_known = false;
static uint8_t dog_address_page = 0;
static uint8_t dog_address_column = 0;
// Bytes went out beyond the copied area since the counter was last positioned: where the
// controller puts the next ones is its own affair, so they are all sent and a page they
// come back onto is no longer taken as held.
static bool dog_address_off_map = false;

// The refresh's time slot last served and the next step of DOG_REFRESH_ORDER.
static int32_t dog_refresh_slot = 0;
static uint8_t dog_refresh_step = 0;

void dog_state_init() {
  dog_column = 0;
  dog_page = 0;
  memset(dog_shadow, 0, sizeof dog_shadow);
  memset(dog_shadow_held, 0, sizeof dog_shadow_held);
  dog_shadow_known = false;
  dog_address_known = false;
  dog_address_page = 0;
  dog_address_column = 0;
  dog_address_off_map = false;
  dog_refresh_slot = 0;
  dog_refresh_step = 0;
}

static bool dog_mapped(uint8_t page, uint8_t column) {
  return page < DOG_PAGES && column < DOG_COLUMNS;
}

// 1 when the controller already holds byte at page and column, so it need not be sent.
static bool dog_held(uint8_t page, uint8_t column, uint8_t byte) {
  return !dog_address_off_map && dog_mapped(page, column) && dog_shadow_held[page] &&
         dog_shadow[page][column] == byte;
}

// The three positioning commands; the controller's counter is then known.
static void dog_send_position(uint8_t column, uint8_t page) {
  lcdio_command(DOG_CMD_PAGE | page);
  lcdio_command(DOG_CMD_COLUMN_HIGH | (column >> 4));
  lcdio_command(column & 0x0F);
  dog_address_known = true;
  dog_address_page = page;
  dog_address_column = column;
  dog_address_off_map = false;
}

// Sends one data byte inside an open transfer, to the address the counter is at.
static void dog_send_at_address(uint8_t byte) {
  const uint8_t page = dog_address_page;
  const uint8_t column = dog_address_column;
  lcdio_send_byte(byte);
  if (!dog_mapped(page, column)) {
    dog_address_off_map = true;
  } else {
    dog_shadow[page][column] = byte;
    if (dog_address_off_map) {
      dog_shadow_held[page] = false;
    }
  }
  dog_address_column++;
}

// 1 when the counter can be brought to column of page by sending again the few held
// columns in between, which is cheaper than positioning.
static bool dog_fillable(uint8_t page, uint8_t column) {
  if (!dog_address_known || dog_address_off_map || dog_address_page != page || page >= DOG_PAGES ||
      !dog_shadow_held[page]) {
    return false;
  }
  return dog_address_column < column && column - dog_address_column <= DOG_FILL_COLUMNS_MAX &&
         column <= DOG_COLUMNS;
}

// Draws count bytes at the recorded position on, which moves on by count: bytes the
// controller holds are skipped, the others go out in runs, each run in one transfer at
// the address it belongs to.
static void dog_draw(const uint8_t* bytes, int count) {
  bool open = false;
  for (int i = 0; i < count; i++, dog_column++) {
    if (dog_held(dog_page, dog_column, bytes[i])) {
      continue;
    }
    const bool there =
        dog_address_known && dog_address_page == dog_page && dog_address_column == dog_column;
    if (!there && !dog_fillable(dog_page, dog_column)) {
      if (open) {
        lcdio_cs_high();
        open = false;
      }
      dog_send_position(dog_column, dog_page);
    }
    if (!open) {
      lcdio_a0_high();
      lcdio_cs_low();
      open = true;
    }
    while (dog_address_column != dog_column) {
      dog_send_at_address(dog_shadow[dog_page][dog_address_column]);
    }
    dog_send_at_address(bytes[i]);
  }
  if (open) {
    lcdio_cs_high();
  }
}

void dog_set_position(uint8_t column, uint8_t row) {
  dog_column = column;
  dog_page = row / DOG_PIXELS_PER_PAGE;
  // The caller asks for an address: after bytes beyond the copied area the counter is
  // positioned again rather than trusted to have followed.
  if (dog_address_off_map) {
    dog_address_known = false;
    dog_address_off_map = false;
  }
}

void dog_set_position_line(uint8_t column, uint8_t line) {
  dog_set_position(column, static_cast<uint8_t>(line * DOG_PIXELS_PER_PAGE));
}

void dog_init() {
  lcdio_init();
  lcdio_reset_pulse();
  dog_address_known = false;
  for (uint8_t command : DOG_INIT_COMMANDS) {
    lcdio_command(command);
  }
  dog_clear();
}

void dog_clear() {
  for (uint8_t page = 0; page < DOG_PAGES; page++) {
    dog_send_position(0, page);
    lcdio_a0_high();
    lcdio_cs_low();
    for (int column = 0; column < DOG_COLUMNS; column++) {
      lcdio_send_byte(0);
    }
    lcdio_cs_high();
  }
  dog_send_position(0, 0);
  memset(dog_shadow, 0, sizeof dog_shadow);
  for (bool& held : dog_shadow_held) {
    held = true;
  }
  dog_shadow_known = true;
  dog_column = 0;
  dog_page = 0;
}

void dog_glyph(uint8_t code) {
  const uint8_t* glyph = lcd_font_glyph(code);
  uint8_t columns[DOG_GLYPH_COLUMNS_MAX];
  int count = 0;
  for (; *glyph != LCD_FONT_END_MARKER && count < DOG_GLYPH_COLUMNS_MAX - 1; glyph++) {
    columns[count++] = *glyph;
  }
  columns[count++] = 0;  // the spacing column
  dog_draw(columns, count);
}

void dog_data(uint8_t byte) {
  dog_draw(&byte, 1);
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
  if (dog_column >= DOG_COLUMNS) {
    return;
  }
  dog_draw(DOG_BLANK_LINE, DOG_COLUMNS - dog_column);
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
  // The reset puts the address back to its default; the display memory stays as it is.
  dog_address_known = false;
  dog_address_off_map = false;
}

// Sends page's copy whole, so that the controller holds it again whatever happened to it.
static void dog_refresh_page(uint8_t page) {
  dog_send_position(0, page);
  lcdio_a0_high();
  lcdio_cs_low();
  for (int column = 0; column < DOG_COLUMNS; column++) {
    dog_send_at_address(dog_shadow[page][column]);
  }
  lcdio_cs_high();
  dog_shadow_held[page] = true;
}

void dog_refresh(int32_t seconds) {
  const int32_t slot = seconds / DOG_REFRESH_SLOT_SECONDS;
  if (!dog_shadow_known || slot == dog_refresh_slot) {
    return;
  }
  dog_refresh_slot = slot;
  dog_refresh_page(DOG_REFRESH_ORDER[dog_refresh_step]);
  dog_refresh_step = static_cast<uint8_t>((dog_refresh_step + 1) % DOG_REFRESH_STEPS);
}
