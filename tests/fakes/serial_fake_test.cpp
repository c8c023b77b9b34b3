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

// The answer comes only for a whole command, after its CR, and goes behind what is queued;
// a refused command is never heard.
TEST_F(SerialFakeTest, AnswersEachWholeCommandBehindTheQueuedInput) {
  std::string heard;
  serial_fake_answer_commands(0, [&heard](std::string_view command) {
    heard += std::string(command) + ";";
    return command == "oxy" ? std::string("OXY\r\n") : std::string();
  });
  serial_fake_push_input(0, "x");
  serial_putc(0, 0x1B);
  for (char c : std::string("oxy")) {
    serial_putc(0, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(serial_fake_pending_input(0), 1u) << "no answer before the CR";
  serial_putc(0, 0x0D);
  std::string input;
  for (int c = serial_getc(0); c >= 0; c = serial_getc(0)) {
    input += static_cast<char>(c);
  }
  EXPECT_EQ(input, "xOXY\r\n");

  serial_tx_disable(0);
  for (char c : std::string("\x1b"
                            "caloxy\r")) {
    serial_putc(0, static_cast<uint8_t>(c));
  }
  serial_tx_enable(0);
  for (char c : std::string("\x1b"
                            "savecalib\r")) {
    serial_putc(0, static_cast<uint8_t>(c));
  }
  EXPECT_EQ(heard, "oxy;savecalib;");
  EXPECT_EQ(serial_fake_pending_input(0), 0u);
}

}  // namespace
