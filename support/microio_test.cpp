#include "support/microio.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "board/serial.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
  }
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
  EXPECT_EQ(serial_fake_refused(UART_RADIO), 4 + 2 + 3);

  serial_tx_enable(UART_RADIO);
  console_putc('k');
  EXPECT_EQ(serial_fake_sent(UART_RADIO), "k");
}

TEST(IntToString, WritesDecimalTextWithNulAndReturnsLength) {
  const struct {
    int32_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {9, "9"},
               {10, "10"},
               {-1, "-1"},
               {-10, "-10"},
               {123456789, "123456789"},
               {INT32_MAX, "2147483647"},
               {INT32_MIN, "-2147483648"},
               {INT32_MIN + 1, "-2147483647"}};
  for (const auto& c : cases) {
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(int_to_string(c.value, out), std::strlen(c.text)) << c.text;
    EXPECT_STREQ(out, c.text);
    // Nothing behind the NUL is touched: the longest text fits 12 bytes.
    EXPECT_EQ(out[12], '#');
  }
}

TEST(IntToString, NullOutputWritesNothing) {
  EXPECT_EQ(int_to_string(42, nullptr), 0);
}

}  // namespace
