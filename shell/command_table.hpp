// The station's command vocabulary: the table that maps each command word of the line
// shell to its handler, the help text, and the framed reply that a concentrator checks.
#pragma once

// A command handler gets the argument text (modifiable, inside the shell's line; null when
// the command word ended the line). Returns 0 when done, -1 for "%s: command not found\n",
// any other value for "Error with command\n".
using CommandHandler = int (*)(char* argument);

struct CommandEntry {
  const char* name;  // the command word, lower case, no blanks
  CommandHandler handler;
};

constexpr int COMMAND_COUNT = 36;

// The 36 commands in table order, then a row of two nulls that ends the table.
extern const CommandEntry command_table[COMMAND_COUNT + 1];

// Prints the help text, 34 lines; ignores its argument; returns 0.
int ehelp(char* argument);

// Prints ":<station_id> <reply> <CRC-16 as four upper-case hex digits>\n" on the console.
void framed_reply(const char* reply);
