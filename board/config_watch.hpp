// The board's configuration file, "/etc/marlune.cfg": loaded into the station's settings
// record, and watched for changes through its modification time.
#pragma once

// Reads the configuration file into station_config.
void config_load();

// 1 when the configuration file's modification time differs from the last check's (the
// first successful check after start-up always does), else 0.
int config_changed();

// Resets config_changed's memory of the file, for tests.
void config_watch_reset();
