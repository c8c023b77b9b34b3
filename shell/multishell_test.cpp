#include "shell/multishell.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/serial.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "support/microio.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

// What the recording handlers saw: the command word and the argument ("<null>" for none).
std::vector<std::string> calls;

std::string argument_text(const char* argument) {
  return argument == nullptr ? "<null>" : std::string(argument);
}

int record_status(char* argument) {
  calls.push_back("status " + argument_text(argument));
  return 0;
}

int record_interval(char* argument) {
  calls.push_back("interval " + argument_text(argument));
  return 0;
}

int refuse(char* argument) {
  calls.push_back("refuse " + argument_text(argument));
  return 1;
}

int refuse_two(char* argument) {
  calls.push_back("refuse2 " + argument_text(argument));
  return 2;
}

int refuse_negative(char* argument) {
  calls.push_back("refuseneg " + argument_text(argument));
  return -2;
}

int unknown(char* argument) {
  calls.push_back("unknown " + argument_text(argument));
  return -1;
}

// A small table: "status" ahead of "stat" shows that a longer name does not match a
// shorter word; "help" and "alone" show that the shell's words come first.
const CommandEntry test_table[] = {
    {"status", record_status}, {"stat", record_status}, {"interval", record_interval},
    {"refuse", refuse},        {"refuse2", refuse_two}, {"refuseneg", refuse_negative},
    {"unknown", unknown},      {"help", record_status}, {"alone", record_status},
    {nullptr, nullptr},
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
    shell_state_init();
    calls.clear();
    station_config = StationConfig{};
    strcpy(station_config.station_id, "KAV0");
    shell_init(test_table, station_config.station_id);
  }

  void TearDown() override {
    shell_state_init();
  }

  // Feeds every byte and returns what the shell sent back since the last call.
  std::string feed(const std::string& bytes) {
    for (char c : bytes) {
      EXPECT_EQ(shell_input(c), 0);
    }
    std::string sent = serial_fake_sent(UART_RADIO);
    serial_fake_clear_sent(UART_RADIO);
    return sent;
  }
};

struct LineCase {
  const char* input;
  std::vector<std::string> calls;
  const char* output;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.input));
}

class AddressedLineTest : public ShellTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(AddressedLineTest, RunsOnlyLinesForThisStation) {
  const LineCase& c = GetParam();
  EXPECT_EQ(feed(c.input), c.output);
  EXPECT_EQ(calls, c.calls);
}

const std::string kLong45 = "KAV0 interval " + std::string(31, '1') + "\r";

INSTANTIATE_TEST_SUITE_P(
    Lines, AddressedLineTest,
    ::testing::Values(
        LineCase{"KAV0 status\r", {"status <null>"}, ""},
        LineCase{"KAV0 status\n", {"status <null>"}, ""},
        LineCase{"KAV0   interval 60\r", {"interval 60"}, ""},
        LineCase{"KAV0 interval    60 61\r", {"interval 60 61"}, ""},
        LineCase{"KAV0 status   \r", {"status "}, ""}, LineCase{"KAV1   interval 60\r", {}, ""},
        LineCase{"KAV0\r", {}, "KAV0: command not found\r\n"},
        LineCase{"KAV0 \r", {}, "KAV0 : command not found\r\n"}, LineCase{"KAV0x status\r", {}, ""},
        LineCase{"KAV status\r", {}, ""}, LineCase{"KAV0\tstatus\r", {}, ""},
        LineCase{"\r", {}, ""},
        // A terminal that ends lines with CR LF sends an empty line after each command;
        // it does not carry the identifier and is dropped.
        LineCase{"KAV0 status\r\n", {"status <null>"}, ""},
        LineCase{"KAV0 stat\r", {"status <null>"}, ""},
        LineCase{"KAV0 sta\r", {}, "KAV0 sta: command not found\r\n"},
        LineCase{"KAV0 intervalo 5\r", {}, "KAV0 intervalo 5: command not found\r\n"},
        LineCase{"KAV0 status\tx\r", {}, "KAV0 status\tx: command not found\r\n"},
        LineCase{"KAV0 STATUS\r", {}, "KAV0 STATUS: command not found\r\n"},
        LineCase{"KAV0 echo  on\r", {}, "KAV0 echo  on: command not found\r\n"},
        LineCase{"KAV0 echo\r", {}, "KAV0 echo: command not found\r\n"},
        LineCase{"KAV0 refuse\r", {"refuse <null>"}, "Error with command\r\n"},
        LineCase{"KAV0 refuse2 x\r", {"refuse2 x"}, "Error with command\r\n"},
        LineCase{"KAV0 refuseneg\r", {"refuseneg <null>"}, "Error with command\r\n"},
        LineCase{"KAV0 unknown 3\r", {"unknown 3"}, "KAV0 unknown 3: command not found\r\n"},
        // Texts from the radio are printed, never used as a format.
        LineCase{"KAV0 %s%n%x%%\r", {}, "KAV0 %s%n%x%%: command not found\r\n"},
        // Editing: backspace, escape, and a backspace on an empty line, which is dropped.
        LineCase{"KAV0 statuss\b\r", {"status <null>"}, ""},
        LineCase{"KAV0 sta\x1bKAV0 status\r", {"status <null>"}, ""},
        LineCase{"\bKAV0 status\r", {"status <null>"}, ""},
        LineCase{"x\b\bKAV0 status\r", {"status <null>"}, ""},
        // 45 characters: the line runs with its first 39, so 25 digits are left.
        LineCase{kLong45.c_str(), {"interval " + std::string(25, '1')}, ""}));

TEST_F(ShellTest, LineEndFinishesEveryLineHandledIgnoredOrFailed) {
  EXPECT_EQ(feed("KAV1 status\rKAV0 status\r"), "");
  EXPECT_EQ(feed("KAV0 nothing\rKAV0 status\r"), "KAV0 nothing: command not found\r\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>", "status <null>"}));
}

TEST_F(ShellTest, BeforeInitEveryCharacterIsRefused) {
  shell_state_init();
  std::string refusal = "Shell not initialized\r\n";
  EXPECT_EQ(feed("ab\r"), refusal + refusal + refusal);
  // Nothing was kept of them: the first line after init is whole.
  shell_init(test_table, station_config.station_id);
  EXPECT_EQ(feed("KAV0 status\r"), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>"}));
}

TEST_F(ShellTest, StandaloneModeTakesLinesWithoutIdentifier) {
  EXPECT_EQ(feed("KAV0 alone\r"), "");
  EXPECT_EQ(feed("status\r"), "");
  EXPECT_EQ(feed(" status\r"), " status: command not found\r\n");
  EXPECT_EQ(feed("\r"), ": command not found\r\n");
  EXPECT_EQ(feed("interval 20\r\n"), ": command not found\r\n");
  EXPECT_EQ(feed("KAV0 status\r"), "KAV0 status: command not found\r\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>", "interval 20"}));

  // A second "alone", without identifier now, goes back to addressed lines.
  EXPECT_EQ(feed("alone\r"), "");
  EXPECT_EQ(feed("status\r"), "");
  EXPECT_EQ(feed("KAV0 status\r"), "");
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(ShellTest, AddressingFollowsTheIdentifierInTheSettings) {
  strcpy(station_config.station_id, "KAV12");
  EXPECT_EQ(feed("KAV0 status\r"), "");
  EXPECT_EQ(feed("KAV12 status\r"), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>"}));
}

TEST_F(ShellTest, EmptyIdentifierTakesLinesThatBeginWithABlank) {
  station_config.station_id[0] = '\0';
  EXPECT_EQ(feed("status\r"), "");
  EXPECT_EQ(feed(" status\r"), "");
  EXPECT_EQ(feed("KAV0 status\r"), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>"}));
}

TEST_F(ShellTest, EchoShowsTypingAndEditing) {
  EXPECT_EQ(feed("KAV0 echo on\r"), "");
  EXPECT_EQ(feed("ab\bc"), "ab\b \bc");
  EXPECT_EQ(feed("\r"), "\r");
  EXPECT_EQ(feed("KAV0 alone\n"), "KAV0 alone\r\n");
  EXPECT_EQ(feed("ab\bc\r"), "ab\b \bc\rac: command not found\r\n");
  EXPECT_EQ(feed("xy\x1b"), "xy\r                     \r");
  // Nothing to erase: no echo for a backspace on an empty line.
  EXPECT_EQ(feed("\b"), "");
  EXPECT_EQ(feed("status\r"), "status\r");
  EXPECT_EQ(calls, (std::vector<std::string>{"status <null>"}));
}

TEST_F(ShellTest, EchoOfALineForAnotherStationIsItsCharactersOnly) {
  feed("KAV0 echo on\r");
  EXPECT_EQ(feed("KAV1 status\r"), "KAV1 status\r");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ShellTest, CharactersBeyondTheLineAreDroppedWithoutEcho) {
  feed("KAV0 echo on\r");
  std::string line = "KAV0 interval " + std::string(25, '2');  // 39 characters
  EXPECT_EQ(feed(line + "345"), line);
  EXPECT_EQ(feed("\b9\r"), "\b \b9\r");
  EXPECT_EQ(calls, (std::vector<std::string>{"interval " + std::string(24, '2') + "9"}));
}

TEST_F(ShellTest, EchoOffStopsTheEcho) {
  feed("KAV0 echo on\r");
  EXPECT_EQ(feed("KAV0 echo off\r"), "KAV0 echo off\r");
  EXPECT_EQ(feed("KAV0 status\r"), "");
  EXPECT_EQ(feed("KAV0 echo off\r"), "");
}

// The test table has rows named "help" and "alone": only lines where the word is not the
// whole command text reach them.
TEST_F(ShellTest, ShellWordsComeBeforeTheTableAndMustBeTheWholeText) {
  EXPECT_EQ(feed("KAV0 help\r").substr(0, 28), "echo <on|off>\r\nalone\r\nhelp\r\n");
  EXPECT_EQ(feed("KAV0 alone\r"), "");
  EXPECT_EQ(feed("alone\r"), "");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(feed("KAV0 help me\r"), "");
  EXPECT_EQ(feed("KAV0 alone now\r"), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"status me", "status now"}));
}

TEST_F(ShellTest, HelpListsShellWordsThenTableNamesInOrder) {
  std::string expected = "echo <on|off>\r\nalone\r\nhelp\r\n";
  for (const char* name : {"status", "stat", "interval", "refuse", "refuse2", "refuseneg",
                           "unknown", "help", "alone"}) {
    expected += std::string(name) + "\r\n";
  }
  EXPECT_EQ(feed("KAV0 help\r"), expected);
}

TEST_F(ShellTest, HandlerMayCutItsArgumentInPlace) {
  static const CommandEntry cutting[] = {
      {"cut",
       [](char* argument) {
         argument[1] = '\0';
         return -1;
       }},
      {nullptr, nullptr},
  };
  shell_init(cutting, station_config.station_id);
  // The line is printed as it stands after the handler.
  EXPECT_EQ(feed("KAV0 cut abc\r"), "KAV0 cut a: command not found\r\n");
  EXPECT_EQ(feed("KAV0 cut xyz\r"), "KAV0 cut x: command not found\r\n");
}

}  // namespace
