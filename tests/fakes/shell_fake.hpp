// Fake of the line shell and its command table (shell/multishell.hpp,
// shell/command_table.hpp) for the core's tests: records what the shell is given.
#pragma once

#include <string>

#include "shell/command_table.hpp"

struct ShellFake {
  const CommandEntry* table = nullptr;  // as shell_init got them
  const char* identifier = nullptr;
  std::string received;  // every byte shell_input got, in order
  std::string framed;    // framed_reply texts, each followed by a line feed
};

extern ShellFake shell_fake;

// Back to the values above.
void shell_fake_reset();
