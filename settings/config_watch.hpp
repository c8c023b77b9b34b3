// The board's configuration file, "/etc/marlune.cfg": loaded into the station's settings
// record, and watched for changes.
#pragma once

// Reads the configuration file into station_config.
void config_load();

// 1 when the configuration file is another file (device, inode), or has another size or
// modification time (to the nanosecond), than at the last successful check, else 0. The
// first successful check after start-up always reports a change; a file that cannot be
// examined counts as unchanged and is reported on standard error.
int config_changed();

// Module state at its program-start value: no modification time seen, so the next
// config_changed reports a change. Start-up calls it first; no I/O.
void config_watch_init();
