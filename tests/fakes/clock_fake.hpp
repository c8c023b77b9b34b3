// Fake of the clock (board/clock.hpp) for unit tests: the seconds counter and the
// calendar clock are what the test sets, waits and sleeps return at once and are recorded.
#pragma once

#include <cstdint>
#include <vector>

struct ClockFake {
  int32_t seconds = 0;                  // what clock_seconds returns
  int32_t seconds_per_read = 0;         // added to seconds after each clock_seconds, so that a
                                        // silence time-out runs out without waiting
  int32_t seconds_per_wait = 1;         // added to seconds by each clock_wait_second
  int32_t now = 0;                      // what clock_now returns
  int starts = 0;                       // clock_start calls
  std::vector<int> delays;              // tenths of every clock_delay_tenths, in order
  std::vector<int> millisecond_delays;  // every clock_delay_milliseconds, in order
  std::vector<int32_t> set_times;       // every clock_set_time value, in order
};

extern ClockFake clock_fake;

// Back to the values above.
void clock_fake_reset();

// What clock_seconds and clock_now return from now on.
void clock_fake_set_seconds(int32_t seconds);
void clock_fake_set_now(int32_t calendar_seconds);
