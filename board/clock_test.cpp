#include "board/clock.hpp"

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>

#include "board/board_test_support.hpp"
#include "board/serial.hpp"

namespace {

// The times this thread has gone to sleep and been woken again so far.
long wakeups() {
  rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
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

// The first second completes one second after the start, not at the next second of some
// other clock; a start again counts from 0 again.
TEST_F(ClockTest, FirstSecondCompletesOneSecondAfterTheStart) {
  for (int run = 0; run < 2; run++) {
    clock_start();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(clock_seconds(), 0) << "run " << run;
    clock_wait_second();
    EXPECT_EQ(clock_seconds(), 1) << "run " << run;
    EXPECT_GE(milliseconds_since(start), 999) << "run " << run;
  }
}

TEST_F(ClockTest, MillisecondsUntilASecondCountDownToItAndStopAtZero) {
  clock_start();
  int32_t to_first = clock_milliseconds_until(1);
  EXPECT_GT(to_first, 0);
  EXPECT_LE(to_first, 1000);
  int32_t to_third = clock_milliseconds_until(3);
  EXPECT_GE(to_third - to_first, 1999) << "two more whole seconds";
  EXPECT_LE(to_third - to_first, 2001);
  EXPECT_EQ(clock_milliseconds_until(0), 0) << "reached at the start";
  EXPECT_EQ(clock_milliseconds_until(-5), 0);
  clock_wait_second();
  EXPECT_EQ(clock_milliseconds_until(1), 0) << "reached";
  EXPECT_GT(clock_milliseconds_until(2), 0);
}

TEST_F(ClockTest, DelaySleepsAtLeastTheRequestedTime) {
  clock_start();
  for (int tenths : {0, 5, 12}) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    clock_delay_tenths(tenths);
    EXPECT_GE(milliseconds_since(start), tenths * 100) << tenths << " tenths";
  }
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  clock_delay_milliseconds(30);
  EXPECT_GE(milliseconds_since(start), 30);
}

TEST_F(ClockTest, WaitEndsWhenTheSecondChanges) {
  clock_start();
  for (int i = 0; i < 2; i++) {
    int32_t before = clock_seconds();
    clock_wait_second();
    EXPECT_NE(clock_seconds(), before);
  }
}

// The station needs one pass a second: between two seconds the process sleeps, it is not
// woken in slices. (A wait in 20 ms slices wakes some 50 times here.)
TEST_F(ClockTest, WaitSleepsUntilTheNextSecondInOneGo) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  ASSERT_GE(open_peer(radio.slave), 0) << "a peer that is there and silent";
  clock_start();
  for (int i = 0; i < 2; i++) {
    long before = wakeups();
    clock_wait_second();
    EXPECT_LE(wakeups() - before, 3) << "second " << i;
  }
}

TEST_F(ClockTest, WaitEndsAtOnceForInputOnAnyReceiveEnabledChannel) {
  open_pseudo_terminal(UART_RADIO);
  Announcement sensors = open_pseudo_terminal(UART_SENSORS);
  int peer = open_peer(sensors.slave);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(peer_write(peer, "r"));
  ASSERT_TRUE(wait_queued(sensors.fd, 1));

  // The first second completes a whole second after the start: two waits that end before
  // it were ended by the pending byte (a wait that ignored it would end with the second).
  clock_start();
  clock_wait_second();
  clock_wait_second();
  EXPECT_EQ(clock_seconds(), 0) << "the waits ended for the input, not for a new second";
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

// A radio peer that has gone (its terminal hung up) is not looked at while the station
// sleeps towards its next second, but by the wait after it: a peer that comes back and
// types during the second is heard at the next one, and the byte is there for the main
// loop's read after the wait.
TEST_F(ClockTest, WaitAfterAPeerCameBackDuringTheSecondHasItsInput) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  int gone = open_peer(radio.slave);
  ASSERT_GE(gone, 0);
  close_peer(gone);
  clock_start();
  clock_wait_second();  // into a fresh second, with nearly all of it left
  std::atomic<int> back{-1};
  std::thread peer([&] {
    usleep(150000);
    int fd = open(radio.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && peer_write(fd, "k")) {
      back = fd;
    }
  });
  clock_wait_second();
  peer.join();
  ASSERT_GE(back.load(), 0);
  peers_.push_back(back.load());
  ASSERT_TRUE(wait_queued(radio.fd, 1));
  EXPECT_EQ(serial_wait_input(1000), 1) << "the next wait sees the peer's byte at once";
  EXPECT_EQ(serial_getc(UART_RADIO), 'k');
}

}  // namespace
