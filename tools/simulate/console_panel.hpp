// The panel's block text (board-emu's panel.txt: a frame around 32 lines of 128 half-block
// characters, two pixel rows per character) fitted to the console's terminal. Narrower
// terminals get quadrant characters, two pixel columns and two pixel rows per character,
// so that the whole panel shows in 66 columns, pixel for pixel; narrower still, the console
// says how wide the terminal must be.
#pragma once

#include <string>

// The half-block text's width, and the quadrant text's, frames included.
constexpr int CONSOLE_PANEL_FULL_COLUMNS = 130;
constexpr int CONSOLE_PANEL_NARROW_COLUMNS = 66;

// panel_text as it is when columns is 0 (width not known) or holds it, else the quadrant
// form when columns holds that, else "" with the reason in *why.
std::string console_panel_fit(const std::string& panel_text, int columns, std::string* why);
