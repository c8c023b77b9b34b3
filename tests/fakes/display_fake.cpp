// The functions of display/lcd.hpp and display/userinterface.hpp over DisplayFake.
#include "tests/fakes/display_fake.hpp"

#include "display/lcd.hpp"
#include "display/userinterface.hpp"
#include "tests/fakes/fake_journal.hpp"

DisplayFake display_fake;

// The controller takes volumes 0 to 63.
constexpr uint8_t DISPLAY_FAKE_CONTRAST_LIMIT = 64;

void display_fake_reset() {
  display_fake = DisplayFake{};
}

void lcd_init() {
  fake_journal_note("lcd_init");
}

void lcd_clear() {
  fake_journal_note("lcd_clear");
}

int lcd_set_contrast(uint8_t value) {
  fake_journal_note("lcd_set_contrast");
  display_fake.contrast_calls.push_back(value);
  if (value >= DISPLAY_FAKE_CONTRAST_LIMIT) {
    return -1;
  }
  display_fake.contrast = value;
  return 0;
}

void ui_splash() {
  fake_journal_note("ui_splash");
}

void ui_measurements() {
  fake_journal_note("ui_measurements");
}

void ui_top_line() {
  display_fake.top_lines++;
}

void ui_status_icons(uint8_t flags) {
  display_fake.last_status_flags = flags;
}

void ui_bottom_line() {
  display_fake.bottom_lines++;
}
