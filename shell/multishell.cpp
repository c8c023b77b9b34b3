// The line shell of the radio channel. Every station on the channel hears every line, so a
// line counts only when it starts with this station's identifier as a whole word, unless
// the shell is in standalone mode. The shell's own words come before the table, so no row
// can hide them.
#include "shell/multishell.hpp"

#include <cstring>

#include "support/microio.hpp"

namespace {

// A line keeps 39 characters; the 40th place is for the NUL.
constexpr int SHELL_LINE_MAX = 39;

constexpr char SHELL_BACKSPACE = 8;
constexpr char SHELL_ESCAPE = 27;

}  // namespace

// Set by shell_init; null means the shell is not initialised.
static const CommandEntry* shell_table = nullptr;
// The station identifier inside the settings record, read afresh for every line.
static const char* shell_identifier = nullptr;
// The line being typed, always NUL-terminated after shell_line_length characters.
static char shell_line[SHELL_LINE_MAX + 1];
static int shell_line_length = 0;
// Echo of typed characters and editing, for a person at a terminal.
static bool shell_echo = false;
// Standalone mode: lines carry no identifier.
static bool shell_alone = false;

void shell_init(const CommandEntry* table, const char* identifier) {
  shell_table = table;
  shell_identifier = identifier;
}

void shell_state_init() {
  shell_table = nullptr;
  shell_identifier = nullptr;
  shell_line_length = 0;
  shell_line[0] = '\0';
  shell_echo = false;
  shell_alone = false;
}

// The text behind the first blank of text and all blanks that follow it; null when text
// holds no blank.
static char* shell_after_first_word(char* text) {
  char* blank = strchr(text, ' ');
  if (blank == nullptr) {
    return nullptr;
  }
  while (*blank == ' ') {
    blank++;
  }
  return blank;
}

// The command text of the finished line: the whole line in standalone mode, else what
// follows the identifier's word. Sets *addressed to false for a line meant for another
// station; returns null when there is no command text.
static char* shell_command_text(bool* addressed) {
  *addressed = true;
  if (shell_alone) {
    return shell_line;
  }
  if (shell_identifier == nullptr) {
    *addressed = false;
    return nullptr;
  }
  size_t length = strlen(shell_identifier);
  if (strncmp(shell_line, shell_identifier, length) != 0) {
    *addressed = false;
    return nullptr;
  }
  if (shell_line[length] != ' ' && shell_line[length] != '\0') {
    *addressed = false;
    return nullptr;
  }
  return shell_after_first_word(shell_line);
}

// The shell's own words, which must be the whole command text. Returns 1 when the text was
// one of them.
static int shell_own_word(const char* command) {
  if (strcmp(command, "help") == 0) {
    micro_printf("echo <on|off>\nalone\nhelp\n");
    for (const CommandEntry* row = shell_table; row->name != nullptr; row++) {
      micro_printf("%s\n", row->name);
    }
    return 1;
  }
  if (strcmp(command, "alone") == 0) {
    shell_alone = !shell_alone;
    return 1;
  }
  if (strcmp(command, "echo on") == 0) {
    shell_echo = true;
    return 1;
  }
  if (strcmp(command, "echo off") == 0) {
    shell_echo = false;
    return 1;
  }
  return 0;
}

// The first row whose name is the first word of command; null when none is.
static const CommandEntry* shell_find(const char* command) {
  for (const CommandEntry* row = shell_table; row->name != nullptr; row++) {
    size_t length = strlen(row->name);
    if (strncmp(command, row->name, length) != 0) {
      continue;
    }
    if (command[length] == ' ' || command[length] == '\0') {
      return row;
    }
  }
  return nullptr;
}

// Runs the row's handler under the row's argument rule. A bare word of a command that
// needs an argument gets the same answer as a handler that refuses it.
static int shell_call(const CommandEntry& row, char* argument) {
  switch (row.argument) {
    case CommandArgument::Ignored:
      return row.handler(nullptr);
    case CommandArgument::Required:
      if (argument == nullptr) {
        return 1;
      }
      return row.handler(argument);
    case CommandArgument::Optional:
      break;
  }
  return row.handler(argument);
}

static void shell_run_line() {
  bool addressed = false;
  char* command = shell_command_text(&addressed);
  if (!addressed) {
    return;
  }
  if (command != nullptr && shell_own_word(command)) {
    return;
  }
  const CommandEntry* row = command != nullptr ? shell_find(command) : nullptr;
  if (row == nullptr) {
    micro_printf("%s: command not found\n", shell_line);
    return;
  }
  int result = shell_call(*row, shell_after_first_word(command));
  if (result == -1) {
    micro_printf("%s: command not found\n", shell_line);
    return;
  }
  if (result != 0) {
    micro_printf("Error with command\n");
  }
}

int shell_input(char c) {
  if (shell_table == nullptr) {
    micro_printf("Shell not initialized\n");
    return 0;
  }
  if (c == '\n' || c == '\r') {
    if (shell_echo) {
      micro_printf("%c", c);
    }
    shell_line[shell_line_length] = '\0';
    shell_run_line();
    shell_line_length = 0;
  } else if (c == SHELL_BACKSPACE) {
    // A backspace on an empty line has nothing to erase and is dropped; kept as a
    // character, it would make the next command unknown.
    if (shell_line_length > 0) {
      if (shell_echo) {
        micro_printf("\b \b");
      }
      shell_line_length--;
    }
  } else if (c == SHELL_ESCAPE) {
    if (shell_echo) {
      micro_printf("\r                     \r");
    }
    shell_line_length = 0;
  } else if (shell_line_length < SHELL_LINE_MAX) {
    if (shell_echo) {
      micro_printf("%c", c);
    }
    shell_line[shell_line_length++] = c;
  }
  shell_line[shell_line_length] = '\0';
  return 0;
}
