/*
 * Exercises console output down to the serial layer, where a fake records the bytes sent and
 * refused per channel. The first fixture covers the direct writers, the second micro_printf, which
 * formats into a buffer before sending. Both bind the console to UART_RADIO first, and tests
 * compare what arrived on that channel with what the call returned.
 */
#include "support/microio.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "board/serial.hpp"
#include "support/microprintf.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
  }
  // The binding lives in static variables that outlast a test, so it is put back to its start
  // values.
  void TearDown() override {
    console_bind(0, 0);
  }
};

TEST_F(ConsoleTest, SendsOnTheOutputChannelOnly) {
  console_bind(1, 2);
  console_putc('x');
  console_puts("yz");
  EXPECT_EQ(serial_fake_sent(2), "xyz");
  EXPECT_EQ(serial_fake_sent(1), "");
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "");
}

TEST_F(ConsoleTest, PutsLeavesLineFeedsBareAndNewlineSendsCarriageReturnFirst) {
  console_puts("a\nb");
  console_newline();
  EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string("a\nb\r\n"));
}

TEST_F(ConsoleTest, PutcSendsEveryByteValueUnchanged) {
  console_putc('\0');
  console_putc('\xFF');
  console_putc('\r');
  // The explicit length is needed because the text begins with a NUL, which would otherwise end it
  // at once.
  EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string("\0\xFF\r", 3));
}

TEST_F(ConsoleTest, PutsOfNullSendsNothing) {
  console_puts(nullptr);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "");
}

TEST_F(ConsoleTest, PutHex8SendsTwoUpperCaseDigitsHighNibbleFirst) {
  const struct {
    uint8_t value;
    const char* sent;
  } cases[] = {{0x00, "00"}, {0x0F, "0F"}, {0xA5, "A5"}, {0x2B, "2B"}, {0xFF, "FF"}};
  for (const auto& c : cases) {
    // Sent bytes accumulate in the fake, so each case starts from an empty record.
    serial_fake_clear_sent(UART_RADIO);
    console_put_hex8(c.value);
    EXPECT_EQ(serial_fake_sent(UART_RADIO), c.sent) << int{c.value};
  }
}

TEST_F(ConsoleTest, PutIntSendsDecimalAndReturnsItsLength) {
  const struct {
    int32_t value;
    const char* sent;
  } cases[] = {
      {0, "0"}, {-7, "-7"}, {1000, "1000"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& c : cases) {
    serial_fake_clear_sent(UART_RADIO);
    EXPECT_EQ(console_put_int(c.value), std::strlen(c.sent)) << c.sent;
    EXPECT_EQ(serial_fake_sent(UART_RADIO), c.sent);
  }
}

// 0x12345 keeps 0x2345, which is 9029. -32769 has the low bits 0x7FFF and so comes out as 32767.
TEST_F(ConsoleTest, PutInt16ReadsTheLowSixteenBitsAsSigned) {
  const struct {
    int32_t value;
    const char* sent;
  } cases[] = {{0x12345, "9029"}, {0xFFFF, "-1"}, {0x8000, "-32768"}, {0x7FFF, "32767"},
               {0x10000, "0"},    {-1, "-1"},     {-32769, "32767"},  {123, "123"}};
  for (const auto& c : cases) {
    serial_fake_clear_sent(UART_RADIO);
    console_put_int16(c.value);
    EXPECT_EQ(serial_fake_sent(UART_RADIO), c.sent) << c.value;
  }
}

TEST_F(ConsoleTest, DisabledOutputChannelLosesTheBytesAndPrintingCarriesOn) {
  serial_tx_disable(UART_RADIO);
  console_puts("lost");
  console_newline();
  EXPECT_EQ(console_put_int(-12), 3);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "");
  // The refused bytes are "lost", the carriage return and line feed, and "-12"; the length
  // returned above counts characters even when none gets out.
  EXPECT_EQ(serial_fake_refused(UART_RADIO), 4 + 2 + 3);

  serial_tx_enable(UART_RADIO);
  console_putc('k');
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "k");
}

class MicroPrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
  }
  void TearDown() override {
    console_bind(0, 0);
  }
};

// The result counts formatted characters, 3 here, while 4 bytes go out because the line feed is
// expanded during sending.
TEST_F(MicroPrintfTest, SendsLineFeedsAsCarriageReturnAndLineFeed) {
  EXPECT_EQ(micro_printf("a\nb"), 3);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "a\r\nb");
}

TEST_F(MicroPrintfTest, FormatsConversionsOntoTheConsole) {
  EXPECT_EQ(micro_printf("%s DOWN\n", "st01"), 10);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "st01 DOWN\r\n");
}

TEST_F(MicroPrintfTest, PrintsAtMostEightyCharacters) {
  const std::string hundred(100, 'x');
  EXPECT_EQ(micro_printf("%s", hundred.c_str()), MICRO_PRINTF_CAPACITY);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string(80, 'x'));
}

// The 79 letters and the line feed fill the 80-character buffer exactly. Expansion happens
// afterwards, so 81 bytes are sent although the result is 80.
TEST_F(MicroPrintfTest, CutsBeforeTranslatingSoALineFeedAtTheEndSendsTwoBytes) {
  const std::string line = std::string(79, 'y') + "\nzzz";
  EXPECT_EQ(micro_printf("%s", line.c_str()), 80);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string(79, 'y') + "\r\n");
}

// "%c" with 0 stores a NUL in the middle of the buffer. The formatted length still counts all 3
// characters, but the sending loop takes that NUL as the end.
TEST_F(MicroPrintfTest, StopsSendingAtANulCharacter) {
  EXPECT_EQ(micro_printf("a%cb", 0), 3);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "a");
}

TEST_F(MicroPrintfTest, DisabledConsoleLosesTheTextAndReturnsItsLength) {
  serial_tx_disable(UART_RADIO);
  EXPECT_EQ(micro_printf("ok\n"), 3);
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "");
  // Four bytes are refused for three characters, since the line feed becomes two before it reaches
  // the serial layer.
  EXPECT_EQ(serial_fake_refused(UART_RADIO), 4);
}

}  // namespace
