/*
 * Keeps one list of event texts in the order of the calls, shared by all the fakes; tests count or
 * find events by exact text until a reset empties it.
 */
#include "tests/fakes/fake_journal.hpp"

#include <algorithm>

static std::vector<std::string> journal;

const std::vector<std::string>& fake_journal() {
  return journal;
}

void fake_journal_note(const std::string& event) {
  journal.push_back(event);
}

void fake_journal_reset() {
  journal.clear();
}

int fake_journal_count(const std::string& event) {
  return static_cast<int>(std::count(journal.begin(), journal.end(), event));
}

size_t fake_journal_position(const std::string& event) {
  return static_cast<size_t>(std::find(journal.begin(), journal.end(), event) - journal.begin());
}
