// The radio shell of the real daemon, driven by the concentrator library over the radio
// channel's pseudo terminal: addressing, standalone mode, echo, the help texts, framed
// replies, the configuration commands and their refusals, reboot, and the comment kept in
// the EEPROM image across a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/fixture/station_texts.hpp"
#include "tools/concentrator/concentrator_link.hpp"

namespace {

using e2e::kDeadline;
using e2e::Millis;
using e2e::Station;
using Clock = std::chrono::steady_clock;

constexpr const char kBootLine[] = "\r\n\r\nBooting KAV0\r\n";

// Every test without a configuration file runs four sensors with three attempts each; the
// calendar clock starts 2 s into an interval, so no measurement holds the loop up for the
// next 58 s.
const e2e::StartOptions kAwayFromMeasuring = {.fake_time = e2e::fake_time_before(0, 58)};

// A configuration file that keeps measurements short: one sensor, no attempts.
const std::string kQuickConfig = "sensors_active = 1\nsmart_sensor_retries = 0\n";

const std::string kError = "Error with command\r\n";
const std::string kNotAllowed = "\r\n\r\nValor no permitido.\r\n";

class ShellE2e : public ::testing::Test {
 protected:
  // Boots the daemon, waits for its boot line and opens the concentrator on the radio
  // channel.
  void boot(const e2e::StartOptions& options = kAwayFromMeasuring) {
    ASSERT_TRUE(station_.boot(options)) << station_.report();
    ASSERT_TRUE(station_.radio().read_until(kBootLine, kDeadline)) << station_.report();
    link_.attach(station_.radio());
  }

  // Sends line, then the marker line, and returns everything the station sent before the
  // answer to the marker (an unknown word, "<marker>: command not found"). The marker is
  // "<id> fin" in addressed mode and "fin" in standalone mode.
  std::string exchange(const std::string& line, const std::string& marker) {
    const std::string marker_answer = marker + ": command not found";
    EXPECT_TRUE(link_.send_line(line));
    EXPECT_TRUE(link_.send_line(marker));
    std::string raw;
    auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      Reply reply = link_.read_reply(100, 1000);
      raw += reply.raw;
      size_t at = raw.find(marker_answer + "\r\n");
      if (at != std::string::npos) {
        return raw.substr(0, at);
      }
      if (reply.link_lost) {
        break;
      }
    }
    ADD_FAILURE() << "no answer to " << line << "; received: " << raw << station_.report();
    return raw;
  }

  // exchange for "<id> <command>" in addressed mode.
  std::string ask(const std::string& command, const std::string& id = "KAV0") {
    return exchange(id + " " + command, id + " fin");
  }

  // Reads until text has arrived (it may lack a line end); false at the deadline or when the
  // station hangs up first.
  bool read_text(const std::string& text, std::string* raw) {
    auto end = Clock::now() + kDeadline;
    while (Clock::now() < end) {
      Reply reply = link_.read_reply(100, 500);
      *raw += reply.raw;
      if (raw->find(text) != std::string::npos) {
        return true;
      }
      if (reply.link_lost) {
        return false;
      }
    }
    return false;
  }

  Station station_;
  ConcentratorLink link_;
};

TEST_F(ShellE2e, AnswersOnlyLinesThatBeginWithItsIdentifier) {
  boot();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
  EXPECT_EQ(exchange("KAV1 id", "KAV0 fin"), "") << station_.report();
  EXPECT_EQ(exchange("KAV0x id", "KAV0 fin"), "") << station_.report();
  EXPECT_EQ(exchange("id", "KAV0 fin"), "") << station_.report();
  EXPECT_EQ(exchange("KAV0", "KAV0 fin"), "KAV0: command not found\r\n") << station_.report();
  EXPECT_EQ(exchange("KAV0   id", "KAV0 fin"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, StandaloneModeIsSwitchedOnAddressedAndOffWithoutIdentifier) {
  boot();
  EXPECT_EQ(ask("alone"), "") << station_.report();
  EXPECT_EQ(exchange("id", "fin"), "KAV0\r\n") << station_.report();
  EXPECT_EQ(exchange(" id", "fin"), " id: command not found\r\n") << station_.report();
  EXPECT_EQ(exchange("KAV0 id", "fin"), "KAV0 id: command not found\r\n") << station_.report();
  EXPECT_EQ(exchange("alone", "KAV0 fin"), "") << station_.report();
  EXPECT_EQ(exchange("id", "KAV0 fin"), "") << station_.report();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, EchoShowsTheTypedLineAndItsEditing) {
  boot();
  EXPECT_EQ(ask("echo on"), "KAV0 fin\r") << station_.report();
  EXPECT_EQ(exchange("KAV0 idd\b", "KAV0 fin"), "KAV0 idd\b \b\rKAV0\r\nKAV0 fin\r")
      << station_.report();
  EXPECT_EQ(ask("echo off"), "KAV0 echo off\r") << station_.report();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, HelpListsTheShellWordsAndTheCommandsInTableOrder) {
  boot();
  const std::string expected = kShellHelpText;
  EXPECT_EQ(ask("help"), expected) << station_.report();
  EXPECT_EQ(ask("help me"), "KAV0 help me: command not found\r\n") << station_.report();
}

TEST_F(ShellE2e, EhelpPrintsTheThirtyFourHelpLines) {
  boot();
  const std::string expected = kEhelpText;
  EXPECT_EQ(ask("ehelp"), expected) << station_.report();
  EXPECT_EQ(ask("ehelp please"), expected) << station_.report();
}

TEST_F(ShellE2e, ZoneAnswersWithAFramedReplyThatTheConcentratorChecks) {
  boot();
  EXPECT_EQ(ask("zone -3"), "") << station_.report();
  std::string raw = ask("zone");
  EXPECT_EQ(raw, ":KAV0 zone -3 8E1D\r\n") << station_.report();
  std::vector<ReplyLine> lines = concentrator_split_lines(raw);
  ASSERT_EQ(lines.size(), 1u) << raw;
  EXPECT_TRUE(lines[0].frame.ok()) << concentrator_describe(lines[0].frame);
  EXPECT_EQ(lines[0].frame.station_id, "KAV0");
  EXPECT_EQ(lines[0].frame.text, "zone -3");

  // A new identifier is in the next reply and in its CRC.
  EXPECT_EQ(exchange("KAV0 id KAV12", "KAV12 fin"), "") << station_.report();
  lines = concentrator_split_lines(ask("zone", "KAV12"));
  ASSERT_EQ(lines.size(), 1u) << station_.report();
  EXPECT_TRUE(lines[0].frame.ok()) << concentrator_describe(lines[0].frame);
  EXPECT_EQ(lines[0].frame.station_id, "KAV12");
  EXPECT_EQ(lines[0].frame.text, "zone -3");
}

struct Exchange {
  const char* command;
  std::string answer;
};

TEST_F(ShellE2e, RefusedValuesLeaveTheSettings) {
  boot();
  const std::vector<Exchange> exchanges = {
      {"interval 14", kNotAllowed + kError},
      {"interval 65536", kNotAllowed + kError},
      {"interval", kError},
      {"slot 61", "Slot debe ser menor que el intervalo de muestreo\r\n"},
      {"slot -1", "Slot debe ser menor que el intervalo de muestreo\r\n"},
      {"retrans 0", "Valor puede ser entre 1 y 10\r\n"},
      {"retrans 11", "Valor puede ser entre 1 y 10\r\n"},
      {"zone 13", kError},
      {"zone -13", kError},
      {"contrast 64", kError},
      {"nsensors 5", kNotAllowed + kError},
      {"nsensors 0", kNotAllowed + kError},
      {"nsensors", kError},
      // What they left:
      {"slot", "Transmit slot: 40\r\n"},
      {"retrans", "Retransmissions: 3\r\n"},
      {"contrast", "51\r\n"},
      {"zone", ":KAV0 zone 0 D51A\r\n"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(ask(e.command), e.answer) << e.command << station_.report();
  }
  std::string status = ask("status");
  EXPECT_NE(status.find("\r\nIntervalo muestreo: 60 seg\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\r\nSensores activos: 4\r\n"), std::string::npos) << status;
}

TEST_F(ShellE2e, IdKeepsSevenCharactersAndAddressingFollowsAtOnce) {
  boot();
  EXPECT_EQ(exchange("KAV0 id ABCDEFGHIJ", "ABCDEFG fin"), "") << station_.report();
  EXPECT_EQ(ask("id", "ABCDEFG"), "ABCDEFG\r\n") << station_.report();
  EXPECT_EQ(exchange("KAV0 id", "ABCDEFG fin"), "") << station_.report();
  std::string status = ask("status", "ABCDEFG");
  EXPECT_NE(status.find("\r\nID equipo: ABCDEFG\r\n"), std::string::npos) << status;
}

// An identifier that would leave the shell unreachable is refused and the station stays
// addressed as before.
TEST_F(ShellE2e, EmptyIdentifierAndIdentifierWithABlankAreRefused) {
  boot();
  EXPECT_EQ(ask("id "), kError) << station_.report();
  EXPECT_EQ(ask("id A B"), kError) << station_.report();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, IdentifierWithASlashIsRefused) {
  boot();
  EXPECT_EQ(ask("id ../tmp"), kError) << station_.report();
  EXPECT_EQ(ask("id a/b"), kError) << station_.report();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, DeviceTypeIsShownAndSetWithTheExactWords) {
  boot();
  const std::vector<Exchange> exchanges = {
      {"device", "Modo MARLUNE\r\n"},           {"device kav", "Especifique KAV o TOLVENAR\r\n"},
      {"device TOLVENAR", "Modo TOLVENAR\r\n"}, {"device", "Modo TOLVENAR\r\n"},
      {"device KAV", "Modo KAV\r\n"},           {"device", "Modo MARLUNE\r\n"},
      {"device TOLVENAR", "Modo TOLVENAR\r\n"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(ask(e.command), e.answer) << e.command << station_.report();
  }
  std::string status = ask("status");
  EXPECT_NE(status.find("\r\nID equipo: KAV0\r\nModo TOLVENAR\r\n"), std::string::npos) << status;
}

// Every load of the configuration file sets the change counter to 1; each commit adds one.
// The counter is 1 after every reading of the file, and the first pass after start-up reads
// the file once more whether it changed or not. The test waits until that reading is behind
// it, by a rewrite whose value it sees taken, so that no reading but the one of its own
// rewrite can set the counter back (once, under load, the first pass fell between "slot 20"
// and the rewrite: the counter was 1 with the old file's slot).
TEST_F(ShellE2e, CommitCountsChangesUntilTheFileIsReadAgain) {
  station_.write_config(kQuickConfig + "tx_slot = 30\n");
  boot({});
  station_.write_config(kQuickConfig + "tx_slot = 25\n");
  bool first_read = false;
  auto first_end = Clock::now() + kDeadline;
  while (!first_read && Clock::now() < first_end) {
    first_read = ask("slot") == "Transmit slot: 25\r\n";
  }
  ASSERT_TRUE(first_read) << station_.report();
  const std::string one = "\r\nCambios de configuracion: 1\r\n";
  EXPECT_NE(ask("status").find(one), std::string::npos) << station_.report();
  EXPECT_EQ(ask("commit"), "") << station_.report();
  EXPECT_EQ(ask("commit"), "") << station_.report();
  EXPECT_NE(ask("status").find("\r\nCambios de configuracion: 3\r\n"), std::string::npos)
      << station_.report();
  EXPECT_EQ(ask("slot 20"), "") << station_.report();

  station_.write_config(kQuickConfig + "tx_slot = 35\n");
  bool reloaded = false;
  auto end = Clock::now() + kDeadline;
  while (!reloaded && Clock::now() < end) {
    reloaded = ask("status").find(one) != std::string::npos;
  }
  EXPECT_TRUE(reloaded) << station_.report();
  EXPECT_EQ(ask("slot"), "Transmit slot: 35\r\n") << station_.report();
}

TEST_F(ShellE2e, RebootWithAnotherWordDoesNothing) {
  boot();
  EXPECT_EQ(ask("reboot now"), "") << station_.report();
  EXPECT_EQ(ask("reboot Please"), "") << station_.report();
  EXPECT_TRUE(station_.running()) << station_.report();
  EXPECT_EQ(ask("id"), "KAV0\r\n") << station_.report();
}

TEST_F(ShellE2e, RebootPleaseEndsTheDaemonAfterTwoSeconds) {
  boot();
  auto sent = Clock::now();
  ASSERT_TRUE(link_.send_line("KAV0 reboot please"));
  std::string raw;
  ASSERT_TRUE(read_text("Rebooting...", &raw)) << raw << station_.report();
  EXPECT_TRUE(station_.running()) << "ended without waiting" << station_.report();
  EXPECT_EQ(station_.wait_exit(), 0) << station_.report();
  EXPECT_GE(Clock::now() - sent, Millis{1800}) << station_.report();
}

TEST_F(ShellE2e, RebootWithoutArgumentEndsTheDaemonLikePlease) {
  boot();
  ASSERT_TRUE(link_.send_line("KAV0 reboot"));
  std::string raw;
  ASSERT_TRUE(read_text("Rebooting...", &raw)) << raw << station_.report();
  EXPECT_EQ(station_.wait_exit(), 0) << station_.report();
}

// The daemon ends right behind its text, and a pseudo terminal that the daemon made would
// take unread text with it when it goes. Here the harness holds the radio channel's master
// side, so the text stays readable after the end.
TEST_F(ShellE2e, RebootFactoryEndsTheDaemonAtOnce) {
  e2e::StartOptions options = kAwayFromMeasuring;
  options.own_terminals = true;
  ASSERT_TRUE(station_.boot(options)) << station_.report();
  ASSERT_TRUE(station_.radio().read_until(kBootLine, kDeadline)) << station_.report();
  ASSERT_TRUE(station_.radio().send("KAV0 reboot factory\r"));
  // No two-second wait: the daemon is gone well before "please" would end it.
  EXPECT_EQ(station_.wait_exit(Millis{1500}), 0) << station_.report();
  std::string got;
  EXPECT_TRUE(station_.radio().read_until("Setting factory defaults...", kDeadline, &got))
      << station_.report();
  EXPECT_EQ(got, "Setting factory defaults...") << station_.report();
}

// The comment lives in the EEPROM image, which outlasts the daemon.
TEST_F(ShellE2e, CommentIsKeptAcrossARestart) {
  boot();
  EXPECT_EQ(ask("comment"), std::string(80, '\xFF') + "\r\n") << station_.report();
  EXPECT_EQ(ask("comment jaula 7 %s norte"), "") << station_.report();
  EXPECT_EQ(ask("comment"), "jaula 7 %s norte\r\n") << station_.report();
  station_.stop();

  ASSERT_TRUE(station_.restart(kAwayFromMeasuring)) << station_.report();
  ASSERT_TRUE(station_.radio().read_until(kBootLine, kDeadline)) << station_.report();
  EXPECT_EQ(ask("comment"), "jaula 7 %s norte\r\n") << station_.report();
  std::string status = ask("status");
  EXPECT_NE(status.find("\r\njaula 7 %s norte\r\n\r\nID equipo: KAV0\r\n"), std::string::npos)
      << status;
}

// No configuration file: the start-up settings, line by line.
TEST_F(ShellE2e, StatusOfAStationWithoutConfigurationFile) {
  boot();
  std::string status = ask("status");
  std::smatch head;
  ASSERT_TRUE(std::regex_search(
      status, head,
      std::regex("^\r\nVersion ([0-9a-f]{12})\r\nQuillbox version [0-9]+:([0-9a-f]{12})\r\n")))
      << status << station_.report();
  EXPECT_EQ(head[1].str(), head[2].str()) << "both versions name the same revision";
  EXPECT_EQ(status.substr(static_cast<size_t>(head.length(0))),
            std::string(80, '\xFF') + "\r\n" + kStartupStatusTail);
  // The radio channel runs at 9600 baud, which start-up wrote into the setting.
  EXPECT_EQ(ask("baudrate"), "Baudrate: 9600\r\n") << station_.report();
}

}  // namespace
