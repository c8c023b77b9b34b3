// The board's configuration file, "/etc/marlune.cfg": loaded into the station's settings
// record, and watched for changes through its modification time.
#pragma once

// Reads the configuration file into station_config.
void config_load();

// 1 when the configuration file's modification time differs from the last check's (the
// first successful check after start-up always does), else 0.
int config_changed();

// Module state at its program-start value: no modification time seen, so the next
// config_changed reports a change. Start-up calls it first; no I/O.
void config_watch_init();
