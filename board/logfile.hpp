// The station's log file: one line "%s: %s %i\n" per event (UTC long time form, message,
// value), appended and closed at once. A file that cannot be opened costs only that line.
#pragma once

void logfile_write(const char* message, int value);
