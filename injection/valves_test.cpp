/*
 * Checks the valve requests against real files in a temporary board root, together with the
 * messages they print. Requests by valve number go through the configured valve type, while direct
 * calls of the writer take a path and a level and show its return value. Output is captured around
 * each request, so a message on the wrong stream fails a test too.
 */
#include "injection/valves.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "settings/settings.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

// Indexed by valve number and relative to the board root.
constexpr const char* kValveFiles[] = {"tmp/valve0", "tmp/valve1"};

class ValvesTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    station_config = StationConfig{};
    settings_set_defaults();
  }
};

TEST_F(ValvesTest, LevelsFollowTheValveType) {
  struct Case {
    uint8_t valve_type;
    bool open;
    uint8_t valve;
    const char* level;
    const char* out;
  };
  // The level is "1" when the request to open and a normally closed type are both true or both
  // false. Closing a normally open valve is false and false, hence "1".
  const Case cases[] = {
      {VALVE_TYPE_NORMALLY_OPEN, true, 0, "0", ""},
      {VALVE_TYPE_NORMALLY_OPEN, false, 0, "1", "Close valve 0\n"},
      {VALVE_TYPE_NORMALLY_OPEN, true, 1, "0", ""},
      {VALVE_TYPE_NORMALLY_CLOSED, true, 1, "1", ""},
      {VALVE_TYPE_NORMALLY_CLOSED, false, 1, "0", "Close valve 1\n"},
      {VALVE_TYPE_NORMALLY_CLOSED, false, 0, "0", "Close valve 0\n"},
  };
  for (const Case& c : cases) {
    station_config.valve_type = c.valve_type;
    // Neither level, so a request that wrote nothing would be noticed.
    write_file(kValveFiles[c.valve], "x");
    CapturedOutput printed = capture_output([&] {
      if (c.open) {
        valve_open(c.valve);
      } else {
        valve_close(c.valve);
      }
    });
    EXPECT_EQ(read_file(kValveFiles[c.valve]), c.level)
        << "type " << int(c.valve_type) << (c.open ? " open " : " close ") << int(c.valve);
    EXPECT_EQ(printed.out, c.out);
    EXPECT_EQ(printed.err, "");
  }
}

TEST_F(ValvesTest, OnlyTheFirstByteIsWrittenAndTheFileIsNotTruncated) {
  write_file(kValveFiles[0], "1\n");
  capture_output([] { valve_open(0); });
  // The line feed survives because the file is opened without truncation and a single byte is
  // written.
  EXPECT_EQ(read_file(kValveFiles[0]), "0\n");
}

TEST_F(ValvesTest, ValvesTwoAndUpDoNotExist) {
  for (uint8_t valve : {2, 3, 255}) {
    CapturedOutput printed = capture_output([&] {
      valve_open(valve);
      valve_close(valve);
    });
    // One line comes from the open request and one from the close request.
    EXPECT_EQ(printed.err, "Trying to access invalid valve\nTrying to access invalid valve\n");
    EXPECT_EQ(printed.out, "") << "no closing message for a valve that does not exist";
  }
}

TEST_F(ValvesTest, MissingFileIsReportedAndNotCreatedAndCloseStillSaysSo) {
  ASSERT_EQ(unlink(kValveFiles[0]), 0);
  CapturedOutput printed = capture_output([] {
    valve_open(0);
    valve_close(0);
  });
  EXPECT_EQ(printed.err, "Error opening device ./tmp/valve0\nError opening device ./tmp/valve0\n");
  // The closing message depends on the valve number alone; the failed write is reported but not
  // passed on to valve_close.
  EXPECT_EQ(printed.out, "Close valve 0\n");
  EXPECT_FALSE(file_exists(kValveFiles[0]));
  int result = 0;
  capture_output([&] { result = valve_write("./tmp/valve0", 1); });
  EXPECT_EQ(result, -1);
}

TEST_F(ValvesTest, WriteThatFailsIsReportedWithItsLevel) {
  // /dev/full takes the open and refuses every write.
  int result = 0;
  // A level other than 0 is turned into 1 before the write, so the message says 1 and not 3.
  CapturedOutput printed = capture_output([&] { result = valve_write("/dev/full", 3); });
  EXPECT_EQ(printed.err, "Error writing 1 to device /dev/full\n");
  // The result is that of the failed write, which is negative.
  EXPECT_LT(result, 0);
}

}  // namespace
