// The oxygen-injection valves of sensors 0 and 1: files, "/tmp/valve0" and "/tmp/valve1",
// whose first byte is the drive level ('1' energises the valve, '0' releases it) for
// whatever drives the valve hardware. A normally open valve injects when released, a
// normally closed one when energised. Messages go to the process's standard streams.
#pragma once

#include <cstdint>

// valve_type's values, VALVE_TYPE_NORMALLY_OPEN and VALVE_TYPE_NORMALLY_CLOSED.
#include "settings/settings.hpp"

constexpr uint8_t VALVE_COUNT = 2;

// Opens a valve (injects): the level of the configured valve type. A number of 2 or more
// prints "Trying to access invalid valve" on standard error and touches nothing.
void valve_open(uint8_t valve);

// Closes a valve, then prints "Close valve <n>" on standard output, on every request (also
// when the valve was closed already or the write failed; not for an invalid number).
void valve_close(uint8_t valve);

// Writes '1' (level non-zero) or '0' as the first byte of an existing file: the file is
// neither created nor truncated, so a line feed behind the level stays. 0 on success; -1
// when it cannot be opened ("Error opening device <path>"), the write's result when it did
// not write one byte ("Error writing <level> to device <path>"), the close's when closing
// failed ("Error closing device <path>"); messages on standard error.
int valve_write(const char* path, int level);
