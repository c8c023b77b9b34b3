// The daemon's build of the configuration file (library settings).
#include "settings/configuration_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "settings/settings_test_support.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

// Runs the daemon's splitter, reader and writer on real files and checks the records, the bytes
// written and the messages printed. The reader tests write a short file, copy the record before
// the read, apply the expected change to the copy and compare the two, so a field changed by
// mistake can show as well. The writer tests go the other way, from a record to the text of the
// file. Failure tests also check that the record or the old file is as it was. One test works on
// the global station_config, which the fixture saves and puts back; the others use records of
// their own.
constexpr const char kPath[] = "etc/marlune.cfg";

// What config_file_write makes of the start-up values.
const std::string kDefaultFile =
    kStartValuesFileWithoutValveType + "valve_type        = normally_open\n";

// Guards station_config, which the limits test overwrites, so that no test starts from values
// another one left there.
class ConfigurationFileTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    saved_ = station_config;
  }
  void TearDown() override {
    station_config = saved_;
    BoardRootFixture::TearDown();
  }

  StationConfig saved_;
};

// Calls the splitter alone, without a file. A null key or value in the table means that the
// splitter must return nullptr, which differs from an empty string.
TEST(ConfigFileSplitTest, KeyAndValueOfALine) {
  struct Case {
    const char* line;
    const char* key;    // nullptr: no key
    const char* value;  // nullptr: no value
  };
  // With "=5" the key scan stops at once and the '=' becomes a NUL, so the key is empty but not
  // null. In "location = a = b" only the first '=' divides, and the value keeps the second. A lone
  // "x" survives because trimming never cuts a line's first character.
  const Case cases[] = {
      {"tx_slot=25", "tx_slot", "25"},
      {"  tx_slot   =   25  ", "tx_slot", "25"},
      {"\ttx_slot\t=\t25\r\n", "tx_slot", "25"},
      {"tx_slot extra words = 25", "tx_slot", "25"},
      {"station_id = AB CD\n", "station_id", "AB CD"},
      {"location = a = b", "location", "a = b"},
      {"=5", "", "5"},
      {"tx_slot 25", "tx_slot", nullptr},
      {"tx_slot =", "tx_slot", nullptr},
      {"tx_slot =   \n", "tx_slot", nullptr},
      {"tx_slot", "tx_slot", nullptr},
      {"x", "x", nullptr},
      {"", nullptr, nullptr},
      {" ", nullptr, nullptr},
      {" \t\r\n", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The splitter writes NULs into the line, so it needs a writable copy of the literal. Key and
    // value point into this buffer, which must live until the checks below are done.
    std::string buffer = c.line;
    ConfigFileLine line = config_file_split(buffer.data());
    if (c.key == nullptr) {
      EXPECT_EQ(line.key, nullptr) << '"' << c.line << '"';
    } else {
      ASSERT_NE(line.key, nullptr) << '"' << c.line << '"';
      EXPECT_STREQ(line.key, c.key) << '"' << c.line << '"';
    }
    if (c.value == nullptr) {
      EXPECT_EQ(line.value, nullptr) << '"' << c.line << '"';
    } else {
      ASSERT_NE(line.value, nullptr) << '"' << c.line << '"';
      EXPECT_STREQ(line.value, c.value) << '"' << c.line << '"';
    }
  }
}

// Each case names the file's text and the change it should make to a record; an empty change means
// that the line is ignored.
TEST_F(ConfigurationFileTest, LinesOfAFileAndWhatTheyChange) {
  struct Case {
    const char* file;
    std::function<void(StationConfig&)> change;  // applied to the record before the read
  };
  // Integers keep only the bits that fit the field: 300 is 256 + 44, so lcd_contrast becomes 44,
  // and 4294967321 is 2^32 + 25, so tx_slot becomes 25. 10^20 is a multiple of 2^20, so 10^20 + 25
  // still ends in 25. Keys are compared exactly and there is no comment syntax: "#tx_slot" is
  // simply an unknown key. Texts are cut to leave room for the NUL, so station_id keeps 7
  // characters and location 19.
  const Case cases[] = {
      {"tx_slot=25\n", [](StationConfig& c) { c.tx_slot = 25; }},
      {"  tx_slot   =   25  \n", [](StationConfig& c) { c.tx_slot = 25; }},
      {"tx_slot extra words = 25\n", [](StationConfig& c) { c.tx_slot = 25; }},
      {"tx_slot = 25\r\n", [](StationConfig& c) { c.tx_slot = 25; }},
      {"tx_slot 25\n", [](StationConfig&) {}},
      {"tx_slot =\n", [](StationConfig&) {}},
      {"TX_SLOT = 25\n", [](StationConfig&) {}},
      {"#tx_slot = 25\n", [](StationConfig&) {}},
      {"tx_slot = 25\ntx_slot = 30\n", [](StationConfig& c) { c.tx_slot = 30; }},
      {"tx_slot = abc\n", [](StationConfig& c) { c.tx_slot = 0; }},
      {"tx_slot = 12abc\n", [](StationConfig& c) { c.tx_slot = 12; }},
      {"tx_slot = +7\n", [](StationConfig& c) { c.tx_slot = 7; }},
      // Integers keep the field's low bits; a negative value wraps, a huge one too.
      {"lcd_contrast = 300\n", [](StationConfig& c) { c.lcd_contrast = 44; }},
      {"sensors_active = -1\n", [](StationConfig& c) { c.sensors_active = 255; }},
      {"tx_slot = 4294967321\n", [](StationConfig& c) { c.tx_slot = 25; }},
      {"awake_timeout = 100000000000000000025\n", [](StationConfig& c) { c.awake_timeout = 25; }},
      {"station_id = AB CD\n", [](StationConfig& c) { strcpy(c.station_id, "AB CD"); }},
      {"station_id = ABCDEFGHIJ\n", [](StationConfig& c) { strcpy(c.station_id, "ABCDEFG"); }},
      {"location =\n", [](StationConfig&) {}},
      {"location = Ria de Arousa Norte Sur\n",
       [](StationConfig& c) { strcpy(c.location, "Ria de Arousa Norte"); }},
      {"time_zone = -3\n", [](StationConfig& c) { c.time_zone = -3 * 3600; }},
      {"time_zone = 5\n", [](StationConfig& c) { c.time_zone = 5 * 3600; }},
      {"fixed_temperature = 10.25\n", [](StationConfig& c) { c.fixed_temperature = 10.25f; }},
      {"salinity = 35.5e-1x\n", [](StationConfig& c) { c.salinity = 3.55f; }},
      {"salinity = -.5\n", [](StationConfig& c) { c.salinity = -0.5f; }},
      {"salinity = 2e\n", [](StationConfig& c) { c.salinity = 2.0f; }},
      {"salinity = salt\n", [](StationConfig& c) { c.salinity = 0.0f; }},
      // Not decimal numbers: no limit may become not-a-number or an infinity by a word.
      {"oxygen_low_1 = nan\n", [](StationConfig& c) { c.sensor[0].oxygen_low = 0.0f; }},
      {"oxygen_high_1 = inf\n", [](StationConfig& c) { c.sensor[0].oxygen_high = 0.0f; }},
      {"salinity = 0x10\n", [](StationConfig& c) { c.salinity = 0.0f; }},
      {"valve_type = Normally_Open\n", [](StationConfig&) {}},
      {"valve_type = normally_close\n", [](StationConfig& c) { c.valve_type = 0; }},
      {"valve_type = normally_close\nvalve_type = Normally_Open\n",
       [](StationConfig& c) { c.valve_type = 0; }},
      {"valve_type = normally_close\nvalve_type = normally_open\n", [](StationConfig&) {}},
      {"lcd_contrast = 40", [](StationConfig& c) { c.lcd_contrast = 40; }},
      {"", [](StationConfig&) {}},
      {"\n\nx\nunknown_key = 1\n", [](StationConfig&) {}},
      {"sampling_interval = 30\nsensors_active = 2\nawake_timeout = 20\nlog_interval = 600\n"
       "injection_period = 250\nuse_saturation = 1\nretransmissions = 2\n"
       "oxygen_low_2 = 5.5\noxygen_low_3 = 5.75\noxygen_low_4 = 6\n"
       "oxygen_high_2 = 9.5\noxygen_high_3 = 9.75\noxygen_high_4 = 10\n"
       "smart_sensor_retries = 5\n",
       [](StationConfig& c) {
         // One file with many keys, each with a value of its own, so that a key stored in the
         // wrong field, such as another sensor's limit, does not go unseen.
         c.sampling_interval = 30;
         c.sensors_active = 2;
         c.awake_timeout = 20;
         c.log_interval = 600;
         c.injection_period = 250;
         c.use_saturation = 1;
         c.retransmissions = 2;
         c.sensor[1].oxygen_low = 5.5f;
         c.sensor[2].oxygen_low = 5.75f;
         c.sensor[3].oxygen_low = 6.0f;
         c.sensor[1].oxygen_high = 9.5f;
         c.sensor[2].oxygen_high = 9.75f;
         c.sensor[3].oxygen_high = 10.0f;
         c.smart_sensor_retries = 5;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.file << '"');
    write_file(kPath, c.file);
    // A new record for each case keeps the changes of one file out of the next comparison.
    StationConfig record = settings_test_start_record();
    // Copied before the read, so every field the case does not change must come through the read
    // as it was.
    StationConfig expected = record;
    c.change(expected);
    // Every successful read counts, known keys in the file or not.
    expected.config_changes = 1;
    ASSERT_EQ(config_file_read(kPath, &record), 1);
    expect_same_settings(expected, record);
  }
}

// The reader's buffer holds 255 characters and a NUL, so what follows the 255th character is
// handled as a new line. The test places keys exactly on that border.
TEST_F(ConfigurationFileTest, LongLinesAreTakenIn255CharacterPieces) {
  // Fills the first piece exactly. It has no '=' and changes nothing, and "tx_slot = 25" behind it
  // is then read as a line of its own.
  const std::string x_run(CONFIG_FILE_LINE_PIECE, 'x');
  const std::string contrast = "lcd_contrast = 40";
  // The setting has 17 characters, so 238 blanks bring it to 255. Trimming removes them, and
  // "retransmissions = 7" starts the next piece.
  const std::string padded_contrast =
      contrast + std::string(CONFIG_FILE_LINE_PIECE - contrast.size(), ' ');
  // "location = " takes 11 characters, which leaves 244 of the 300 L's in the first piece. The
  // other 56 form a second piece without '=', which is ignored and cannot overwrite the location.
  write_file(kPath, x_run + "tx_slot = 25\n" + padded_contrast + "retransmissions = 7\n" +
                        "location = " + std::string(300, 'L') + "\n");
  StationConfig record = settings_test_start_record();
  StationConfig expected = record;
  expected.tx_slot = 25;
  expected.lcd_contrast = 40;
  expected.retransmissions = 7;
  // The field holds one character less than its size, here 19 L's and the NUL.
  strcpy(expected.location, std::string(SETTINGS_LOCATION_SIZE - 1, 'L').c_str());
  expected.config_changes = 1;
  ASSERT_EQ(config_file_read(kPath, &record), 1);
  expect_same_settings(expected, record);
}

// The reader stores a number as it comes, and settings_apply_limits corrects it afterwards.
// Narrowing to the field therefore happens before the limits are checked.
TEST_F(ConfigurationFileTest, SamplingIntervalAndSensorCountAfterTheLimits) {
  struct Case {
    const char* line;
    uint16_t sampling_interval;
    uint8_t sensors_active;
  };
  // 65556 wraps to 20 in 16 bits and is accepted, while -1 wraps to 65535 and falls back to 60. In
  // the 8-bit sensor count 258 becomes 2, which is valid, whereas 0 and 7 end as 4.
  const Case cases[] = {
      {"sampling_interval = 5\n", 60, 4},     {"sampling_interval = 15\n", 15, 4},
      {"sampling_interval = 65535\n", 60, 4}, {"sampling_interval = 65556\n", 20, 4},
      {"sampling_interval = -1\n", 60, 4},    {"sensors_active = 0\n", 60, 4},
      {"sensors_active = 7\n", 60, 4},        {"sensors_active = 258\n", 60, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(kPath, c.line);
    // The order matters: the defaults clear what the case before left, the read goes over them,
    // and the limits judge the result. The global record is used because the two settings calls
    // take no record.
    settings_set_defaults();
    ASSERT_EQ(config_file_read(kPath, &station_config), 1);
    settings_apply_limits();
    EXPECT_EQ(station_config.sampling_interval, c.sampling_interval);
    EXPECT_EQ(station_config.sensors_active, c.sensors_active);
  }
}

// Compares the whole text, so a change in the order of the keys, the column of the '=' or the
// number of decimals fails here.
TEST_F(ConfigurationFileTest, StartValuesAreWrittenByteForByte) {
  StationConfig record = settings_test_defaults_record();
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_EQ(read_file(kPath), kDefaultFile);
}

// Checks one written line for each changed field, mostly where the stored value and its text
// differ.
TEST_F(ConfigurationFileTest, NumbersAndWordsAsWritten) {
  struct Case {
    std::function<void(StationConfig&)> change;
    const char* line;
  };
  // Time zones are stored in seconds and written in hours: 5400 / 3600 is 1.5 and is written as 1.
  // The writer compares valve_type only with normally open, so 2 is written as normally_close just
  // like 0. The station_id case fills all 8 bytes without a NUL, and the writer takes 7 of them,
  // so the H is lost.
  const Case cases[] = {
      {[](StationConfig& c) { c.time_zone = -3 * 3600; }, "time_zone         = -3\n"},
      // Part hours are cut toward zero.
      {[](StationConfig& c) { c.time_zone = 5400; }, "time_zone         = 1\n"},
      {[](StationConfig& c) { c.time_zone = -5400; }, "time_zone         = -1\n"},
      // 10.25 is exact in binary; the platform rounds the tie to even.
      {[](StationConfig& c) { c.fixed_temperature = 10.25f; }, "fixed_temperature = 10.2\n"},
      {[](StationConfig& c) { c.fixed_temperature = -1.96f; }, "fixed_temperature = -2.0\n"},
      {[](StationConfig& c) { c.salinity = 35.555f; }, "salinity          = 35.56\n"},
      {[](StationConfig& c) { c.sensor[3].oxygen_high = 12.5f; }, "oxygen_high_4     = 12.50\n"},
      {[](StationConfig& c) { c.valve_type = 0; }, "valve_type        = normally_close\n"},
      {[](StationConfig& c) { c.valve_type = 2; }, "valve_type        = normally_close\n"},
      {[](StationConfig& c) { c.sampling_interval = 65535; }, "sampling_interval = 65535\n"},
      {[](StationConfig& c) { c.lcd_contrast = 255; }, "lcd_contrast      = 255\n"},
      // An identifier that fills its field to the last byte still ends at the field.
      {[](StationConfig& c) { memcpy(c.station_id, "ABCDEFGH", SETTINGS_STATION_ID_SIZE); },
       "station_id        = ABCDEFG\n"},
      {[](StationConfig& c) { strcpy(c.location, "Ria de Vigo"); },
       "location          = Ria de Vigo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StationConfig record = settings_test_defaults_record();
    c.change(record);
    ASSERT_EQ(config_file_write(kPath, &record), 1);
    const std::string text = read_file(kPath);
    // The expected line includes its line feed, so "= 1" cannot match the start of a longer number
    // such as "= 15".
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

TEST_F(ConfigurationFileTest, WrittenFileReadsBackIntoTheSameSettings) {
  StationConfig written = settings_test_defaults_record();
  written.sampling_interval = 120;
  written.sensors_active = 3;
  written.awake_timeout = 30;
  written.tx_slot = 55;
  written.log_interval = 900;
  strcpy(written.station_id, "KAV7");
  written.injection_period = 150;
  written.lcd_contrast = 40;
  written.salinity = 33.25f;
  written.fixed_temperature = 12.5f;
  written.use_saturation = 1;
  written.retransmissions = 2;
  // Gives every sensor limits of its own, exact in binary and in two decimals; n = 3 gives 6.75
  // and 10.5. Mixed-up sensors would then fail the comparison.
  for (int n = 0; n < SETTINGS_SENSOR_COUNT; ++n) {
    written.sensor[n].oxygen_low = 6.0f + 0.25f * n;
    written.sensor[n].oxygen_high = 9.0f + 0.5f * n;
  }
  written.time_zone = -3 * 3600;
  strcpy(written.location, "Ria de Arousa");
  written.smart_sensor_retries = 4;
  written.valve_type = 0;
  ASSERT_EQ(config_file_write(kPath, &written), 1);

  // Fields that are not in the file keep the reader's values.
  StationConfig read = settings_test_start_record();
  // Not 1 beforehand, which shows that a read sets the counter to 1 and neither keeps it nor adds
  // to it.
  read.config_changes = 7;
  read.sensor_class = SENSOR_CLASS_ANALOG;
  read.device_mode = DEVICE_MODE_TOLVENAR;
  read.radio_baud_rate = 1200;
  read.sensor[2].injection_enabled = 0;
  // Starts from the written record, then takes the reader's own values for the fields the file
  // does not carry.
  StationConfig expected = written;
  expected.config_changes = 1;
  expected.sensor_class = SENSOR_CLASS_ANALOG;
  expected.device_mode = DEVICE_MODE_TOLVENAR;
  expected.radio_baud_rate = 1200;
  expected.sensor[2].injection_enabled = 0;
  ASSERT_EQ(config_file_read(kPath, &read), 1);
  expect_same_settings(expected, read);
}

// An empty location is written as a key with nothing behind the '='. The splitter gives no value
// for such a line and the reader skips it, so an empty text in the file cannot clear a location
// already set.
TEST_F(ConfigurationFileTest, EmptyLocationWrittenAndReadBackKeepsTheReadersLocation) {
  StationConfig written = settings_test_defaults_record();
  ASSERT_EQ(config_file_write(kPath, &written), 1);
  StationConfig read = settings_test_defaults_record();
  strcpy(read.location, "Fiordo");
  ASSERT_EQ(config_file_read(kPath, &read), 1);
  EXPECT_STREQ(read.location, "Fiordo");
}

// The open fails before any line is read. The daemon's build reports this on standard output, and
// standard error must stay empty.
TEST_F(ConfigurationFileTest, MissingFileIsReportedOnStandardOutputAndChangesNothing) {
  StationConfig record = settings_test_start_record();
  const StationConfig before = record;
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(config_file_read("etc/missing.cfg", &record), 0); });
  EXPECT_EQ(printed.err, "");
  EXPECT_EQ(printed.out, "Error opening etc/missing.cfg for reading\n");
  expect_same_settings(before, record);
}

TEST_F(ConfigurationFileTest, FileThatCannotBeReadIsReportedAndChangesNothing) {
  // A folder opens for reading, but every read of it fails.
  StationConfig record = settings_test_start_record();
  const StationConfig before = record;
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(config_file_read("etc/marlune", &record), 0); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // reason behind the path is left open.
  EXPECT_EQ(printed.out.rfind("Error reading etc/marlune: ", 0), 0u) << printed.out;
  EXPECT_EQ(printed.err, "");
  expect_same_settings(before, record);
}

// What stands in the file's place must be a regular file of a sane size: anything else is
// refused whole, with nothing applied, and without blocking or reading for ever.
TEST_F(ConfigurationFileTest, OnlyARegularFileOfASaneSizeIsRead) {
  struct Case {
    const char* name;
    // Puts the case's object at kPath, where the reader will look for its file.
    std::function<void()> make;
    std::string message;
  };
  // 71694 bytes, over the bound of 65536. Its first line is a valid setting, so the unchanged
  // record shows that nothing was applied before the refusal.
  const std::string big_line = "tx_slot = 25\n" + std::string(70 * 1024, '#') + "\n";
  const Case cases[] = {
      {"a link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kPath), 0); },
       "Error reading etc/marlune.cfg: not a regular file\n"},
      {"a FIFO nobody writes", [] { ASSERT_EQ(mkfifo(kPath, 0644), 0); },
       "Error reading etc/marlune.cfg: not a regular file\n"},
      {"a file far larger than any configuration", [&] { write_file(kPath, big_line); },
       "Error reading etc/marlune.cfg: larger than 65536 bytes\n"},
  };
  for (const Case& c : cases) {
    // Must come before make: symlink and mkfifo fail on a name that is taken, and write_file would
    // otherwise open the FIFO left by the case before. On the first pass there may be nothing to
    // remove, so the result is not checked.
    unlink(kPath);
    c.make();
    StationConfig record = settings_test_start_record();
    const StationConfig before = record;
    // Starts as neither of the reader's results, so 0 can only come from the call.
    int result = -1;
    CapturedOutput printed = capture_output([&] { result = config_file_read(kPath, &record); });
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(printed.out, c.message) << c.name;
    expect_same_settings(before, record);
  }
  unlink(kPath);
  // 61454 bytes, still within the bound. The long run of '#' is read in pieces that have no '='
  // and so change nothing.
  write_file(kPath, "tx_slot = 25\n" + std::string(60 * 1024, '#') + "\n");
  StationConfig record = settings_test_start_record();
  EXPECT_EQ(config_file_read(kPath, &record), 1) << "a large file within the bound is read";
  EXPECT_EQ(record.tx_slot, 25);
}

// The old file is longer than the new one, so leftover text would show in the comparison. The mode
// 0600 must be carried over to the new file, because the rename puts another file in the old one's
// place.
TEST_F(ConfigurationFileTest, RewriteReplacesTheWholeFileAndKeepsItsPermissions) {
  write_file(kPath, std::string(4000, '#') + "\n");
  ASSERT_EQ(chmod(kPath, 0600), 0);
  StationConfig record = settings_test_defaults_record();
  ASSERT_EQ(config_file_write(kPath, &record), 1);
  EXPECT_EQ(read_file(kPath), kDefaultFile);
  // The rename uses up the temporary name, so finding it here would mean the new file was not
  // moved into place.
  EXPECT_FALSE(file_exists(std::string(kPath) + ".new"));
  struct stat info;
  ASSERT_EQ(stat(kPath, &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Holds the size of any file this process writes to a few bytes while it lives, so that
// writing the configuration runs out of room part-way.
class FileSizeLimit {
 public:
  // Lowers only the soft limit and leaves the hard one, so the destructor can raise it again
  // without special rights.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit a write fails with EFBIG instead of killing the process.
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back before the signal handler, so there is no moment when the low limit
    // applies while SIGXFSZ could end the process.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_handler_);
  }

 private:
  // Holds the soft and the hard limit as they were, both for building the lowered one and for
  // restoring.
  rlimit saved_;
  sighandler_t previous_handler_;
};

// Makes the writer fail at two stages, before the new file is open and while its lines are written
// out. Both must return 0, leave the old file's text as it was and leave nothing under the
// temporary name.
TEST_F(ConfigurationFileTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string old_file = "tx_slot = 25\nstation_id = OLD1\n";
  struct Case {
    const char* name;
    bool new_name_taken;  // a folder stands where the new file would go
    rlim_t size_limit;    // bytes a file of this process may grow to
    const char* message_start;
  };
  // A folder at the ".new" name makes fopen fail, yet the message names the configuration file
  // itself. In the second case the file needs more than 100 bytes, so writing fails part-way and
  // the writer removes what it had begun.
  const Case cases[] = {
      {"new file cannot be opened", true, RLIM_INFINITY,
       "Error opening etc/marlune.cfg for writing\n"},
      {"medium full part-way", false, 100, "Error writing etc/marlune.cfg: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from a whole old file, which the check after the write compares byte
    // for byte.
    write_file(kPath, old_file);
    if (c.new_name_taken) {
      ASSERT_EQ(mkdir("etc/marlune.cfg.new", 0755), 0);
    }
    StationConfig record = settings_test_defaults_record();
    int result;
    CapturedOutput printed = capture_output([&] {
      // Lives only inside the lambda, so the normal limit is back before the checks and the next
      // case's write_file.
      FileSizeLimit limit(c.size_limit);
      result = config_file_write(kPath, &record);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed.out.rfind(c.message_start, 0), 0u) << printed.out;
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(read_file(kPath), old_file);
    if (c.new_name_taken) {
      // Removes the test's own folder, which must happen before the check below that the name is
      // free. rmdir takes only an empty folder, so it also shows that nothing was put inside.
      EXPECT_EQ(rmdir("etc/marlune.cfg.new"), 0);
    }
    // No half-written new file is left behind.
    EXPECT_FALSE(file_exists(std::string(kPath) + ".new"));
  }
}

// The writer does not create folders: opening the ".new" file fails, and the message gives the
// path the caller passed, without the suffix.
TEST_F(ConfigurationFileTest, WriteIntoAMissingFolderIsReportedOnStandardOutput) {
  StationConfig record = settings_test_defaults_record();
  CapturedOutput printed =
      capture_output([&] { EXPECT_EQ(config_file_write("nowhere/marlune.cfg", &record), 0); });
  EXPECT_EQ(printed.out, "Error opening nowhere/marlune.cfg for writing\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_FALSE(file_exists("nowhere/marlune.cfg"));
}

}  // namespace
