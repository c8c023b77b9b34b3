/*
 * Checks the event ring through the text that its listing prints, with fakes standing in for the
 * clock, the serial port and the log file. The fixture empties the fakes and the ring before a
 * test, then the test records events, moves the fake clock by hand and compares what the console
 * port sent. Short tests compare whole lines, while the parameterised ones compare the parameters
 * alone, which serve as serial numbers of the events.
 */
#include "injection/eventlog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "support/microio.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

// Texts that live for the whole run, as the log requires.
constexpr const char* kMessages[] = {
    "Error reading sensor",
    "Bad CRC from smart sensor",
    "Error parsing string from smart sensor",
};

class EventlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    clock_fake_reset();
    logfile_fake_reset();
    // The listing is read back from UART_RADIO, so the console has to print there.
    console_bind(UART_RADIO, UART_RADIO);
    // The ring is static and outlives a test object, so events of an earlier test would otherwise
    // be listed here.
    eventlog_init();
    clock_fake.now = 1425637426;  // Fri 6 March 2015, 10:23:46 UTC
  }
  void TearDown() override {
    eventlog_init();
  }

  // What the log command shows.
  std::string listing() {
    // Drops what was sent before, so that the result is this listing alone and two calls in a row
    // can be compared.
    serial_fake_clear_sent(UART_RADIO);
    eventlog_list();
    return serial_fake_sent(UART_RADIO);
  }

  // The parameters of the listed events, top to bottom.
  std::vector<int> listed_parameters() {
    // The messages contain blanks themselves, so the number is taken after the last blank of a
    // line: "... Error reading sensor 1" gives 1. Call this only with events in the log, because
    // std::stoi throws on the last word of the empty-log text.
    std::vector<int> parameters;
    std::string text = listing();
    size_t start = 0;
    size_t end;
    // The log prints "\n", and the console port receives it as "\r\n".
    while ((end = text.find("\r\n", start)) != std::string::npos) {
      std::string line = text.substr(start, end - start);
      parameters.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
      start = end + 2;
    }
    // Text without a line end would leave the loop unread, and the comparison of parameters alone
    // would not notice it.
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return parameters;
  }
};

TEST_F(EventlogTest, EmptyLogSaysSo) {
  EXPECT_EQ(listing(), "No hay eventos registrados\r\n");
  EXPECT_TRUE(logfile_fake_lines.empty());
}

TEST_F(EventlogTest, ListsNewestFirstEachWithItsOwnTime) {
  eventlog_add("Error reading sensor", 1);
  clock_fake.now += 1;
  eventlog_add("Bad CRC from smart sensor", 0);
  clock_fake.now += 59;
  eventlog_add("Error parsing string from smart sensor", -3);
  clock_fake.now += 3600;  // the listing shows when events happened, not when it is asked

  // From 10:23:46, one second more gives 10:23:47 and another 59 give 10:24:46.
  const std::string expected =
      "Vie 06 Mar 2015 10:24:46 Error parsing string from smart sensor -3\r\n"
      "Vie 06 Mar 2015 10:23:47 Bad CRC from smart sensor 0\r\n"
      "Vie 06 Mar 2015 10:23:46 Error reading sensor 1\r\n";
  EXPECT_EQ(listing(), expected);
  // Listing does not consume the log.
  EXPECT_EQ(listing(), expected);
}

TEST_F(EventlogTest, EveryEventIsAlsoHandedToTheLogFile) {
  eventlog_add("Error reading sensor", 1);
  clock_fake.now += 10;
  eventlog_add("Bad CRC from smart sensor", 2);
  // The file gets the events in the order of recording, the reverse of the listing.
  EXPECT_EQ(logfile_fake_lines,
            (std::vector<std::string>{"Error reading sensor 1", "Bad CRC from smart sensor 2"}));
}

TEST_F(EventlogTest, NullMessageIsKeptWithoutText) {
  eventlog_add(nullptr, 2);
  // The two blanks are the separators before and after the empty message.
  EXPECT_EQ(listing(), "Vie 06 Mar 2015 10:23:46  2\r\n");
}

// With n events added, the newest parameter is n - 1 and the oldest is n - 32, or 0 while n is at
// most 32: 40 events list 39 down to 8.
struct RingCase {
  const char* name;
  int added;   // events recorded, parameters 0, 1, 2, ...
  int newest;  // parameter listed first
  int oldest;  // parameter listed last
};

class EventlogRing : public EventlogTest, public testing::WithParamInterface<RingCase> {};

TEST_P(EventlogRing, KeepsTheLastThirtyTwoNewestFirst) {
  const RingCase& c = GetParam();
  for (int i = 0; i < c.added; i++) {
    eventlog_add(kMessages[i % 3], i);
  }
  std::vector<int> expected;
  for (int p = c.newest; p >= c.oldest; p--) {
    expected.push_back(p);
  }
  // Comparing whole vectors checks the number of lines too, so a 33rd line would fail as well as a
  // wrong order.
  EXPECT_EQ(listed_parameters(), expected);
}

// The last case records 65581 events, which leaves the next slot at 65581 % 32 = 13 and the count
// at 32. The case names become part of the test names, so they hold no blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Counts, EventlogRing,
                         testing::Values(RingCase{"One", 1, 0, 0}, RingCase{"ThirtyOne", 31, 30, 0},
                                         RingCase{"ExactlyFull", 32, 31, 0},
                                         // The 33rd event takes the slot of the first.
                                         RingCase{"ThirtyThirdOverwritesTheOldest", 33, 32, 1},
                                         // After 40 the oldest listed is the ninth recorded.
                                         RingCase{"Forty", 40, 39, 8},
                                         // More events than an unsigned 16-bit count can hold.
                                         RingCase{"PastSixteenBitCounts", 65536 + 45, 65536 + 44,
                                                  65536 + 13}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventlogTest, ResetEmptiesTheLog) {
  eventlog_add("Error reading sensor", 0);
  eventlog_init();
  EXPECT_EQ(listing(), "No hay eventos registrados\r\n");
  // One event after the reset must list alone; a count that had survived would bring old slots
  // back.
  eventlog_add("Bad CRC from smart sensor", 1);
  EXPECT_EQ(listed_parameters(), std::vector<int>{1});
}

}  // namespace
