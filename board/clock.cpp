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

constexpr int64_t CLOCK_NANOSECONDS_PER_SECOND = 1000000000;
constexpr int64_t CLOCK_NANOSECONDS_PER_MILLISECOND = 1000000;
// Before clock_start the wait looks for input only; it sleeps in slices this long.
constexpr int CLOCK_UNSTARTED_WAIT_MILLISECONDS = 1000;

}  // namespace

// 1 once clock_start has run.
static int clock_started = 0;
// The monotonic clock's time at clock_start, in nanoseconds. (A machine up for less time
// than a test wants the station to have run makes it negative.)
static int64_t clock_start_nanoseconds = 0;

static int64_t clock_monotonic_nanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * CLOCK_NANOSECONDS_PER_SECOND + now.tv_nsec;
}

void clock_start() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
    perror("Reading the monotonic clock");
    exit(1);
  }
  clock_start_nanoseconds =
      static_cast<int64_t>(now.tv_sec) * CLOCK_NANOSECONDS_PER_SECOND + now.tv_nsec;
  clock_started = 1;
}

int32_t clock_seconds() {
  if (!clock_started) {
    return 0;
  }
  int64_t elapsed = clock_monotonic_nanoseconds() - clock_start_nanoseconds;
  return static_cast<int32_t>(elapsed / CLOCK_NANOSECONDS_PER_SECOND);
}

int32_t clock_milliseconds_until(int32_t second) {
  if (!clock_started) {
    return 0;
  }
  int64_t at =
      clock_start_nanoseconds + static_cast<int64_t>(second) * CLOCK_NANOSECONDS_PER_SECOND;
  int64_t left = at - clock_monotonic_nanoseconds();
  if (left <= 0) {
    return 0;
  }
  int64_t milliseconds =
      (left + CLOCK_NANOSECONDS_PER_MILLISECOND - 1) / CLOCK_NANOSECONDS_PER_MILLISECOND;
  return milliseconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(milliseconds);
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
