#include "tests/fakes/clock_fake.hpp"

#include "board/clock.hpp"

namespace {

int32_t fake_seconds = 0;
int32_t fake_now = 0;
int fake_slept_tenths = 0;

}  // namespace

void clock_fake_reset() {
  fake_seconds = 0;
  fake_now = 0;
  fake_slept_tenths = 0;
}

void clock_fake_set_seconds(int32_t seconds) {
  fake_seconds = seconds;
}

void clock_fake_set_now(int32_t calendar_seconds) {
  fake_now = calendar_seconds;
}

int clock_fake_slept_tenths() {
  return fake_slept_tenths;
}

void clock_start() {}

void clock_tick(int signal_number) {
  (void)signal_number;
}

int32_t clock_seconds() {
  return fake_seconds;
}

int32_t clock_now() {
  return fake_now;
}

// The sleep passes at once and is only added up.
void clock_delay_tenths(int tenths) {
  if (tenths > 0) {
    fake_slept_tenths += tenths;
  }
}

// The next second has begun as soon as it is waited for.
void clock_wait_second() {
  fake_seconds++;
}

void clock_set_time(const int32_t* seconds) {
  (void)seconds;
}
