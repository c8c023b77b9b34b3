// Fake of the board's watch on its configuration file (settings/config_watch.hpp) for unit
// tests: the test says what the next check reports and what the file holds. Every call
// goes to the fake journal.
#pragma once

#include <functional>

struct ConfigWatchFake {
  // config_changed answers changed once, then 0.
  int changed = 0;
  // config_load runs file over the settings (when set) and counts the read as a good one.
  std::function<void()> file;
};

extern ConfigWatchFake config_watch_fake;

// Back to the values above.
void config_watch_fake_reset();
