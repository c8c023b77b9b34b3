// The functions and variables of board/transceiver.hpp and board/sleep_modes.hpp.
#include "tests/fakes/transceiver_fake.hpp"

#include "board/sleep_modes.hpp"
#include "board/transceiver.hpp"
#include "tests/fakes/fake_journal.hpp"

// Calls to the switches and hooks leave only a journal note and never touch these two variables,
// so a request stays set until other code or the reset clears it.
bool transceiver_off_request = false;
uint16_t awake_time = 0;

// Leaves the journal's notes in place.
void transceiver_fake_reset() {
  transceiver_off_request = false;
  awake_time = 0;
}

void transceiver_on() {
  fake_journal_note("transceiver_on");
}

void transceiver_off() {
  fake_journal_note("transceiver_off");
}

void sleep_hook_busy() {
  fake_journal_note("sleep_hook_busy");
}

void sleep_hook_idle() {
  fake_journal_note("sleep_hook_idle");
}
