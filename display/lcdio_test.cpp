// The bus on plain files in a temporary board root: each value file then keeps the history
// of its line's levels, one character per level written, because the station writes each
// level at the descriptor's position and the position moves on. A level that the line
// already holds is not written, so the history is the line's changes.
#include "display/lcdio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/descriptors.hpp"

namespace {

constexpr int kLines[] = {LCDIO_GPIO_MOSI, LCDIO_GPIO_CLOCK, LCDIO_GPIO_A0, LCDIO_GPIO_CS,
                          LCDIO_GPIO_RESET};
constexpr char kExport[] = "sys/class/gpio/export";
const std::string kDirectionLow("low\0", 4);

std::string line_file(int gpio, const char* leaf) {
  return "sys/class/gpio/gpio" + std::to_string(gpio) + "/" + leaf;
}

class LcdioTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    before_ = open_descriptors();
    write_file(kExport, "");
    for (int gpio : kLines) {
      write_file(line_file(gpio, "direction"), "");
      write_file(line_file(gpio, "value"), "");
    }
  }
  void TearDown() override {
    close_descriptors_since(before_);
    lcdio_state_init();
    BoardRootFixture::TearDown();
  }

  std::string value(int gpio) {
    return read_file(line_file(gpio, "value"));
  }

  // The levels each line gets while action runs, as '0' and '1' characters.
  std::map<int, std::string> levels_during(const std::function<void()>& action) {
    std::map<int, std::string> before;
    for (int gpio : kLines) {
      before[gpio] = value(gpio);
    }
    action();
    std::map<int, std::string> added;
    for (int gpio : kLines) {
      std::string now = value(gpio);
      EXPECT_EQ(now.compare(0, before[gpio].size(), before[gpio]), 0) << "line " << gpio;
      added[gpio] = now.substr(before[gpio].size());
    }
    return added;
  }

  // Puts the value file of gpio out of reach: removed, or a symbolic link to itself.
  void break_value_file(int gpio, bool loop) {
    std::string path = root_ + "/" + line_file(gpio, "value");
    ASSERT_EQ(unlink(path.c_str()), 0);
    if (loop) {
      ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
    }
  }

  std::set<int> before_;  // the descriptors open before the test's lcdio_init
};

TEST_F(LcdioTest, InitSetsEveryLineLowExportsNoneThatIsThereAndPulsesReset) {
  lcdio_init();
  for (int gpio : kLines) {
    EXPECT_EQ(read_file(line_file(gpio, "direction")), kDirectionLow) << "line " << gpio;
    EXPECT_EQ(value(gpio), gpio == LCDIO_GPIO_RESET ? "01" : "") << "line " << gpio;
  }
  EXPECT_EQ(read_file(kExport), "");
}

// The cases run one after the other on one bus, so each starts from the levels the one
// before it left: only the changes appear.
TEST_F(LcdioTest, ControlLinesAndBytesLeaveTheirLevels) {
  lcdio_init();
  using Levels = std::map<int, std::string>;
  const std::string clock8 = "0101010101010101";  // low then high, once per bit
  struct Case {
    const char* name;
    std::function<void()> action;
    Levels expected;
  };
  const Case cases[] = {
      {"cs low", lcdio_cs_low, {{LCDIO_GPIO_CS, "0"}}},
      {"cs low again", lcdio_cs_low, {}},
      {"cs high", lcdio_cs_high, {{LCDIO_GPIO_CS, "1"}}},
      {"a0 low", lcdio_a0_low, {{LCDIO_GPIO_A0, "0"}}},
      {"a0 high", lcdio_a0_high, {{LCDIO_GPIO_A0, "1"}}},
      {"a0 high again", lcdio_a0_high, {}},
      {"reset pulse", lcdio_reset_pulse, {{LCDIO_GPIO_RESET, "01"}}},
      // The clock's first level after init is written although the line was left low.
      {"byte 0xA1",
       [] { lcdio_send_byte(0xA1); },
       {{LCDIO_GPIO_MOSI, "10101"}, {LCDIO_GPIO_CLOCK, clock8}}},
      {"byte 0x00 after a last bit 1",
       [] { lcdio_send_byte(0x00); },
       {{LCDIO_GPIO_MOSI, "0"}, {LCDIO_GPIO_CLOCK, clock8}}},
      {"byte 0x00 again: the data line stays",
       [] { lcdio_send_byte(0x00); },
       {{LCDIO_GPIO_CLOCK, clock8}}},
      {"command 0x81",
       [] { lcdio_command(0x81); },
       {{LCDIO_GPIO_CS, "01"},
        {LCDIO_GPIO_A0, "0"},
        {LCDIO_GPIO_MOSI, "101"},
        {LCDIO_GPIO_CLOCK, clock8}}},
      {"byte 0xFF", [] { lcdio_send_byte(0xFF); }, {{LCDIO_GPIO_CLOCK, clock8}}},
      {"byte 0x55",
       [] { lcdio_send_byte(0x55); },
       {{LCDIO_GPIO_MOSI, "01010101"}, {LCDIO_GPIO_CLOCK, clock8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Levels added = levels_during(c.action);
    for (int gpio : kLines) {
      auto wanted = c.expected.find(gpio);
      EXPECT_EQ(added[gpio], wanted == c.expected.end() ? "" : wanted->second) << "line " << gpio;
    }
  }
}

// Every byte from 0x00 to 0xFF in a row: the data line's history is the bits sent, with
// each run of equal bits written once, so its level at every rising clock edge is the bit.
TEST_F(LcdioTest, DataLineHistoryIsTheBitsWithEachRunWrittenOnce) {
  lcdio_init();
  std::string bits;
  std::map<int, std::string> added = levels_during([&] {
    for (int byte = 0; byte <= 0xFF; byte++) {
      lcdio_send_byte(static_cast<uint8_t>(byte));
      for (int bit = 7; bit >= 0; bit--) {
        bits.push_back((byte >> bit) & 1 ? '1' : '0');
      }
    }
  });
  std::string runs;
  for (char bit : bits) {
    if (runs.empty() || runs.back() != bit) {
      runs.push_back(bit);
    }
  }
  EXPECT_EQ(added[LCDIO_GPIO_MOSI], runs);
  std::string clock;
  for (int i = 0; i < 256 * 8; i++) {
    clock += "01";
  }
  EXPECT_EQ(added[LCDIO_GPIO_CLOCK], clock) << "one fall and one rise per bit";
  EXPECT_EQ(added[LCDIO_GPIO_CS], "");
  EXPECT_EQ(added[LCDIO_GPIO_A0], "");
}

// With all five value files on one pipe the levels arrive in the order they were written,
// across the lines: that shows the data bit is set before the clock falls and rises.
TEST_F(LcdioTest, CommandByteChangesTheLinesInOrder) {
  ASSERT_EQ(mkfifo("bus", 0600), 0);
  // Held open for reading and writing, the pipe never blocks the station's opens.
  int bus = open("bus", O_RDWR | O_NONBLOCK);
  ASSERT_GE(bus, 0);
  for (int gpio : kLines) {
    std::string path = root_ + "/" + line_file(gpio, "value");
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/bus").c_str(), path.c_str()), 0);
  }
  lcdio_init();
  lcdio_command(0xA1);
  char got[256];
  ssize_t n = read(bus, got, sizeof got);
  close(bus);
  ASSERT_GT(n, 0);
  // Reset pulse; CS low, A0 low; per bit MOSI where it changes, clock low, clock high; CS
  // high.
  EXPECT_EQ(std::string(got, static_cast<size_t>(n)), std::string("01") + "00" +
                                                          "101"
                                                          "001"
                                                          "101"
                                                          "001"
                                                          "01"
                                                          "01"
                                                          "01"
                                                          "101" +
                                                          "1");
  EXPECT_EQ(read_file(kExport), "");
}

struct OpenFailure {
  int gpio;
  bool loop;  // a symbolic link loop rather than a missing file
  const char* message;
};

class LcdioOpenFailure : public LcdioTest, public testing::WithParamInterface<OpenFailure> {};

TEST_P(LcdioOpenFailure, LineIsExportedThenTheProcessEnds) {
  const OpenFailure& c = GetParam();
  break_value_file(c.gpio, c.loop);
  std::string message = std::string(c.message) + ": " + strerror(c.loop ? ELOOP : ENOENT);
  EXPECT_EXIT(lcdio_init(), testing::ExitedWithCode(1), message);
  // Only that line was exported, and every line got its direction all the same.
  EXPECT_EQ(read_file(kExport), std::to_string(c.gpio) + "\n");
  for (int gpio : kLines) {
    EXPECT_EQ(read_file(line_file(gpio, "direction")), kDirectionLow) << "line " << gpio;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LcdioOpenFailure,
    testing::Values(OpenFailure{LCDIO_GPIO_CLOCK, false, "Opening GPIO Clock device"},
                    OpenFailure{LCDIO_GPIO_MOSI, true, "Opening GPIO MOSI device"},
                    OpenFailure{LCDIO_GPIO_CS, false, "Opening GPIO CS device"},
                    OpenFailure{LCDIO_GPIO_RESET, true, "Opening GPIO RESET device"},
                    OpenFailure{LCDIO_GPIO_A0, false, "Opening GPIO A0 device"}),
    [](const testing::TestParamInfo<OpenFailure>& info) {
      return std::to_string(info.param.gpio);
    });

TEST_F(LcdioTest, LevelThatCannotBeWrittenEndsTheProcess) {
  std::string path = root_ + "/" + line_file(LCDIO_GPIO_RESET, "value");
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  std::string message = std::string("Writing to GPIO: ") + strerror(ENOSPC);
  EXPECT_EXIT(lcdio_init(), testing::ExitedWithCode(1), message);
}

}  // namespace
