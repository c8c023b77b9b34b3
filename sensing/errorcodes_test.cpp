#include "sensing/errorcodes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/serial.hpp"
#include "support/microio.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

struct TextCase {
  int value;
  const char* text;
};

// The four codes, a positive value read by its magnitude, and values past the table.
const TextCase kTextCases[] = {
    {NoError, "No error"},   {InvalidData, "Invalid data"}, {BadChecksum, "Bad checksum"},
    {Timeout, "Timeout"},    {2, "Bad checksum"},           {-4, "Unknown error"},
    {-128, "Unknown error"}, {127, "Unknown error"},
};

TEST(ErrorCodeTest, TextByMagnitudeOfTheCode) {
  for (const TextCase& c : kTextCases) {
    char out[ERROR_CODE_TEXT_SIZE];
    memset(out, 'x', sizeof out);
    const char* result = error_code_text(static_cast<ErrorCode>(c.value), out);
    EXPECT_EQ(result, out) << c.value;
    EXPECT_STREQ(out, c.text) << c.value;
  }
}

TEST(ErrorCodeTest, PrintSendsTheTextUnchangedToTheConsole) {
  serial_fake_reset();
  console_bind(UART_RADIO, UART_RADIO);
  for (const TextCase& c : kTextCases) {
    serial_fake_clear_sent(UART_RADIO);
    error_code_print(static_cast<ErrorCode>(c.value));
    EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string(c.text)) << c.value;
  }
  console_bind(0, 0);
}

}  // namespace
