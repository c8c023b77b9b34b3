// The station's clock: whole seconds since start-up counted from the monotonic clock, the
// calendar clock, short sleeps, and the main loop's wait for the next second or for input.
#pragma once

#include <cstdint>

// Takes the monotonic clock's time as the start: the seconds counter is 0 from now on and
// its first second is complete one second later. Ends the process with status 1 when the
// monotonic clock cannot be read ("Reading the monotonic clock" with the system's error).
void clock_start();

// Whole seconds since clock_start; 0 before it. Never falls behind the monotonic clock,
// however long the process was kept from running.
int32_t clock_seconds();

// Milliseconds until clock_seconds() reaches second, rounded up; 0 when it already has,
// and 0 before clock_start (the counter does not move then).
int32_t clock_milliseconds_until(int32_t second);

// Calendar seconds since 1970 (UTC), from the operating system on every call.
int32_t clock_now();

// Sleeps tenths / 10 seconds, the whole time even when a signal cuts a sleep short.
void clock_delay_tenths(int tenths);

// Sleeps milliseconds, the whole time even when a signal cuts a sleep short.
void clock_delay_milliseconds(int milliseconds);

// Returns when clock_seconds() has moved on from its value at entry, or earlier, at once,
// when a receive-enabled serial channel has input pending (which the caller must then
// read). The process sleeps in between: one wakeup for the new second and one per input,
// also while a channel's far side has hung up (it is looked at again once a second, when
// the next wait begins). Before clock_start it waits for input only.
void clock_wait_second();

// Hook for setting the calendar clock; does nothing on this board.
void clock_set_time(const int32_t* seconds);
