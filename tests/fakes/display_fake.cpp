// Recording fake of the display: calls in order and a text model of the panel.
#include "tests/fakes/display_fake.hpp"

#include <map>

#include "display/lcd.hpp"
#include "display/lcd_driver_dog.hpp"
#include "display/lcd_font.hpp"
#include "display/userinterface.hpp"
#include "tests/fakes/fake_journal.hpp"

namespace {

constexpr int FAKE_CONTRAST_AT_INIT = 51;
// First value refused: 0 to 63 are accepted.
constexpr uint8_t FAKE_CONTRAST_LIMIT = 64;
constexpr uint8_t FAKE_LINES = 32;  // every page address the driver can select
constexpr uint8_t FAKE_MINUS_WIDTH_DOUBLE = 6;
constexpr uint8_t FAKE_MINUS_WIDTH_QUADRUPLE = 9;

struct Cell {
  char character;
  uint8_t width;  // columns, the spacing column included
};

struct FakeDisplay {
  std::vector<std::string> calls;
  std::string text;
  // Cells on a line never overlap, because place clears its columns first; the map's order is
  // therefore the order from left to right.
  std::map<int, Cell> lines[FAKE_LINES];  // by start column
  uint8_t column = 0;
  uint8_t line = 0;
  int contrast = -1;
  int flags = -1;
  bool putc_last = false;  // the last call was lcd_putc: a next one extends it
};

FakeDisplay fake;

// Clearing putc_last ends a run of lcd_putc, so the next character starts a new entry.
void call(const std::string& text) {
  fake.calls.push_back(text);
  fake.putc_last = false;
}

std::string number(int value) {
  return std::to_string(value);
}

std::map<int, Cell>& current_line() {
  return fake.lines[fake.line % FAKE_LINES];
}

// Removes the characters of the current line that overlap columns from to to - 1.
void erase(int from, int to) {
  std::map<int, Cell>& cells = current_line();
  for (auto it = cells.begin(); it != cells.end();) {
    int start = it->first;
    int end = start + it->second.width;
    // Both ranges are half-open. A cell at column 0 of width 6 covers 0 to 5: erasing from 6 keeps
    // it, erasing 5 to 6 removes it whole. map::erase returns the next iterator, so the loop goes
    // on without touching the removed one.
    it = start < to && end > from ? cells.erase(it) : std::next(it);
  }
}

// A character of width columns (spacing included) at the current position.
void place(char character, uint8_t width) {
  // Must come before the insertion, or a new character starting inside an old one would leave both
  // on the line.
  erase(fake.column, fake.column + width);
  current_line()[fake.column] = Cell{character, width};
  fake.column = static_cast<uint8_t>(fake.column + width);
}

void blank_all() {
  for (auto& cells : fake.lines) {
    cells.clear();
  }
  fake.column = 0;
  fake.line = 0;
}

void move_to(uint8_t column, uint8_t row) {
  fake.column = column;
  fake.line = row / 8;
}

void draw(char c) {
  if (c == '\n') {
    erase(fake.column, 256);
    move_to(0, static_cast<uint8_t>(fake.line * 8 + 8));
    fake.text += '\n';
    return;
  }
  uint8_t code = static_cast<uint8_t>(c);
  place(c, static_cast<uint8_t>(lcd_font_width(code) + 1));
  fake.text += c;
}

// The width without spacing; callers add the one column. A minus has a fixed width, so at double
// size it takes 6 + 1 = 7 columns. Other characters are as wide as their bottom piece, or as the
// normal glyph when lcd_font_big_piece gives 0.
uint8_t big_width(uint8_t code, uint8_t size) {
  if (code == '-') {
    return size == LCD_FONT_DOUBLE ? FAKE_MINUS_WIDTH_DOUBLE : FAKE_MINUS_WIDTH_QUADRUPLE;
  }
  uint8_t bottom = lcd_font_big_piece(code, size);
  return lcd_font_width(bottom == 0 ? code : bottom);
}

}  // namespace

void display_fake_reset() {
  fake = FakeDisplay{};
}

const std::vector<std::string>& display_fake_calls() {
  return fake.calls;
}

int display_fake_count(const std::string& name) {
  int count = 0;
  for (const std::string& c : fake.calls) {
    // The blank keeps "lcd" from matching "lcd_clear", while "lcd_putc" still matches "lcd_putc
    // Sensor 2". rfind from position 0 tests the beginning only.
    if (c == name || c.rfind(name + " ", 0) == 0) {
      count++;
    }
  }
  return count;
}

std::string display_fake_text() {
  return fake.text;
}

std::string display_fake_line(uint8_t line) {
  std::string text;
  for (const auto& [column, cell] : fake.lines[line % FAKE_LINES]) {
    text += cell.character;
  }
  return text;
}

std::string display_fake_text_at(uint8_t line, uint8_t column) {
  const std::map<int, Cell>& cells = fake.lines[line % FAKE_LINES];
  std::string text;
  // column becomes the place where the next character must start. After one at 0 of width 6, a
  // cell at 6 continues the text and one at 7 ends it.
  for (auto it = cells.find(column); it != cells.end(); ++it) {
    if (it->first != column) {
      break;
    }
    text += it->second.character;
    column = static_cast<uint8_t>(column + it->second.width);
  }
  return text;
}

int display_fake_contrast() {
  return fake.contrast;
}

int display_fake_status_flags() {
  return fake.flags;
}

uint8_t display_fake_column() {
  return fake.column;
}

uint8_t display_fake_line_number() {
  return fake.line;
}

// The text layer.

void lcd_init() {
  call("lcd_init");
  fake_journal_note("lcd_init");
  // Blanks the cells and homes the position, but the recorded calls and the running text stay
  // until display_fake_reset.
  blank_all();
  fake.contrast = FAKE_CONTRAST_AT_INIT;
}

void lcd_clear() {
  call("lcd_clear");
  fake_journal_note("lcd_clear");
  blank_all();
}

int lcd_set_contrast(uint8_t value) {
  // Recorded before the range check, so a refused value still shows among the calls while the
  // contrast keeps its old value.
  call("lcd_set_contrast " + number(value));
  fake_journal_note("lcd_set_contrast");
  if (value >= FAKE_CONTRAST_LIMIT) {
    return -1;
  }
  fake.contrast = value;
  return 0;
}

// Characters drawn one after another are one call, so that what the printf drew
// through the text layer reads as its text.
void lcd_putc(char c) {
  const std::string name = "lcd_putc ";
  if (fake.calls.empty() || !fake.putc_last) {
    call(name);
  }
  fake.calls.back() += c;
  // Set after call, which clears it; the next lcd_putc then appends to this entry instead of
  // opening another.
  fake.putc_last = true;
  draw(c);
}

void lcd_puts(const char* text) {
  // The whole string is one entry, even with line ends in it; draw still carries out each '\n' on
  // the model.
  call(std::string("lcd_puts ") + text);
  for (; *text != '\0'; text++) {
    draw(*text);
  }
}

void lcd_newline() {
  call("lcd_newline");
  draw('\n');
}

void lcd_puts_big(const char* text, uint8_t size) {
  call("lcd_puts_big " + number(size) + " " + text);
  for (; *text != '\0'; text++) {
    // With another size the call is recorded but nothing is drawn and the position stays. Big
    // characters change the lines only, not display_fake_text.
    if (size == LCD_FONT_DOUBLE || size == LCD_FONT_QUADRUPLE) {
      place(*text, static_cast<uint8_t>(big_width(static_cast<uint8_t>(*text), size) + 1));
    }
  }
}

// The screens: recorded only.

void ui_splash() {
  call("ui_splash");
  fake_journal_note("ui_splash");
}

void ui_measurements() {
  call("ui_measurements");
  fake_journal_note("ui_measurements");
}

void ui_sensor_row(uint8_t index, const SensorReading* reading) {
  (void)reading;
  call("ui_sensor_row " + number(index));
}

void ui_top_line() {
  call("ui_top_line");
}

void ui_clock_line() {
  call("ui_clock_line");
}

void ui_uptime_line() {
  call("ui_uptime_line");
}

void ui_status_icons(uint8_t flags) {
  call("ui_status_icons " + number(flags));
  fake.flags = flags;
}

void ui_bottom_line() {
  call("ui_bottom_line");
}

// The driver.

void dog_init() {
  call("dog_init");
  blank_all();
  fake.contrast = FAKE_CONTRAST_AT_INIT;
}

void dog_clear() {
  call("dog_clear");
  blank_all();
}

void dog_set_position(uint8_t column, uint8_t row) {
  call("dog_set_position " + number(column) + " " + number(row));
  move_to(column, row);
}

void dog_set_position_line(uint8_t column, uint8_t line) {
  call("dog_set_position_line " + number(column) + " " + number(line));
  move_to(column, static_cast<uint8_t>(line * 8));
}

void dog_glyph(uint8_t code) {
  call("dog_glyph " + number(code));
  // Uses place and not draw, so code 10 is put down as a glyph and does not end the line.
  place(static_cast<char>(code), static_cast<uint8_t>(lcd_font_width(code) + 1));
  fake.text += static_cast<char>(code);
}

void dog_big_glyph(uint8_t code, uint8_t size) {
  call("dog_big_glyph " + number(code) + " " + number(size));
  if (size == LCD_FONT_DOUBLE || size == LCD_FONT_QUADRUPLE) {
    place(static_cast<char>(code), static_cast<uint8_t>(big_width(code, size) + 1));
  }
}

void dog_data(uint8_t byte) {
  call("dog_data " + number(byte));
  // One raw column overwrites whatever covers it: a character that it touches leaves the model
  // whole, and no new one is entered.
  erase(fake.column, fake.column + 1);
  fake.column++;
}

void dog_clear_to_end_of_line() {
  call("dog_clear_to_end_of_line");
  erase(fake.column, 256);
  // The position only moves forward; a column already at or past DOG_COLUMNS is kept.
  if (fake.column < DOG_COLUMNS) {
    fake.column = DOG_COLUMNS;
  }
}

int dog_contrast(uint8_t value) {
  call("dog_contrast " + number(value));
  if (value >= FAKE_CONTRAST_LIMIT) {
    return -1;
  }
  fake.contrast = value;
  return 0;
}

uint8_t dog_row() {
  // The first pixel row of the current line, so a position set at row 17 reads back as 16.
  return static_cast<uint8_t>(fake.line * 8);
}

void dog_soft_reset() {
  call("dog_soft_reset");
}

void dog_refresh(int32_t seconds) {
  call("dog_refresh " + std::to_string(seconds));
}

// Start-up's reset of the driver's state: in the journal only, as the other state inits.
void dog_state_init() {
  fake_journal_note("dog_state_init");
}
