// The tick clock: a 10 ms interval timer whose signal counts seconds since start-up,
// the calendar clock, short sleeps, and the main loop's wait for the next second.
#pragma once

#include <cstdint>

constexpr int CLOCK_TICK_MICROSECONDS = 10000;
constexpr int CLOCK_TICKS_PER_SECOND = 100;

// Installs the tick handler and starts the 10 ms timer; the seconds counter starts at 0.
// Ends the process with status 1 when either fails.
void clock_start();

// The timer signal's handler: counts ticks into seconds. Nothing else calls it.
void clock_tick(int signal_number);

// Seconds since clock_start, read with the timer signal blocked.
int32_t clock_seconds();

// Calendar seconds since 1970 (UTC), from the operating system on every call.
int32_t clock_now();

// Sleeps tenths / 10 seconds, resuming after every interruption by the tick.
void clock_delay_tenths(int tenths);

// Sleeps milliseconds, resuming after every interruption by the tick.
void clock_delay_milliseconds(int milliseconds);

// Returns when the seconds counter has moved on, or earlier when a receive-enabled
// serial channel has input pending (which the caller must then read).
void clock_wait_second();

// Hook for setting the calendar clock; does nothing on this board.
void clock_set_time(const int32_t* seconds);
