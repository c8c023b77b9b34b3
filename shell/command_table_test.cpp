/*
 * Checks the real command table, both help listings and the framed reply by comparing exact
 * console output. Each test starts from reset fakes and default settings; typed lines go through
 * the shell into a handler, and what it prints is read back from the fake radio UART. The frame
 * tests skip the shell and call framed_reply directly.
 */
#include "shell/command_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "settings/settings.hpp"
#include "shell/multishell.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fakes/transceiver_fake.hpp"
#include "tests/fixture/station_texts.hpp"

namespace {

// The station's command words in table order.
const std::vector<std::string> kCommandNames = {
    "interval",  "slot",     "retrans",  "status",     "date",   "uptime",  "last",    "current",
    "commit",    "comment",  "id",       "ehelp",      "reboot", "sleep",   "awake",   "pass",
    "txmode",    "nsensors", "detect",   "contrast",   "duty",   "minimum", "maximum", "salinity",
    "fixedtemp", "valve",    "activate", "deactivate", "istate", "zone",    "log",     "minmax",
    "usesat",    "power",    "device",   "baudrate",
};

class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
    clock_fake_reset();
    board_io_fake_reset();
    transceiver_fake_reset();
    logfile_fake_reset();
    display_fake_reset();
    shell_state_init();
    // Cleared before the defaults go in, so an identifier copied in by an earlier test cannot
    // reach this one.
    station_config = StationConfig{};
    settings_set_defaults();
    shell_init(command_table, station_config.station_id);
  }

  void TearDown() override {
    shell_state_init();
  }

  // Reading also clears, so each expectation sees only what was printed since the previous read.
  std::string sent() {
    std::string text = serial_fake_sent(UART_RADIO);
    serial_fake_clear_sent(UART_RADIO);
    return text;
  }

  // A command runs only once its "\r" arrives; without it the text stays in the shell's line and
  // joins the next feed.
  std::string feed(const std::string& bytes) {
    for (char c : bytes) {
      shell_input(c);
    }
    return sent();
  }
};

TEST_F(CommandTableTest, RowsInOrderEndedByANullRow) {
  std::vector<std::string> names;
  // Declared outside the loop because the last check needs the index of the end row.
  size_t i = 0;
  for (; command_table[i].name != nullptr; i++) {
    EXPECT_NE(command_table[i].handler, nullptr) << command_table[i].name;
    names.push_back(command_table[i].name);
  }
  EXPECT_EQ(names, kCommandNames);
  EXPECT_EQ(command_table[i].handler, nullptr);
}

TEST_F(CommandTableTest, ShellHelpListsTheTable) {
  EXPECT_EQ(feed("KAV0 help\r"), kShellHelpText);
}

TEST_F(CommandTableTest, EhelpPrintsTheHelpTextWithOrWithoutArgument) {
  EXPECT_EQ(feed("KAV0 ehelp\r"), kEhelpText);
  EXPECT_EQ(feed("KAV0 ehelp status\r"), kEhelpText);
  // The table marks ehelp as Ignored, so the shell hands it null even for "ehelp status". Only a
  // direct call shows that the handler itself disregards a non-null argument.
  char argument[] = "x";
  EXPECT_EQ(ehelp(argument), 0);
  EXPECT_EQ(ehelp(nullptr), 0);
  EXPECT_EQ(sent(), std::string(kEhelpText) + kEhelpText);
}

struct FrameCase {
  const char* identifier;
  const char* reply;
  // The whole expected console line, CRC and line end included. An empty reply leaves two blanks
  // in a row: the CRC of "KAV0" then covers five characters, the identifier and one blank.
  const char* line;
};

class FramedReplyTest : public CommandTableTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FramedReplyTest, CrcCoversIdentifierBlankAndText) {
  const FrameCase& c = GetParam();
  strcpy(station_config.station_id, c.identifier);
  framed_reply(c.reply);
  EXPECT_EQ(sent(), c.line);
}

INSTANTIATE_TEST_SUITE_P(Replies, FramedReplyTest,
                         ::testing::Values(FrameCase{"KAV0", "abc", ":KAV0 abc E92B\r\n"},
                                           FrameCase{"KAV0", "", ":KAV0  FA61\r\n"},
                                           FrameCase{"KAV12", "abc", ":KAV12 abc 48B5\r\n"},
                                           FrameCase{"KAV0", "zone -3", ":KAV0 zone -3 8E1D\r\n"},
                                           FrameCase{"KAV0", "%s%x", ":KAV0 %s%x A8DF\r\n"}));

TEST_F(CommandTableTest, FramedReplyReadsTheIdentifierAtEachCall) {
  framed_reply("abc");
  // No new shell_init is needed: framed_reply reads the settings record itself, so both the
  // identifier and the CRC change, from E92B to 48B5.
  strcpy(station_config.station_id, "KAV12");
  framed_reply("abc");
  EXPECT_EQ(sent(), ":KAV0 abc E92B\r\n:KAV12 abc 48B5\r\n");
}

}  // namespace
