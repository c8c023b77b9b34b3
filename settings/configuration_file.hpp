// The configuration file: lines of key = value, one per setting, read into a StationConfig
// and written out from one.
//
// Two builds of this module exist. The daemon's (library persistence) reads and writes the
// "valve_type" key from the record and prints its messages on standard output. shuttle's
// (library configuration_file_shuttle) writes back the "valve_type" line of the file it
// read last, as it stood, and none when that file had none (shuttle's record cannot know
// the daemon's valve type); it prints its messages on standard error.
#pragma once

#include "settings/settings.hpp"

// Longest piece of a line the reader takes at once; a longer line is read in pieces of
// this many characters, each handled as a line of its own.
constexpr int CONFIG_FILE_LINE_PIECE = 255;

// Where config_file_split found the key and the value: pointers into the split line, or
// nullptr when the line has none.
struct ConfigFileLine {
  char* key;
  char* value;
};

// Reads the file at path over config: a key present in the file overwrites its field, an
// absent key leaves it. Returns 1 when the file was read to its end (config_changes is
// then 1); 0, with a message and config untouched, when it cannot be opened or read, or
// is not a regular file of at most 64 KiB ("Error reading <path>: not a regular file",
// "... larger than 65536 bytes"): a link to a device or a runaway file cannot hold the
// station up.
// shuttle's build also keeps the file's "valve_type" line for the next write.
int config_file_read(const char* path, StationConfig* config);

// Writes config as a whole new file at path: the lines go to a file beside it, which then
// replaces the old one, so a reader sees the old file or the new one, never a part.
// Returns 1 when the new file is in place; 0, with a message and the old file (if any)
// unchanged, when it cannot be written.
int config_file_write(const char* path, const StationConfig* config);

// Splits one line, changing it in place: trailing white space and the character that ends
// the key become NULs. The key is the first word; the value is what follows the first '='
// behind it, without the white space around it, and may hold blanks. A line without a key
// gives neither; one without '=' or with nothing behind it gives no value.
ConfigFileLine config_file_split(char* line);
