#include "injection/eventlog.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "board/clock.hpp"
#include "board/serial.hpp"
#include "support/microio.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"

// The calendar clock as the test sets it: this test links its own clock_now in place of
// the tick clock's.
static int32_t fake_now = 1425637426;  // Fri 6 March 2015, 10:23:46 UTC

int32_t clock_now() {
  return fake_now;
}

namespace {

constexpr const char kLogFile[] = "var/log/marlune.log";

// Texts that live for the whole run, as the log requires.
constexpr const char* kMessages[] = {
    "Error reading sensor",
    "Bad CRC from smart sensor",
    "Error parsing string from smart sensor",
};

class EventlogTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
    eventlog_reset();
    fake_now = 1425637426;
  }
  void TearDown() override {
    eventlog_reset();
    BoardRootFixture::TearDown();
  }

  // What the log command shows.
  std::string listing() {
    serial_fake_clear_sent(UART_RADIO);
    eventlog_list();
    return serial_fake_sent(UART_RADIO);
  }

  // The parameters of the listed events, top to bottom.
  std::vector<int> listed_parameters() {
    std::vector<int> parameters;
    std::string text = listing();
    size_t start = 0;
    size_t end;
    while ((end = text.find("\r\n", start)) != std::string::npos) {
      std::string line = text.substr(start, end - start);
      parameters.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
      start = end + 2;
    }
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return parameters;
  }
};

TEST_F(EventlogTest, EmptyLogSaysSo) {
  EXPECT_EQ(listing(), "No hay eventos registrados\r\n");
  EXPECT_FALSE(file_exists(kLogFile));
}

TEST_F(EventlogTest, ListsNewestFirstEachWithItsOwnTime) {
  eventlog_add("Error reading sensor", 1);
  fake_now += 1;
  eventlog_add("Bad CRC from smart sensor", 0);
  fake_now += 59;
  eventlog_add("Error parsing string from smart sensor", -3);
  fake_now += 3600;  // the listing shows when events happened, not when it is asked

  const std::string expected =
      "Vie 06 Mar 2015 10:24:46 Error parsing string from smart sensor -3\r\n"
      "Vie 06 Mar 2015 10:23:47 Bad CRC from smart sensor 0\r\n"
      "Vie 06 Mar 2015 10:23:46 Error reading sensor 1\r\n";
  EXPECT_EQ(listing(), expected);
  // Listing does not consume the log.
  EXPECT_EQ(listing(), expected);
}

TEST_F(EventlogTest, EveryEventIsAlsoAppendedToTheLogFile) {
  eventlog_add("Error reading sensor", 1);
  fake_now += 10;
  eventlog_add("Bad CRC from smart sensor", 2);
  EXPECT_EQ(read_file(kLogFile),
            "Vie 06 Mar 2015 10:23:46: Error reading sensor 1\n"
            "Vie 06 Mar 2015 10:23:56: Bad CRC from smart sensor 2\n");
}

TEST_F(EventlogTest, LogFileThatCannotBeWrittenLeavesTheMemoryLogWhole) {
  ASSERT_EQ(rmdir("var/log"), 0);
  testing::internal::CaptureStderr();
  eventlog_add("Error reading sensor", 3);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(listing(), "Vie 06 Mar 2015 10:23:46 Error reading sensor 3\r\n");
}

TEST_F(EventlogTest, NullMessageIsKeptWithoutText) {
  eventlog_add(nullptr, 2);
  EXPECT_EQ(listing(), "Vie 06 Mar 2015 10:23:46  2\r\n");
}

struct RingCase {
  const char* name;
  int added;   // events recorded, parameters 0, 1, 2, ...
  int newest;  // parameter listed first
  int oldest;  // parameter listed last
};

class EventlogRing : public EventlogTest, public testing::WithParamInterface<RingCase> {};

TEST_P(EventlogRing, KeepsTheLastThirtyTwoNewestFirst) {
  const RingCase& c = GetParam();
  if (c.added > 1000) {
    // Long runs only exercise the counters; the file's lines are checked elsewhere.
    ASSERT_EQ(rmdir("var/log"), 0);
    testing::internal::CaptureStderr();
  }
  for (int i = 0; i < c.added; i++) {
    eventlog_add(kMessages[i % 3], i);
  }
  if (c.added > 1000) {
    testing::internal::GetCapturedStderr();
  }
  std::vector<int> expected;
  for (int p = c.newest; p >= c.oldest; p--) {
    expected.push_back(p);
  }
  EXPECT_EQ(listed_parameters(), expected);
}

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
  eventlog_reset();
  EXPECT_EQ(listing(), "No hay eventos registrados\r\n");
  eventlog_add("Bad CRC from smart sensor", 1);
  EXPECT_EQ(listed_parameters(), std::vector<int>{1});
}

}  // namespace
