// The fake stands in for the serial layer in other subsystems' tests. What it shares with
// the board is checked on both by the cases of serial_contract.hpp; these cases pin what the
// other tests read through the fake's own accessors.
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

TEST_F(SerialFakeTest, OpenRecordsTheSpeedAndAllowsTraffic) {
  EXPECT_EQ(serial_fake_open_speed(3), -1);
  serial_tx_disable(3);
  serial_open(3, 13);
  EXPECT_EQ(serial_fake_open_speed(3), 13);
  EXPECT_EQ(serial_fake_tx_enabled(3), 1);
  EXPECT_EQ(serial_fake_rx_enabled(3), 1);
}

}  // namespace
