#include "board/clock.hpp"

#include <signal.h>
#include <time.h>

#include <string>

#include "board/board_test_support.hpp"
#include "board/serial.hpp"

namespace {

// Holds the tick signal off for a scope: the seconds counter cannot move meanwhile.
class TickHeldOff {
 public:
  TickHeldOff() {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm_only, &previous_);
  }
  ~TickHeldOff() {
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
};

bool blocked(int signal_number) {
  sigset_t current;
  sigprocmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signal_number) == 1;
}

using ClockTest = SerialPeerTest;

TEST_F(ClockTest, CountsWholeSecondsFromZeroOneAtATime) {
  clock_start();
  EXPECT_EQ(clock_seconds(), 0);

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int32_t seen = 0;
  while (seen < 2 && milliseconds_since(start) < 10000) {
    clock_wait_second();
    int32_t now = clock_seconds();
    EXPECT_TRUE(now == seen || now == seen + 1) << seen << " then " << now;
    seen = now;
  }
  EXPECT_EQ(seen, 2);
  EXPECT_GE(milliseconds_since(start), 1000) << "two seconds take more than one";
}

TEST_F(ClockTest, ReadingTheCounterLeavesTheSignalMaskAsItWas) {
  clock_start();
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, nullptr);
  clock_seconds();
  EXPECT_TRUE(blocked(SIGUSR1));
  EXPECT_FALSE(blocked(SIGALRM)) << "the tick would stop";
  sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
}

// 10100 ticks are 101 seconds at 100 ticks a second, but 100 at 101: whatever tick of its
// second the handler was at, a miscount shows.
TEST_F(ClockTest, HundredTicksMakeOneSecond) {
  clock_start();
  TickHeldOff held;
  int32_t before = clock_seconds();
  for (int i = 0; i < 10100; i++) {
    clock_tick(SIGALRM);
  }
  EXPECT_EQ(clock_seconds() - before, 101);
}

TEST_F(ClockTest, DelaySleepsAtLeastTheRequestedTimeThroughTheTicks) {
  clock_start();
  for (int tenths : {0, 5, 12}) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    clock_delay_tenths(tenths);
    EXPECT_GE(milliseconds_since(start), tenths * 100) << tenths << " tenths";
  }
}

TEST_F(ClockTest, WaitEndsWhenTheSecondChanges) {
  clock_start();
  for (int i = 0; i < 2; i++) {
    int32_t before = clock_seconds();
    clock_wait_second();
    EXPECT_NE(clock_seconds(), before);
  }
}

TEST_F(ClockTest, WaitEndsAtOnceForInputOnAnyReceiveEnabledChannel) {
  open_pseudo_terminal(UART_RADIO);
  Announcement sensors = open_pseudo_terminal(UART_SENSORS);
  int peer = open_peer(sensors.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "r"));
  ASSERT_TRUE(wait_queued(sensors.fd, 1));

  // With the tick held off the second cannot change: only the pending byte ends the wait
  // (a wait that ignored it would not return, and the test runner's time-out would tell).
  TickHeldOff held;
  clock_wait_second();
  clock_wait_second();
  EXPECT_EQ(serial_getc(UART_SENSORS), 'r') << "the wait leaves the input to the caller";
}

TEST_F(ClockTest, WaitIgnoresInputOnReceiveDisabledChannels) {
  clock_start();
  Announcement sensors = open_pseudo_terminal(UART_SENSORS);
  int peer = open_peer(sensors.slave);
  ASSERT_GE(peer, 0);
  serial_rx_disable(UART_SENSORS);
  ASSERT_TRUE(peer_write(peer, "r"));
  ASSERT_TRUE(wait_queued(sensors.fd, 1));

  int32_t before = clock_seconds();
  clock_wait_second();
  EXPECT_NE(clock_seconds(), before);
}

}  // namespace
