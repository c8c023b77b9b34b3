// The functions of settings/config_watch.hpp over ConfigWatchFake.
#include "tests/fakes/config_watch_fake.hpp"

#include "settings/config_watch.hpp"
#include "settings/settings.hpp"
#include "tests/fakes/fake_journal.hpp"

ConfigWatchFake config_watch_fake;

void config_watch_fake_reset() {
  config_watch_fake = ConfigWatchFake{};
}

void config_load() {
  fake_journal_note("config_load");
  if (config_watch_fake.file) {
    config_watch_fake.file();
    station_config.config_changes = 1;
  }
}

int config_changed() {
  fake_journal_note("config_changed");
  int result = config_watch_fake.changed;
  config_watch_fake.changed = 0;
  return result;
}

// Start-up's module init: noted only; what the test set for the next check stays.
void config_watch_init() {
  fake_journal_note("config_watch_init");
}
