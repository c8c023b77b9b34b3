// What the two builds of the configuration file differ in, given by the variant module
// linked with configuration_file.cpp: configuration_keys_daemon.cpp (library persistence)
// or configuration_keys_shuttle.cpp (library configuration_file_shuttle). Not for use
// outside the settings folder.
#pragma once

#include <cstdio>

// 1 when the "valve_type" line is passed through: read into the record as usual, but
// written back as the line the last file read held, byte for byte, and not at all when
// that file had none. A program that does not run the valves (shuttle) then neither drops
// a valve type the file gave nor invents one. 0 when it is written from the record.
int config_variant_passes_valve_type();

// The stream that takes this program's messages of the configuration file.
FILE* config_variant_message_stream();
