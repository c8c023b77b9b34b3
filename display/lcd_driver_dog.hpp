// Driver of the front panel: a DOG-series graphic LCD of 64 pixel rows with a UC1701-family
// controller, on the GPIO bus of display/lcdio.hpp. Write-only.
//
// The screen is 8 pages of 8 pixel rows (page 0 at the top) by 128 columns; a column byte
// of a page has the top row in bit 0. The driver keeps its own copy of the column address
// (advanced by one per data byte drawn) and of the page last selected, and a copy of the
// display memory of those 8 pages by 128 columns: a byte that the controller already holds
// is not sent again, and a drawing operation sends only the columns that change, with the
// positioning they need, before it returns. What lies outside the copy (columns 128 and
// beyond, pages 8 and beyond, and whatever a column counter that ran off the right edge
// brings) is sent every time.
#pragma once

#include <cstdint>

constexpr uint8_t DOG_COLUMNS = 128;
constexpr uint8_t DOG_PAGES = 8;

// The driver's state at its program-start values: position 0 of page 0, the controller's
// memory and address not known (so everything drawn is sent until dog_clear). No I/O.
void dog_state_init();

// Bus start-up, a second reset pulse, the controller's initialisation (contrast 51), then
// dog_clear.
void dog_init();

// Blanks all 8 pages of 128 columns and positions at column 0 of page 0, sending every byte
// whatever the copy says; the copy is blank and held by the controller afterwards.
void dog_clear();

// Selects page row / 8 and the column and records both. The three positioning commands go
// out with the next byte that must be sent, and only when the controller's address is not
// already there.
void dog_set_position(uint8_t column, uint8_t row);

// dog_set_position at pixel row line * 8: the line is the page.
void dog_set_position_line(uint8_t column, uint8_t line);

// Draws code's glyph and its blank spacing column at the current position: the columns that
// differ from what the controller holds, in one transfer per run. Codes 213 to 255, which
// the font does not have, draw the blank.
void dog_glyph(uint8_t code);

// Draws a double (size 2) or quadruple (size 4) height glyph whose bottom piece lies on the
// current page, the pieces above it on the pages above, each byte sent in a transfer of its
// own; then positions one blank column to its right on the same page. Other sizes draw
// nothing.
// Pieces that would lie above page 0 are not drawn. A '-' is a bar across the middle of the
// big digits; a character without a big glyph is drawn as its normal glyph on the page.
void dog_big_glyph(uint8_t code, uint8_t size);

// Draws one display-data byte, in a transfer of its own when it is sent; the column moves
// on by one.
void dog_data(uint8_t byte);

// Draws blank columns from the current column up to column 127 (nothing when the column is
// already 128 or beyond).
void dog_clear_to_end_of_line();

// Sets the electronic volume (the contrast). Returns 0, or -1 without sending anything
// when value is 64 or more.
int dog_contrast(uint8_t value);

// Pixel row of the current page: page * 8, as an 8-bit value.
uint8_t dog_row();

// Sends the controller's reset command: its registers, the volume among them, go back to
// their defaults; the display memory stays, and so the copy stays good. The controller's
// address is taken as unknown afterwards, so the next byte sent is positioned.
void dog_soft_reset();

// Repairs a panel that lost or garbled its memory (a brown-out, a loose cable): call it on
// every pass with the seconds since start. In every new slot of 20 seconds it sends one page
// of the copy whole, lines 0 and 7 once a minute each and the middle lines 1 to 6 in turn,
// one a minute: every line is whole again within six minutes, lines 0 and 7 within one.
// Nothing before the first dog_clear.
void dog_refresh(int32_t seconds);
