// One ordered record of the calls that the fakes of several layers take, so that a test of
// start-up or of the main loop can check the order of calls across layers.
#pragma once

#include <string>
#include <vector>

// Every event noted since the last reset, in order ("transceiver_on", "measure(1)", ...).
const std::vector<std::string>& fake_journal();

void fake_journal_note(const std::string& event);

// Forgets every event.
void fake_journal_reset();

// Number of events equal to event.
int fake_journal_count(const std::string& event);

// Position of the first event equal to event, or the journal's size when there is none.
size_t fake_journal_position(const std::string& event);
