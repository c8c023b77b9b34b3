// The station's command vocabulary: the table that maps each command word of the line
// shell to its handler, the help text, and the framed reply that a concentrator checks.
#pragma once

#include <cstdint>

// A command handler gets the argument text (modifiable, inside the shell's line; null when
// the command word ended the line). Returns 0 when done, -1 for "%s: command not found\n",
// any other value for "Error with command\n".
using CommandHandler = int (*)(char* argument);

// What a command takes behind its word; the shell applies it before the handler runs.
enum class CommandArgument : uint8_t {
  Ignored,   // the handler gets null, whatever followed the word
  Optional,  // the argument, or null when the command word ended the line
  Required,  // a bare command word gets "Error with command" without the handler
};

struct CommandEntry {
  const char* name;  // the command word, lower case, no blanks
  CommandHandler handler;
  CommandArgument argument = CommandArgument::Optional;
  const char* help = nullptr;  // its line of the help text, line feed included; null for none
  uint8_t help_line = 0;       // the place of that line in the help text, from 1; 0 for none
};

// The commands in table order, the order the shell's "help" lists them in, then a row of
// two nulls that ends the table. The shell scans to that row; nothing else counts them.
extern const CommandEntry command_table[];

// Prints the help text of the table's rows, in the help text's own order (help_line), one
// line per call; ignores its argument; returns 0.
int ehelp(char* argument);

// Prints ":<station_id> <reply> <CRC-16 as four upper-case hex digits>\n" on the console.
void framed_reply(const char* reply);

// Capacity of each piece of a framed reply's text, as micro_sprintf formats it: a reply
// text is built from such pieces.
constexpr uint16_t FRAMED_REPLY_PIECE = 30;
