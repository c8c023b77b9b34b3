/*
 * Types command lines into the shell one character at a time and checks what comes back on the
 * radio channel, together with the setting, fake or stored image the command should have touched.
 * A fixture rebuilds the station for each test: fakes first, then settings, then the shell, which
 * is switched to standalone mode so that lines need no identifier. Commands that show or set one
 * value are run from tables of cases, while those with other effects have tests of their own.
 * Reboots end the process, so they run as death tests and report their state on standard error.
 */
#include "shell/admin_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "board/serial.hpp"
#include "board/transceiver.hpp"
#include "injection/eventlog.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "shell/multishell.hpp"
#include "support/build_revision.hpp"
#include "support/microio.hpp"
#include "tests/fakes/board_io_fake.hpp"
#include "tests/fakes/clock_fake.hpp"
#include "tests/fakes/display_fake.hpp"
#include "tests/fakes/logfile_fake.hpp"
#include "tests/fakes/serial_fake.hpp"
#include "tests/fakes/transceiver_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"
#include "tests/fixture/station_texts.hpp"

namespace {

// The handlers and the shell write "\n", and the console sends it as "\r\n", so expected texts
// here carry both characters. The shell adds this line whenever a handler returns 1.
const std::string kError = "Error with command\r\n";
const std::string kNotAllowed = "\r\n\r\nValor no permitido.\r\n";

// A station with the start-up settings, its shell in standalone mode, in a board root of its
// own (the comment lives in the EEPROM image there).
class AdminTest : public BoardRootFixture {
 protected:
  // The order matters: the base class sets up the board root first, the console is bound before
  // anything is sent, and the settings are filled before shell_init is given the identifier.
  void SetUp() override {
    BoardRootFixture::SetUp();
    serial_fake_reset();
    console_bind(UART_RADIO, UART_RADIO);
    clock_fake_reset();
    board_io_fake_reset();
    transceiver_fake_reset();
    logfile_fake_reset();
    display_fake_reset();
    eventlog_init();
    // The board's reboot ends the process; a death test sees on standard error what
    // happened before it.
    board_io_fake.on_reboot = [] {
      std::string delays;
      // Joins the waits with commas, so one wait of 20 tenths prints as "<20>" and a reboot
      // without a wait as "<>".
      for (int tenths : clock_fake.delays) {
        delays += (delays.empty() ? "" : ",") + std::to_string(tenths);
      }
      // The reboot happens in the death test's child process, whose memory the parent cannot see.
      // Whatever the test wants to check, the console text included, must therefore be printed
      // here.
      fprintf(stderr, "reboot: delays <%s> stores %d config_changes %d console %s\n",
              delays.c_str(), board_io_fake.store_calls, station_config.config_changes,
              serial_fake_sent(UART_RADIO).c_str());
    };
    // station_config is global and keeps what the previous test left in it, so it is emptied
    // before the defaults are filled in.
    station_config = StationConfig{};
    settings_set_defaults();
    shell_state_init();
    shell_init(command_table, station_config.station_id);
    // Leaves addressed mode, which is why this line still carries the start-up identifier KAV0.
    // run also discards the answer, so a test starts with nothing pending on the channel.
    run("KAV0 alone");
  }

  void TearDown() override {
    shell_state_init();
    BoardRootFixture::TearDown();
  }

  // Runs each line of lines (separated by carriage returns) and returns what came back.
  std::string run(const std::string& lines) {
    // The added carriage return ends the last line, so callers put "\r" only between lines. A
    // trailing blank in the text is kept, and it matters: "comment " passes an empty argument,
    // "comment" passes null.
    for (char c : lines + "\r") {
      shell_input(c);
    }
    std::string sent = serial_fake_sent(UART_RADIO);
    // Without clearing, the next call would return this answer again in front of its own.
    serial_fake_clear_sent(UART_RADIO);
    return sent;
  }
};

// One command line (or several), what the station answers, and a setting afterwards.
struct SettingCase {
  const char* lines;
  std::string output;
  // A function rather than a value, because the tables are built before SetUp has filled the
  // settings; the field must be read after the lines have run.
  std::function<long()> setting;
  long expected;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in its
// reports. Converting to std::string makes it print the text with "\r" escaped, instead of a
// pointer.
void PrintTo(const SettingCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.lines));
}

// Each case gets its own SetUp, so a refused value is expected to leave the start-up setting, not
// one from the case before.
class AdminSettingTest : public AdminTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(AdminSettingTest, AnswersAndSetting) {
  const SettingCase& c = GetParam();
  EXPECT_EQ(run(c.lines), c.output);
  EXPECT_EQ(c.setting(), c.expected);
}

long interval() {
  return station_config.sampling_interval;
}
long slot() {
  return station_config.tx_slot;
}
long retransmissions() {
  return station_config.retransmissions;
}
long awake_timeout() {
  return station_config.awake_timeout;
}
long sensors() {
  return station_config.sensors_active;
}
long contrast() {
  return station_config.lcd_contrast;
}
// The setting is held in seconds although the command takes hours.
long zone() {
  return station_config.time_zone;
}
long device() {
  return station_config.device_mode;
}
long baud() {
  return station_config.radio_baud_rate;
}
// Reads awake_time, the variable the awake command sets, which is not part of station_config;
// awake_timeout above is the stored setting behind txmode.
long awake() {
  return awake_time;
}
long changes() {
  return station_config.config_changes;
}

// Text without a leading number reads as 0 and falls below 15. 4294967311 is 2^32 + 15: cut to 32
// bits it would become 15 and be accepted, but held at the 32-bit limit it is refused. The bare
// word is refused by the shell before the handler runs, so it gives the error line alone, while a
// trailing blank reaches the handler as an empty text.
INSTANTIATE_TEST_SUITE_P(
    Interval, AdminSettingTest,
    ::testing::Values(SettingCase{"interval 14", kNotAllowed + kError, interval, 60},
                      SettingCase{"interval 15", "", interval, 15},
                      SettingCase{"interval 65535", "", interval, 65535},
                      SettingCase{"interval 65536", kNotAllowed + kError, interval, 60},
                      SettingCase{"interval -30", kNotAllowed + kError, interval, 60},
                      SettingCase{"interval abc", kNotAllowed + kError, interval, 60},
                      SettingCase{"interval 20x", "", interval, 20},
                      SettingCase{"interval +30", "", interval, 30},
                      // Read as the board reads it: 32 bits, held at the limit.
                      SettingCase{"interval 4294967311", kNotAllowed + kError, interval, 60},
                      SettingCase{"interval", kError, interval, 60},
                      SettingCase{"interval ", kNotAllowed + kError, interval, 60}));

// The number is cut to 16 bits before it is compared with the interval of 60: -1 becomes 65535 and
// is refused, 65556 becomes 20 and is stored. A slot equal to the interval is accepted. The last
// case raises the interval first, since 90 would be refused against 60. A refusal returns 0, so no
// error line follows the message.
INSTANTIATE_TEST_SUITE_P(
    Slot, AdminSettingTest,
    ::testing::Values(
        SettingCase{"slot", "Transmit slot: 40\r\n", slot, 40},
        SettingCase{"slot 60", "", slot, 60}, SettingCase{"slot 0", "", slot, 0},
        SettingCase{"slot 61", "Slot debe ser menor que el intervalo de muestreo\r\n", slot, 40},
        SettingCase{"slot -1", "Slot debe ser menor que el intervalo de muestreo\r\n", slot, 40},
        SettingCase{"slot 65556", "", slot, 20},
        SettingCase{"interval 100\rslot 90\rslot", "Transmit slot: 90\r\n", slot, 90}));

// Like slot, a refusal prints its own message and returns 0, so kError is not expected after it.
INSTANTIATE_TEST_SUITE_P(
    Retrans, AdminSettingTest,
    ::testing::Values(
        SettingCase{"retrans", "Retransmissions: 3\r\n", retransmissions, 3},
        SettingCase{"retrans 0", "Valor puede ser entre 1 y 10\r\n", retransmissions, 3},
        SettingCase{"retrans 11", "Valor puede ser entre 1 y 10\r\n", retransmissions, 3},
        SettingCase{"retrans 1", "", retransmissions, 1},
        SettingCase{"retrans 10\rretrans", "Retransmissions: 10\r\n", retransmissions, 10}));

// There is no range check, and the setting keeps 16 bits: 65537 is stored as 1. The last case sets
// 30 first, so that the final 0 is a change and not just the start-up value.
INSTANTIATE_TEST_SUITE_P(
    Txmode, AdminSettingTest,
    ::testing::Values(SettingCase{"txmode", "Transceiver mode: always on\r\n", awake_timeout, 0},
                      SettingCase{"txmode 120\rtxmode", "Transceiver mode: 120 seconds awake\r\n",
                                  awake_timeout, 120},
                      SettingCase{"txmode 65537", "", awake_timeout, 1},
                      SettingCase{"txmode 30\rtxmode 0", "", awake_timeout, 0}));

// Only the low 16 bits are kept: 70000 - 65536 = 4464. Text that is not a number reads as 0,
// whereas no argument at all gives 60.
INSTANTIATE_TEST_SUITE_P(Awake, AdminSettingTest,
                         ::testing::Values(SettingCase{"awake", "", awake, 60},
                                           SettingCase{"awake 5", "", awake, 5},
                                           SettingCase{"awake 70000", "", awake, 4464},
                                           SettingCase{"awake x", "", awake, 0}));

INSTANTIATE_TEST_SUITE_P(
    Nsensors, AdminSettingTest,
    ::testing::Values(SettingCase{"nsensors", kError, sensors, 4},
                      SettingCase{"nsensors 0", kNotAllowed + kError, sensors, 4},
                      SettingCase{"nsensors 5", kNotAllowed + kError, sensors, 4},
                      SettingCase{"nsensors 1", "", sensors, 1},
                      SettingCase{"nsensors 2", "", sensors, 2}));

// The number is cut to 8 bits before the LCD sees it: 300 - 256 = 44 is accepted, -1 becomes 255
// and is refused. 63 is the highest value the LCD takes here.
INSTANTIATE_TEST_SUITE_P(Contrast, AdminSettingTest,
                         ::testing::Values(SettingCase{"contrast", "51\r\n", contrast, 51},
                                           SettingCase{"contrast 64", kError, contrast, 51},
                                           SettingCase{"contrast -1", kError, contrast, 51},
                                           SettingCase{"contrast 63", "", contrast, 63},
                                           SettingCase{"contrast 300\rcontrast", "44\r\n", contrast,
                                                       44}));

// Hours are stored times 3600, so 12 gives 43200 and -3 gives -10800. A refusal prints no message
// of its own. The bare word answers with a framed reply, whose last four digits change with the
// text before them.
INSTANTIATE_TEST_SUITE_P(Zone, AdminSettingTest,
                         ::testing::Values(SettingCase{"zone -12", "", zone, -43200},
                                           SettingCase{"zone 12", "", zone, 43200},
                                           SettingCase{"zone 13", kError, zone, 0},
                                           SettingCase{"zone -13", kError, zone, 0},
                                           SettingCase{"zone", ":KAV0 zone 0 D51A\r\n", zone, 0},
                                           SettingCase{"zone -3\rzone", ":KAV0 zone -3 8E1D\r\n",
                                                       zone, -10800}));

// The words are compared with their case, and the empty text after a trailing blank counts as a
// wrong word, not as a request to show the mode.
INSTANTIATE_TEST_SUITE_P(
    Device, AdminSettingTest,
    ::testing::Values(SettingCase{"device", "Modo MARLUNE\r\n", device, 0},
                      SettingCase{"device kav", "Especifique KAV o TOLVENAR\r\n", device, 0},
                      SettingCase{"device TOLVENAR\rdevice", "Modo TOLVENAR\r\nModo TOLVENAR\r\n",
                                  device, 1},
                      SettingCase{"device TOLVENAR\rdevice KAV\rdevice",
                                  "Modo TOLVENAR\r\nModo KAV\r\nModo MARLUNE\r\n", device, 0},
                      SettingCase{"device TOLVENAR\rdevice tolvenar",
                                  "Modo TOLVENAR\r\nEspecifique KAV o TOLVENAR\r\n", device, 1},
                      SettingCase{"device ", "Especifique KAV o TOLVENAR\r\n", device, 0}));

INSTANTIATE_TEST_SUITE_P(
    Baudrate, AdminSettingTest,
    ::testing::Values(SettingCase{"baudrate", "Baudrate: 0\r\n", baud, 0},
                      SettingCase{"baudrate 19200\rbaudrate", "Baudrate: 19200\r\n", baud, 19200},
                      SettingCase{"baudrate -5\rbaudrate", "Baudrate: -5\r\n", baud, -5}));

// The argument is ignored, so "commit x" counts like "commit".
INSTANTIATE_TEST_SUITE_P(Commit, AdminSettingTest,
                         ::testing::Values(SettingCase{"commit", "", changes, 1},
                                           SettingCase{"commit\rcommit x", "", changes, 2}));

// The sum is made in unsigned 16 bits, where 32767 + 1 is 32768; stored back in the signed field,
// that reads as -32768.
TEST_F(AdminTest, CommitCallsTheStoreHookAndWrapsAt16Bits) {
  station_config.config_changes = 32767;
  EXPECT_EQ(run("commit"), "");
  EXPECT_EQ(station_config.config_changes, -32768);
  EXPECT_EQ(board_io_fake.store_calls, 1);
}

TEST_F(AdminTest, ContrastGoesToTheLcdOnlyWithAnArgument) {
  run("contrast\rcontrast 300\rcontrast 64");
  // Three lines but two calls: the bare word shows the setting without touching the LCD. The
  // refused 64 still counts, since it is the LCD that refuses it.
  EXPECT_EQ(display_fake_count("lcd_set_contrast"), 2);
  EXPECT_EQ(display_fake_count("lcd_set_contrast 44"), 1);
  EXPECT_EQ(display_fake_count("lcd_set_contrast 64"), 1);
  EXPECT_EQ(display_fake_contrast(), 44) << "64 is refused and changes nothing";
  EXPECT_EQ(station_config.lcd_contrast, 44);
}

TEST_F(AdminTest, DateShowsTheCalendarClockOrHandsANumberToTheClockHook) {
  clock_fake.now = 1425637426;
  EXPECT_EQ(run("date"), "1425637426\r\n");
  EXPECT_EQ(run("date -v"), "Vie 06 Mar 2015 10:23:46\r\n");
  // The long form shows the clock's own time, so a zone of three hours must leave the text as it
  // was.
  station_config.time_zone = 3 * 3600;
  EXPECT_EQ(run("date -v"), "Vie 06 Mar 2015 10:23:46\r\n");
  // "-V" is not the "-v" option, so it is read as a number, gives 0 and reaches the clock hook as
  // the second entry.
  EXPECT_EQ(run("date 12345\rdate -V"), "");
  EXPECT_EQ(clock_fake.set_times, (std::vector<int32_t>{12345, 0}));
}

TEST_F(AdminTest, UptimeIgnoresItsArgument) {
  clock_fake.seconds = 4711;
  EXPECT_EQ(run("uptime\ruptime now"), "4711\r\n4711\r\n");
}

// The handler just raises this flag; switching the transceiver off is left to the main loop.
TEST_F(AdminTest, SleepAsksTheLoopToSwitchTheTransceiverOff) {
  EXPECT_EQ(run("sleep"), "");
  EXPECT_TRUE(transceiver_off_request);
}

TEST_F(AdminTest, LogListsTheEventLogWhateverTheArgument) {
  EXPECT_EQ(run("log\rlog all"), "No hay eventos registrados\r\nNo hay eventos registrados\r\n");
  clock_fake.now = 1425637426;
  // The entry is stamped with the clock's time when it is added, and the number is printed behind
  // the text.
  eventlog_add("Error reading sensor", 1);
  EXPECT_EQ(run("log 5"), "Vie 06 Mar 2015 10:23:46 Error reading sensor 1\r\n");
}

// With no image file, the EEPROM reads as 80 bytes of 0xFF. None of them is a NUL, so the text
// ends at the extra zero byte the handler keeps behind its buffer. Reading must not create the
// image.
TEST_F(AdminTest, CommentWithoutImageShowsErasedMemory) {
  EXPECT_EQ(run("comment"), std::string(80, '\xFF') + "\r\n");
  EXPECT_FALSE(file_exists("etc/marlune/internal_eeprom.img"));
}

TEST_F(AdminTest, CommentIsStoredWithItsNulAndShownVerbatim) {
  EXPECT_EQ(run("comment jaula 4 %s%n%x"), "");
  EXPECT_EQ(run("comment"), "jaula 4 %s%n%x\r\n");
  std::string image = read_file("etc/marlune/internal_eeprom.img");
  // The comment starts at byte 108 of the image and takes 14 characters plus its NUL. This is an
  // ASSERT because substr(108) throws when the image is shorter than that.
  ASSERT_EQ(image.size(), 108u + 15u);
  EXPECT_EQ(image.substr(108), std::string("jaula 4 %s%n%x", 15));
  // A shorter comment ends at its own NUL; the older bytes behind it stay unseen.
  EXPECT_EQ(run("comment ab\rcomment"), "ab\r\n");
}

// The trailing blank passes an empty text, so a lone NUL is stored over the "a" of "abc", and the
// comment then shows as an empty line.
TEST_F(AdminTest, EmptyCommentIsAnArgument) {
  run("comment abc");
  EXPECT_EQ(run("comment \rcomment"), "\r\n");
}

TEST_F(AdminTest, CommentThatCannotBeStoredIsACommandError) {
  // Without its folder the image cannot be opened for writing, so the handler returns 1. The
  // explanation goes to standard output, not to the radio, which gets just the error line.
  std::filesystem::remove_all(root_ + "/etc/marlune");
  std::string answer;
  CapturedOutput printed = capture_output([&] { answer = run("comment lost"); });
  EXPECT_EQ(answer, kError);
  EXPECT_EQ(printed.out, "Error opening eeprom image for writing.\n");
  // The station goes on answering.
  EXPECT_EQ(run("retrans"), "Retransmissions: 3\r\n");
}

// The id tests run in addressed mode: the identifier is what the shell answers to.
class AdminIdTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The base SetUp left the shell in standalone mode, and a second "alone" switches it back.
    // From here each line must begin with the identifier.
    run("alone");
  }
};

TEST_F(AdminIdTest, ShowsTheIdentifier) {
  EXPECT_EQ(run("KAV0 id"), "KAV0\r\n");
}

TEST_F(AdminIdTest, KeepsSevenCharactersPaddedWithNuls) {
  EXPECT_EQ(run("KAV0 id ABCDEFGHIJ"), "");
  EXPECT_EQ(std::string(station_config.station_id), "ABCDEFG");
  EXPECT_EQ(run("ABCDEFG id XY"), "");
  // Compares all eight bytes, since a comparison up to the first NUL would not notice "CDEFG" left
  // over from the longer identifier.
  EXPECT_EQ(std::string(station_config.station_id, SETTINGS_STATION_ID_SIZE),
            std::string("XY\0\0\0\0\0\0", 8));
  // The next line is addressed to the new identifier, and replies carry it.
  EXPECT_EQ(run("KAV0 id"), "");
  EXPECT_EQ(run("XY id"), "XY\r\n");
  EXPECT_EQ(run("XY zone"), ":XY zone 0 17BF\r\n");
}

// An identifier that the shell could not be addressed by is refused: empty (every empty
// line would answer), or with a blank (no addressed line would reach the shell).
TEST_F(AdminIdTest, EmptyIdentifierAndIdentifierWithABlankAreRefused) {
  // Covers an empty argument, a blank inside and a blank at the end; the last shows that the shell
  // passes trailing blanks on to the handler.
  for (const char* line : {"KAV0 id ", "KAV0 id A B", "KAV0 id AB "}) {
    EXPECT_EQ(run(line), kError) << line;
    EXPECT_EQ(std::string(station_config.station_id), "KAV0") << line;
  }
  EXPECT_EQ(run("KAV0 retrans"), "Retransmissions: 3\r\n") << "still addressed as before";
}

TEST_F(AdminIdTest, IdentifierWithASlashIsRefused) {
  EXPECT_EQ(run("KAV0 id ../x"), kError);
  EXPECT_EQ(run("KAV0 id a/b"), kError);
  EXPECT_EQ(run("KAV0 id /"), kError);
  EXPECT_EQ(std::string(station_config.station_id), "KAV0");
}

// "%s%n" holds neither a slash nor a blank, so it is a valid identifier. It must come back
// unchanged both from the id command and from the shell's own "command not found" message.
TEST_F(AdminIdTest, IdentifierIsPrintedNotUsedAsFormat) {
  EXPECT_EQ(run("KAV0 id %s%n"), "");
  EXPECT_EQ(run("%s%n id"), "%s%n\r\n");
  EXPECT_EQ(run("%s%n bogus"), "%s%n bogus: command not found\r\n");
}

// "reboot " passes an empty text, which unlike null does not reboot, and "Please" fails on its
// capital. The unchanged config_changes shows that no factory request was left behind.
TEST_F(AdminTest, RebootWithAnyOtherWordDoesNothing) {
  EXPECT_EQ(run("reboot now"), "");
  EXPECT_EQ(run("reboot "), "");
  EXPECT_EQ(run("reboot Please"), "");
  EXPECT_TRUE(clock_fake.delays.empty());
  EXPECT_EQ(station_config.config_changes, 0);
}

// Each EXPECT_EXIT runs its line in a child process, so the second starts from the same state as
// the first. 20 tenths are the 2 s wait, and no settings are stored on this path.
TEST_F(AdminTest, RebootWaitsTwoSecondsThenEnds) {
  EXPECT_EXIT(run("reboot"), testing::ExitedWithCode(0),
              "reboot: delays <20> stores 0 config_changes 0 console Rebooting\\.\\.\\.");
  EXPECT_EXIT(run("reboot please"), testing::ExitedWithCode(0),
              "reboot: delays <20> stores 0 config_changes 0 console Rebooting\\.\\.\\.");
}

// The request is the value -1 in config_changes, which has to be set before the one store call so
// that it is stored with the settings. The empty "<>" shows there is no wait.
TEST_F(AdminTest, RebootFactoryAsksForFactorySettingsAndEndsAtOnce) {
  EXPECT_EXIT(run("reboot factory"), testing::ExitedWithCode(0),
              "reboot: delays <> stores 1 config_changes -1 console Setting factory "
              "defaults\\.\\.\\.");
}

TEST(BuildRevisionTest, TextsHaveTheirForms) {
  std::string station = build_revision_station;
  EXPECT_TRUE(std::regex_match(station, std::regex("[0-9a-f]{12}"))) << station;
  // The second text is a decimal number, a colon and the station's revision; regex_match has to
  // match the whole text, so nothing may follow.
  EXPECT_TRUE(std::regex_match(build_revision_quillbox, std::regex("[0-9]+:" + station)))
      << build_revision_quillbox;
}

// The start-up settings, no configuration file read, no EEPROM image.
TEST_F(AdminTest, StatusOfAStationWithStartUpSettings) {
  std::string expected = std::string("\r\nVersion ") + build_revision_station + "\r\n" +
                         "Quillbox version " + build_revision_quillbox + "\r\n" +
                         std::string(80, '\xFF') + "\r\n" + kStartupStatusTail;
  EXPECT_EQ(run("status"), expected);
  // The argument is ignored, and an equal second answer also shows that printing the status
  // changes nothing.
  EXPECT_EQ(run("status anything"), expected);
}

TEST_F(AdminTest, StatusFollowsTheSettings) {
  run("comment jaula norte\rdevice TOLVENAR\rtxmode 30\rnsensors 2\rcommit");
  StationConfig& c = station_config;
  c.use_saturation = 1;
  // The third number switches injection on for that sensor; it gives the "1 0" in the status. With
  // two active sensors, the limits of the other two must not appear.
  c.sensor[0] = {75.0f, 90.0f, 1};
  c.sensor[1] = {80.5f, 95.25f, 0};
  c.sensor_class = SENSOR_CLASS_ANALOG;
  c.valve_type = 0;
  c.salinity = 35.0f;
  c.fixed_temperature = 15.5f;
  c.time_zone = -5400;  // whole hours, toward zero
  std::string status = run("status");
  // Most pieces begin with the line end before them and finish with their own, so they match whole
  // lines and not the tail of a longer one.
  for (const char* line : {
           "\r\njaula norte\r\n\r\nID equipo: KAV0\r\nModo TOLVENAR\r\n",
           "\r\nCambios de configuracion: 1\r\n",
           "\r\nTiempo de transmision: encendido 30 segundos\r\n",
           "\r\nClase sensores en uso: Analogicos\r\nSensores activos: 2\r\n",
           "\r\nMinimo de oxigeno: 75.00 80.50 %\r\n",
           "\r\nMaximo de oxigeno: 90.00 95.25 %\r\n",
           "\r\nInyeccion activa (por sensor): 1 0 \r\n",
           "\r\nTipo de valvula: normalmente cerrada\r\n",
           "\r\nSalinidad: 35.00\r\n",
           "\r\nTemperatura por defecto: 15.50\r\n",
           "\r\nZona horaria: -1\r\n",
       }) {
    EXPECT_NE(status.find(line), std::string::npos) << line << "\nin\n" << status;
  }
}

// Class 0 is neither analog nor smart, so the label stays with nothing behind it and the next item
// still starts on a new line.
TEST_F(AdminTest, StatusShowsNoClassForAnUnknownOne) {
  station_config.sensor_class = 0;
  EXPECT_NE(run("status").find("\r\nClase sensores en uso: \r\nSensores activos: 4\r\n"),
            std::string::npos);
}

}  // namespace
