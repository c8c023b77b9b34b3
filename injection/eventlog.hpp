// The event log: the last 32 events in memory for the shell's log command, each also
// appended to the log file.
#pragma once

#include <cstdint>

constexpr int EVENTLOG_SIZE = 32;

struct EventRecord {
  int32_t time;         // calendar seconds when recorded
  const char* message;  // not copied: only texts that live for the whole run
  int32_t parameter;    // for sensor failures, the sensor number from 0
};

// Records an event at the calendar time (overwriting the oldest when 32 are held) and
// appends it to the log file. The message is kept by pointer, not copied.
void eventlog_add(const char* message, int parameter);

// Lists the events on the console, newest first, one line each: the time in the long form,
// a blank, the message, a blank and the parameter. An empty log prints
// "No hay eventos registrados".
void eventlog_list();

// Module state at its program-start values: the log empty. Start-up calls it first.
void eventlog_init();
