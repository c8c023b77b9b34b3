// The station's clock. The seconds counter is the monotonic clock's time since clock_start
// in whole seconds: nothing ticks, so the process sleeps between the main loop's passes
// until the next second begins or input arrives, instead of being woken by a periodic
// signal. The counter cannot fall behind real time (a signal counter did under load, when
// the system merged expirations), and setting the calendar clock does not move it.
#include "board/clock.hpp"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/serial.hpp"

namespace {

constexpr int32_t CLOCK_NANOSECONDS_PER_MILLISECOND = 1000000;
constexpr int32_t CLOCK_MILLISECONDS_PER_SECOND = 1000;
// Before clock_start the wait looks for input only; it sleeps in slices this long.
constexpr int CLOCK_UNSTARTED_WAIT_MILLISECONDS = 1000;

}  // namespace

// 1 once clock_start has run.
static int clock_started = 0;
// The monotonic clock's time at clock_start: its second and the nanoseconds into it. Kept
// in two 32-bit parts, so that the board's 32-bit processor does no 64-bit division. (A
// machine up for less time than a test wants the station to have run makes the second
// negative.)
static int32_t clock_start_second = 0;
static int32_t clock_start_nanosecond = 0;

void clock_start() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    perror("Reading the monotonic clock");
    exit(1);
  }
  clock_start_second = static_cast<int32_t>(now.tv_sec);
  clock_start_nanosecond = static_cast<int32_t>(now.tv_nsec);
  clock_started = 1;
}

int32_t clock_seconds() {
  if (!clock_started) {
    return 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int32_t seconds = static_cast<int32_t>(now.tv_sec) - clock_start_second;
  if (static_cast<int32_t>(now.tv_nsec) < clock_start_nanosecond) {
    seconds--;  // the current second since the start is not complete yet
  }
  return seconds;
}

int32_t clock_milliseconds_until(int32_t second) {
  if (!clock_started) {
    return 0;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The moment is clock_start_second + second, clock_start_nanosecond into that second.
  int32_t whole = clock_start_second + second - static_cast<int32_t>(now.tv_sec);
  int32_t part = clock_start_nanosecond - static_cast<int32_t>(now.tv_nsec);
  if (whole > INT32_MAX / CLOCK_MILLISECONDS_PER_SECOND - 1) {
    return INT32_MAX;
  }
  if (whole < -1) {
    return 0;
  }
  // Rounded up: a part above 0 counts as a whole millisecond; division towards zero
  // already rounds a negative part up.
  int32_t part_milliseconds =
      part > 0 ? (part + CLOCK_NANOSECONDS_PER_MILLISECOND - 1) / CLOCK_NANOSECONDS_PER_MILLISECOND
               : part / CLOCK_NANOSECONDS_PER_MILLISECOND;
  int32_t left = whole * CLOCK_MILLISECONDS_PER_SECOND + part_milliseconds;
  return left > 0 ? left : 0;
}

int32_t clock_now() {
  return static_cast<int32_t>(time(nullptr));
}

// Sleeps the whole request: a signal that ends a sleep early (a handler the platform or a
// debugger installs) has the rest that the system reports slept again. The request is
// always valid, so no other error can come back, and retrying it would not mend one.
static void clock_sleep(struct timespec request) {
  struct timespec remaining;
  while (nanosleep(&request, &remaining) != 0) {
    if (errno != EINTR) {
      return;
    }
    request = remaining;
  }
}

void clock_delay_tenths(int tenths) {
  if (tenths <= 0) {
    return;
  }
  struct timespec request;
  request.tv_sec = tenths / 10;
  request.tv_nsec = static_cast<long>(tenths % 10) * 100000000L;
  clock_sleep(request);
}

void clock_delay_milliseconds(int milliseconds) {
  if (milliseconds <= 0) {
    return;
  }
  struct timespec request;
  request.tv_sec = milliseconds / 1000;
  request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  clock_sleep(request);
}

// The wait for input ends at the next second's start, rounded up to the millisecond, so
// it returns within a millisecond after the second has begun; the loop around it covers a
// wait that the serial layer ends early without input.
void clock_wait_second() {
  const int32_t start = clock_seconds();
  for (;;) {
    int milliseconds = CLOCK_UNSTARTED_WAIT_MILLISECONDS;
    if (clock_started) {
      if (clock_seconds() != start) {
        return;
      }
      milliseconds = clock_milliseconds_until(start + 1);
    }
    if (serial_wait_input(milliseconds) > 0) {
      return;
    }
  }
}

void clock_set_time(const int32_t* seconds) {
  (void)seconds;
}
