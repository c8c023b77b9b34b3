// Scripted fake of the tick clock (board/clock.hpp) for unit tests: the seconds since
// start-up and the calendar time are what the test sets, and nothing waits or sleeps. It
// defines every function of that header, so no timer is installed.
#pragma once

#include <cstdint>

// Seconds since start and calendar time back to 0; no sleep requested.
void clock_fake_reset();

// What clock_seconds and clock_now return from now on.
void clock_fake_set_seconds(int32_t seconds);
void clock_fake_set_now(int32_t calendar_seconds);

// The tenths of a second that clock_delay_tenths was asked to sleep, added up.
int clock_fake_slept_tenths();
