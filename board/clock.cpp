// The tick clock. A 10 ms real-time interval timer raises SIGALRM; its handler counts 100
// ticks into one second. The handler is installed without automatic restart, so every
// blocking call that a tick catches returns early: the sleeps here resume, the serial
// wait simply returns and the wait for the next second loops.
#include "board/clock.hpp"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "board/serial.hpp"

// Ticks still missing to complete the current second; 100 at program start.
static volatile int32_t clock_ticks_left = CLOCK_TICKS_PER_SECOND;
// Seconds since clock_start; written only by the handler once the timer runs.
static volatile int32_t clock_seconds_counter = 0;

void clock_tick(int signal_number) {
  (void)signal_number;
  int32_t left = clock_ticks_left - 1;
  if (left > 0) {
    clock_ticks_left = left;
    return;
  }
  clock_ticks_left = CLOCK_TICKS_PER_SECOND;
  clock_seconds_counter = clock_seconds_counter + 1;
}

void clock_start() {
  struct sigaction action = {};
  action.sa_handler = clock_tick;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a tick interrupts blocking calls
  if (sigaction(SIGALRM, &action, nullptr) != 0) {
    perror("Setting signal action");
    exit(1);
  }
  struct itimerval timer = {};
  timer.it_value.tv_sec = 0;
  timer.it_value.tv_usec = CLOCK_TICK_MICROSECONDS;
  timer.it_interval.tv_sec = 0;
  timer.it_interval.tv_usec = CLOCK_TICK_MICROSECONDS;
  if (setitimer(ITIMER_REAL, &timer, nullptr) != 0) {
    perror("Setting interval timer");
    exit(1);
  }
  clock_seconds_counter = 0;
}

// The handler's update of the counter is never seen half done: the signal is held off
// while the counter is read.
int32_t clock_seconds() {
  sigset_t alarm_only;
  sigset_t previous;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm_only, &previous);
  int32_t seconds = clock_seconds_counter;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return seconds;
}

int32_t clock_now() {
  return static_cast<int32_t>(time(nullptr));
}

// Sleeps the whole request however often the tick interrupts it.
static void clock_sleep(struct timespec request) {
  struct timespec remaining;
  // A tick ends the sleep early about every 10 ms; each time the rest that the system
  // reports is slept again, so the whole time is always slept. The request is always
  // valid, so no other error can come back, and retrying it would not mend one.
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

void clock_wait_second() {
  int32_t start = clock_seconds();
  while (clock_seconds() == start) {
    if (serial_wait_input() > 0) {
      return;
    }
  }
}

void clock_set_time(const int32_t* seconds) {
  (void)seconds;
}
