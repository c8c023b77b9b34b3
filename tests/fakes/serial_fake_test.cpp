// The fake stands in for the serial layer in other subsystems' tests; these cases pin the
// board behaviours those tests rely on.
#include "tests/fakes/serial_fake.hpp"

#include <gtest/gtest.h>

#include <string>

#include "board/serial.hpp"

namespace {

class SerialFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
  }
};

TEST_F(SerialFakeTest, RecordsSentBytesPerChannelAndRefusesWhileDisabled) {
  serial_putc(0, 'a');
  serial_putc(3, 'b');
  serial_tx_disable(3);
  EXPECT_EQ(serial_putc(3, 'c'), 'c');
  serial_tx_enable(3);
  serial_putc(3, 0xFF);
  EXPECT_EQ(serial_fake_sent(0), "a");
  EXPECT_EQ(serial_fake_sent(3), "b\xFF");
  EXPECT_EQ(serial_fake_refused(3), 1);
  EXPECT_EQ(serial_fake_refused(0), 0);
}

TEST_F(SerialFakeTest, GetcReturnsScriptedBytesInOrderThenMinusOne) {
  serial_fake_push_input(0, std::string("x\xFF", 2));
  serial_fake_push_input(0, "y");
  EXPECT_EQ(serial_getc(3), -1);
  EXPECT_EQ(serial_getc(0), 'x');
  EXPECT_EQ(serial_getc(0), 255);
  EXPECT_EQ(serial_getc(0), 'y');
  EXPECT_EQ(serial_getc(0), -1);
}

TEST_F(SerialFakeTest, DiscardRemovesAtMostEightyBytes) {
  serial_fake_push_input(0, std::string(100, 'z'));
  serial_discard_input(0);
  EXPECT_EQ(serial_fake_pending_input(0), 20u);
}

TEST_F(SerialFakeTest, ReceiveEnableFlushesWhatArrivedWhileDisabled) {
  serial_rx_disable(0);
  serial_fake_push_input(0, "stale");
  EXPECT_EQ(serial_fake_rx_enabled(0), 0);
  serial_rx_enable(0);
  EXPECT_EQ(serial_getc(0), -1);
}

TEST_F(SerialFakeTest, WaitSeesInputOnReceiveEnabledChannelsOnly) {
  EXPECT_EQ(serial_wait_input(), 0);
  serial_rx_disable(0);
  serial_fake_push_input(0, "b");
  EXPECT_EQ(serial_wait_input(), 0);
  serial_fake_push_input(3, "a");
  EXPECT_GT(serial_wait_input(), 0);
}

TEST_F(SerialFakeTest, OpenRecordsTheSpeedAndAllowsTraffic) {
  EXPECT_EQ(serial_fake_open_speed(3), -1);
  serial_tx_disable(3);
  serial_open(3, 13);
  EXPECT_EQ(serial_fake_open_speed(3), 13);
  EXPECT_EQ(serial_fake_tx_enabled(3), 1);
  EXPECT_EQ(serial_fake_rx_enabled(3), 1);
}

}  // namespace
