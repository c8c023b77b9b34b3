// The line shell on the radio channel: collects characters into lines, and runs the lines
// addressed to this station (or every line in standalone mode) from the command table.
#pragma once

#include "shell/command_table.hpp"

// Stores the table and the identifier text; the shell keeps the pointer, so a later change
// of the identifier changes the addressing at once.
void shell_init(const CommandEntry* table, const char* identifier);

// Feeds one received character. Returns 0.
int shell_input(char c);

// Module state at its program-start values, as before shell_init: no table, empty line,
// echo and standalone off. Start-up calls it first; shell_init then gives the table.
void shell_state_init();
