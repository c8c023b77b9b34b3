// Driver of the front panel: a DOG-series graphic LCD of 64 pixel rows with a UC1701-family
// controller, on the GPIO bus of display/lcdio.hpp. Write-only.
//
// The screen is 8 pages of 8 pixel rows (page 0 at the top) by 128 columns; a column byte
// of a page has the top row in bit 0. The driver keeps its own copy of the controller's
// column address (advanced by one per data byte it sends) and of the page last selected.
#pragma once

#include <cstdint>

constexpr uint8_t DOG_COLUMNS = 128;
constexpr uint8_t DOG_PAGES = 8;

// Bus start-up, a second reset pulse, the controller's initialisation (contrast 51), then
// dog_clear.
void dog_init();

// Blanks all 8 pages of 128 columns and positions at column 0 of page 0.
void dog_clear();

// Selects page row / 8 and the column (three command bytes) and records both.
void dog_set_position(uint8_t column, uint8_t row);

// dog_set_position at pixel row line * 8: the line is the page.
void dog_set_position_line(uint8_t column, uint8_t line);

// Draws code's glyph and its blank spacing column at the current position, in one
// transfer. Codes 213 to 255, which the font does not have, draw the blank.
void dog_glyph(uint8_t code);

// Draws a double (size 2) or quadruple (size 4) height glyph whose bottom piece lies on the
// current page, the pieces above it on the pages above, one data byte per transfer; then
// positions one blank column to its right on the same page. Other sizes draw nothing.
// Pieces that would lie above page 0 are not drawn. A '-' is a bar across the middle of the
// big digits; a character without a big glyph is drawn as its normal glyph on the page.
void dog_big_glyph(uint8_t code, uint8_t size);

// Sends one display-data byte in a transfer of its own; the column moves on by one.
void dog_data(uint8_t byte);

// Sends blank columns from the current column up to column 127 in one transfer (an empty
// transfer when the column is already 128 or beyond).
void dog_clear_to_end_of_line();

// Sets the electronic volume (the contrast). Returns 0, or -1 without sending anything
// when value is 64 or more.
int dog_contrast(uint8_t value);

// Pixel row of the current page: page * 8, as an 8-bit value.
uint8_t dog_row();

// Sends the controller's reset command: its registers, the volume among them, go back to
// their defaults; the display memory stays.
void dog_soft_reset();
