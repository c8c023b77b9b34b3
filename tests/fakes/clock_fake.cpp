// The functions of board/clock.hpp over ClockFake.
#include "tests/fakes/clock_fake.hpp"

#include "board/clock.hpp"
#include "tests/fakes/fake_journal.hpp"

ClockFake clock_fake;

void clock_fake_reset() {
  clock_fake = ClockFake{};
}

void clock_fake_set_seconds(int32_t seconds) {
  clock_fake.seconds = seconds;
}

void clock_fake_set_now(int32_t calendar_seconds) {
  clock_fake.now = calendar_seconds;
}

void clock_start() {
  clock_fake.starts++;
  fake_journal_note("clock_start");
}

int32_t clock_seconds() {
  // The value from before the step is returned: with seconds 10 and seconds_per_read 5, two reads
  // give 10 and 15.
  int32_t value = clock_fake.seconds;
  clock_fake.seconds += clock_fake.seconds_per_read;
  return value;
}

int32_t clock_milliseconds_until(int32_t second) {
  // Looks at the counter without stepping it: at 10, second 13 gives 3000, and 10 or earlier gives
  // 0.
  int32_t left = second - clock_fake.seconds;
  return left > 0 ? left * 1000 : 0;
}

int32_t clock_now() {
  return clock_fake.now;
}

void clock_delay_tenths(int tenths) {
  // Recorded only: a delay moves neither seconds nor now, unlike clock_wait_second, which advances
  // seconds.
  clock_fake.delays.push_back(tenths);
}

void clock_delay_milliseconds(int milliseconds) {
  clock_fake.millisecond_delays.push_back(milliseconds);
}

void clock_wait_second() {
  clock_fake.seconds += clock_fake.seconds_per_wait;
}

void clock_set_time(const int32_t* seconds) {
  clock_fake.set_times.push_back(*seconds);
}
