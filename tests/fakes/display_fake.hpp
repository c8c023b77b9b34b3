// Recording fake of the display as the other layers call it: the text layer
// (display/lcd.hpp), the screens (display/userinterface.hpp) and the controller driver
// (display/lcd_driver_dog.hpp). It defines every function of those headers, so a test that
// links it gets no real object of the panel and no bus; the LCD's printf is the real one,
// drawing through the fake's lcd_putc. For the tests of start-up and the main loop, the
// shell's contrast command and the calibration procedure.
//
// It keeps the calls in order (lcd_init, lcd_clear, lcd_set_contrast, ui_splash and
// ui_measurements also in the fake journal, for the order across layers), and a model of
// the panel's text: each character drawn sits
// on its line at its pixel column with its width in the station's font (a big glyph on its
// bottom line), and a character drawn over part of another replaces it, as on the panel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Forgets every call and blanks the panel: position column 0 of line 0, no contrast set
// (-1), no status flags shown (-1).
void display_fake_reset();

// Every call of the display's interface since the reset, in order, one text each: the
// name, then the arguments separated by blanks, and for the text calls the text itself
// (characters drawn by lcd_putc one after another are one call, so a printf's text is one;
// dog_row, a query, is not noted): "lcd_clear", "dog_set_position_line 32 1",
// "lcd_putc Sensor 1", "lcd_set_contrast 70", "ui_status_icons 3", "lcd_putc \n".
const std::vector<std::string>& display_fake_calls();

// Number of calls whose text is call, or begins with call and a blank.
int display_fake_count(const std::string& call);

// Everything drawn as normal text (by the text layer, the printf or dog_glyph) since the
// reset, in order, a line end as '\n'.
std::string display_fake_text();

// What line shows now: its characters from left to right (gaps are not shown).
std::string display_fake_line(uint8_t line);

// The characters that stand side by side from exactly column of line on; "" when no
// character starts there.
std::string display_fake_text_at(uint8_t line, uint8_t column);

// The contrast last accepted (by lcd_set_contrast or dog_contrast; 51 after lcd_init or
// dog_init), -1 when none.
int display_fake_contrast();

// The flags of the last ui_status_icons, -1 when it was not called.
int display_fake_status_flags();

// The driver's position as the fake keeps it.
uint8_t display_fake_column();
uint8_t display_fake_line_number();
