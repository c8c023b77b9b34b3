/*
 * Runs one table of codes and expected texts through both outlets of the lookup, the copy into a
 * caller's buffer and the print to the console, so both are held to the same wording.
 */
#include "sensing/errorcodes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/serial.hpp"
#include "support/microio.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

struct TextCase {
  ErrorCode code;
  const char* text;
};

// The four codes, a positive value read by its magnitude, and values past the table.
const TextCase kTextCases[] = {
    {ErrorCode::NoError, "No error"},         {ErrorCode::InvalidData, "Invalid data"},
    {ErrorCode::BadChecksum, "Bad checksum"}, {ErrorCode::Timeout, "Timeout"},
    {ErrorCode{2}, "Bad checksum"},           {ErrorCode{-4}, "Unknown error"},
    {ErrorCode{-128}, "Unknown error"},       {ErrorCode{127}, "Unknown error"},
};

TEST(ErrorCodeTest, TextByMagnitudeOfTheCode) {
  for (const TextCase& c : kTextCases) {
    char out[ERROR_CODE_TEXT_SIZE];
    // Filled with a non-zero byte so that a copy without its NUL shows: "No error" takes out[0] to
    // out[7], and the comparison below matches only if out[8] was set to 0.
    memset(out, 'x', sizeof out);
    const char* result = error_code_text(c.code, out);
    EXPECT_EQ(result, out) << static_cast<int>(c.code);
    EXPECT_STREQ(out, c.text) << static_cast<int>(c.code);
  }
}

TEST(ErrorCodeTest, PrintSendsTheTextUnchangedToTheConsole) {
  serial_fake_reset();
  console_bind(UART_RADIO, UART_RADIO);
  for (const TextCase& c : kTextCases) {
    // Emptied every round, since the comparison takes in everything sent and would otherwise see
    // "No errorInvalid data" at the second code.
    serial_fake_clear_sent(UART_RADIO);
    error_code_print(c.code);
    EXPECT_EQ(serial_fake_sent(UART_RADIO), std::string(c.text)) << static_cast<int>(c.code);
  }
  console_bind(0, 0);
}

}  // namespace
