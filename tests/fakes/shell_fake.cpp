// The functions and the table of shell/multishell.hpp and shell/command_table.hpp over
// ShellFake. The table holds no command: only the row that ends it.
#include "tests/fakes/shell_fake.hpp"

#include "shell/multishell.hpp"
#include "tests/fakes/fake_journal.hpp"

ShellFake shell_fake;

const CommandEntry command_table[] = {{nullptr, nullptr}};

void shell_fake_reset() {
  shell_fake = ShellFake{};
}

void shell_init(const CommandEntry* table, const char* identifier) {
  fake_journal_note("shell_init");
  shell_fake.table = table;
  shell_fake.identifier = identifier;
}

int shell_input(char c) {
  shell_fake.received.push_back(c);
  return 0;
}

void shell_state_init() {
  fake_journal_note("shell_state_init");
  shell_fake.table = nullptr;
  shell_fake.identifier = nullptr;
}

int ehelp(char* argument) {
  (void)argument;
  fake_journal_note("ehelp");
  return 0;
}

void framed_reply(const char* reply) {
  shell_fake.framed += reply;
  shell_fake.framed += '\n';
}
