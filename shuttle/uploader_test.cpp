// The uploader's pure helpers: words of a record line, the threshold tolerance, the parts of
// a data file name and the check that its requests fit, and the threshold rewrite.
#include "shuttle/uploader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "settings/configuration_file.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace shuttle {
namespace {

// Takes the text by value because next_word puts NULs into the buffer it walks; each word is
// copied into a string before the next call moves position on.
std::vector<std::string> words_of(std::string text) {
  std::vector<std::string> words;
  char* position = text.data();
  for (char* word = next_word(&position); word != nullptr; word = next_word(&position)) {
    words.emplace_back(word);
  }
  return words;
}

TEST(UploaderWords, WordsAreSplitAtAnyWhiteSpace) {
  EXPECT_EQ(words_of("1001 7.9 14.5 2 33.0 1 2"),
            (std::vector<std::string>{"1001", "7.9", "14.5", "2", "33.0", "1", "2"}));
  // Leading blanks, a run of two blanks before a vertical tab and a trailing blank give no empty
  // words.
  EXPECT_EQ(words_of("  1001\t7.9  \v14.5 "), (std::vector<std::string>{"1001", "7.9", "14.5"}));
  EXPECT_EQ(words_of(""), std::vector<std::string>{});
  EXPECT_EQ(words_of(" \t "), std::vector<std::string>{});
}

TEST(UploaderThresholds, NearMeansWithinOneThousandth) {
  EXPECT_EQ(float_near(7.0f, 7.0f), 1);
  // A difference of about 0.0005 is inside the tolerance on either side of 7, while 0.002 below is
  // outside it.
  EXPECT_EQ(float_near(7.0005f, 7.0f), 1);
  EXPECT_EQ(float_near(6.9995f, 7.0f), 1);
  EXPECT_EQ(float_near(7.002f, 7.0f), 0);
  EXPECT_EQ(float_near(6.998f, 7.0f), 0);
  // Both comparisons with a NaN are false, so it is near nothing.
  EXPECT_EQ(float_near(std::nanf(""), 7.0f), 0);
}

// One file name with the expected return value and parts; when result is -1 the parts are
// placeholders that the loop does not compare.
struct NameCase {
  const char* name;
  int result;
  const char* location;
  const char* type;
  int logger;
  int sensor;
};

TEST(UploaderName, NameIsTakenApartFromTheEnd) {
  // Taking "/data/site_2/pen_a_oxygen_12_3.dat" from the end gives sensor 3, logger 12 and type
  // oxygen, and what is left, underscores included, is the location. An empty logger reads as 0,
  // and "-2x" stops at the x and gives -2.
  const NameCase cases[] = {
      {"/etc/pen1_oxygen_7_0.dat", 0, "/etc/pen1", "oxygen", 7, 0},
      {"pen_a_oxygen_7_0.dat", 0, "pen_a", "oxygen", 7, 0},
      {"/data/site_2/pen_a_oxygen_12_3.dat", 0, "/data/site_2/pen_a", "oxygen", 12, 3},
      {"pen1_oxygen__0.dat", 0, "pen1", "oxygen", 0, 0},
      // The numbers as the board's atoi reads them: one beyond 32 bits stays at the limit.
      {"pen1_oxygen_99999999999_-2x.dat", 0, "pen1", "oxygen", 2147483647, -2},
      {"pen1_oxygen_-99999999999_+3.dat", 0, "pen1", "oxygen", -2147483647 - 1, 3},
      {"kav_measurements.dat", -1, "", "", 0, 0},
      {"a_b_c", -1, "", "", 0, 0},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFileName parts = {};
    CapturedOutput printed =
        capture_output([&] { EXPECT_EQ(uploader_parse_name(c.name, &parts), c.result); });
    const std::string& err = printed.err;
    EXPECT_EQ(printed.out, "");
    if (c.result != 0) {
      // Only requires that some message was printed; which of the two it is stays unchecked here.
      EXPECT_NE(err, "");
      continue;
    }
    EXPECT_EQ(err, "");
    EXPECT_STREQ(parts.location, c.location);
    EXPECT_STREQ(parts.type, c.type);
    EXPECT_EQ(parts.logger, c.logger);
    EXPECT_EQ(parts.sensor, c.sensor);
  }
}

TEST(UploaderName, NameWhoseOxygenRequestWouldBeCutIsRefused) {
  // The oxygen request without its six words is the longest one of a location:
  // "PUT /" + location + "/oxygen/7/0/?oxy=&temp=&time=&depth=&salinity=&status=\r\r",
  // 61 + n characters, of which 299 fit.
  UploadFileName parts = {};
  // One-digit logger and sensor numbers are part of the 61 fixed characters; a longer number would
  // shorten the longest location that fits.
  parts.logger = 7;
  parts.sensor = 0;
  strcpy(parts.type, "oxygen");
  // 299 - 61 is 238 characters, which makes a request of exactly 299; the one added below makes it
  // 300 and must be refused.
  std::string location(299 - 61, 'p');
  strcpy(parts.location, location.c_str());
  EXPECT_EQ(uploader_name_fits(&parts), 0);
  location += 'p';
  strcpy(parts.location, location.c_str());
  EXPECT_EQ(uploader_name_fits(&parts), -1);
}

// Runs threshold rewrites against a configuration file at a relative path and captures what they
// print.
class UploaderRewriteTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    // The module remembers what it has already said, so each test starts from a fresh state;
    // otherwise a message said in one test could be missing in the next.
    uploader_init();
  }

  // Applies the thresholds to etc/marlune.cfg; the result and what was said.
  int apply(float open, float close, int sensor, CapturedOutput* printed) {
    // Only the last two values vary; 5 and 9 fill the members before them and must not turn up in
    // the file.
    ServerThresholds thresholds = {5.0f, 9.0f, open, close};
    int result = 0;
    *printed = capture_output(
        [&] { result = uploader_apply_thresholds(&thresholds, sensor, "etc/marlune.cfg"); });
    return result;
  }
};

// One pair of thresholds applied to sensor 0, with the expected return value and message.
struct RewriteCase {
  float open;
  float close;
  int rewritten;
  const char* err;  // what the rewrite prints on standard error
};

TEST_F(UploaderRewriteTest, EitherThresholdThatDiffersWithinTheRangeRewritesTheFile) {
  const char* const kNotNumbers = "Thresholds from the server are not numbers, ignored\n";
  // Against the start values 7.00 and 8.00, the pair 7.0009 and 7.9991 is off by 0.0009 each and
  // counts as unchanged. Infinity is reported as not a number rather than as out of range, and -5
  // with -1 is refused although open is below close.
  const RewriteCase cases[] = {
      {7.0f, 8.0f, 0, ""},
      {7.0009f, 7.9991f, 0, ""},
      {6.5f, 8.0f, 1, ""},
      {7.0f, 8.5f, 1, ""},
      {6.5f, 7.5f, 1, ""},
      {std::nanf(""), 8.5f, 0, kNotNumbers},
      {6.5f, INFINITY, 0, kNotNumbers},
      // 0 <= open < close <= 1000, both edges allowed.
      {0.0f, 1000.0f, 1, ""},
      {0.0f, 0.01f, 1, ""},
      {999.99f, 1000.0f, 1, ""},
      {7.5f, 7.5f, 0, "Thresholds from the server out of range (open 7.50, close 7.50), ignored\n"},
      {0.0f, 0.0f, 0, "Thresholds from the server out of range (open 0.00, close 0.00), ignored\n"},
      {8.5f, 6.5f, 0, "Thresholds from the server out of range (open 8.50, close 6.50), ignored\n"},
      {-0.01f, 8.0f, 0,
       "Thresholds from the server out of range (open -0.01, close 8.00), ignored\n"},
      {-5.0f, -1.0f, 0,
       "Thresholds from the server out of range (open -5.00, close -1.00), ignored\n"},
      {7.0f, 1000.01f, 0,
       "Thresholds from the server out of range (open 7.00, close 1000.01), ignored\n"},
      {7.0f, 1e30f, 0,
       "Thresholds from the server out of range (open 7.00, close "
       "1000000015047466219876688855040.00), ignored\n"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << " " << c.close);
    // A file without thresholds holds the start values, 7.00 and 8.00.
    write_file("etc/marlune.cfg", "old\n");
    CapturedOutput printed;
    // Sensor 0 owns the lines numbered 1: the file counts sensors from one, the code from zero.
    EXPECT_EQ(apply(c.open, c.close, 0, &printed), c.rewritten);
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
    std::string file = read_file("etc/marlune.cfg");
    if (c.rewritten == 0) {
      // A rewrite would put setting lines into the file, so finding "old" alone shows that nothing
      // was written.
      EXPECT_EQ(file, "old\n");
      continue;
    }
    // The longest line, with 1000.00, takes 29 bytes with its NUL.
    char low[40];
    char high[40];
    snprintf(low, sizeof low, "oxygen_low_1      = %.2f\n", static_cast<double>(c.open));
    snprintf(high, sizeof high, "oxygen_high_1     = %.2f\n", static_cast<double>(c.close));
    EXPECT_NE(file.find(low), std::string::npos) << file;
    EXPECT_NE(file.find(high), std::string::npos) << file;
  }
}

TEST_F(UploaderRewriteTest, RewriteTakesTheFileAsItStandsAndChangesOnlyTheSensorsThresholds) {
  CapturedOutput printed;
  write_file("etc/marlune.cfg", "sampling_interval = 60\n");
  // This first rewrite turns the single line into the full list of settings. The edits below
  // search for lines of that list, and replace would throw if find came back empty, hence the
  // ASSERT.
  ASSERT_EQ(apply(6.5f, 7.5f, 0, &printed), 1) << printed.err;
  // Edited by hand and by another sensor's rewrite after the first one.
  std::string edited = read_file("etc/marlune.cfg");
  // 22 and 24 are the lengths of the texts searched for, so each edit swaps a line's text and
  // leaves its line feed.
  edited.replace(edited.find("sampling_interval = 60"), 22, "sampling_interval = 30");
  edited.replace(edited.find("oxygen_low_2      = 7.00"), 24, "oxygen_low_2      = 5.25");
  write_file("etc/marlune.cfg", edited + "valve_type = normally_close\n");

  ASSERT_EQ(apply(4.5f, 9.5f, 2, &printed), 1) << printed.err;
  // Comparing the whole file shows that only the lines numbered 3 changed: the edited 30 and 5.25,
  // the first rewrite's 6.50 and 7.50 and the added valve_type line all survive.
  EXPECT_EQ(read_file("etc/marlune.cfg"),
            "sampling_interval = 30\n"
            "sensors_active    = 4\n"
            "awake_timeout     = 0\n"
            "tx_slot           = 40\n"
            "log_interval      = 300\n"
            "station_id        = KAV0\n"
            "injection_period  = 100\n"
            "lcd_contrast      = 51\n"
            "salinity          = 0.00\n"
            "fixed_temperature = 10.0\n"
            "use_saturation    = 0\n"
            "retransmissions   = 3\n"
            "oxygen_low_1      = 6.50\n"
            "oxygen_low_2      = 5.25\n"
            "oxygen_low_3      = 4.50\n"
            "oxygen_low_4      = 7.00\n"
            "oxygen_high_1     = 7.50\n"
            "oxygen_high_2     = 8.00\n"
            "oxygen_high_3     = 9.50\n"
            "oxygen_high_4     = 8.00\n"
            "time_zone         = 0\n"
            "location          = \n"
            "smart_sensor_retries = 3\n"
            "valve_type = normally_close\n");
}

TEST_F(UploaderRewriteTest, ThresholdEditedByHandIsPutBackToTheServers) {
  CapturedOutput printed;
  // Written with single spaces, these lines come back in the file's aligned layout, as the
  // searches below expect.
  write_file("etc/marlune.cfg", "oxygen_low_4 = 3.00\noxygen_high_4 = 4.00\n");
  ASSERT_EQ(apply(6.5f, 7.5f, 3, &printed), 1) << printed.err;
  std::string file = read_file("etc/marlune.cfg");
  EXPECT_NE(file.find("oxygen_low_4      = 6.50\n"), std::string::npos) << file;
  EXPECT_NE(file.find("oxygen_high_4     = 7.50\n"), std::string::npos) << file;
  // The same thresholds again: the file already holds them.
  EXPECT_EQ(apply(6.5f, 7.5f, 3, &printed), 0);
}

TEST_F(UploaderRewriteTest, SensorWithoutAPlaceInTheFileIsSaidOnce) {
  write_file("etc/marlune.cfg", "old\n");
  const char* const kNoPlace =
      "Sensor %d has no thresholds in the configuration file, not written\n";
  // The nearest values on either side of the valid range 0 to 3.
  for (int sensor : {4, -1}) {
    SCOPED_TRACE(sensor);
    // Clears the said-once state, so that the message expected for -1 does not depend on the one
    // already printed for 4.
    uploader_init();
    char expected[100];
    snprintf(expected, sizeof expected, kNoPlace, sensor);
    CapturedOutput printed;
    EXPECT_EQ(apply(6.5f, 7.5f, sensor, &printed), 0);
    EXPECT_EQ(printed.err, expected);
    EXPECT_EQ(apply(6.5f, 7.5f, sensor, &printed), 0);
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(read_file("etc/marlune.cfg"), "old\n");
  }
}

TEST_F(UploaderRewriteTest, FileThatCannotBeReadIsNotWrittenAndSaidOnceUntilItIsReadAgain) {
  const char* const kUnreadable =
      "Configuration file etc/marlune.cfg cannot be read, thresholds not written\n";
  CapturedOutput printed;
  // No file, then a folder in its place: neither is written, and said once between them.
  EXPECT_EQ(apply(6.5f, 7.5f, 0, &printed), 0);
  EXPECT_EQ(printed.err, kUnreadable);
  ASSERT_EQ(mkdir("etc/marlune.cfg", 0755), 0);
  EXPECT_EQ(apply(6.5f, 7.5f, 0, &printed), 0);
  EXPECT_EQ(printed.err, "");
  // A trailing slash resolves only for a folder, so this shows that the folder was not replaced by
  // a file.
  EXPECT_TRUE(file_exists("etc/marlune.cfg/"));
  // rmdir removes only an empty folder, so success also shows that nothing was left inside it.
  ASSERT_EQ(rmdir("etc/marlune.cfg"), 0);
  EXPECT_FALSE(file_exists("etc/marlune.cfg"));

  write_file("etc/marlune.cfg", "old\n");
  // Besides rewriting the file, this successful read makes the message due again, which the last
  // step relies on.
  EXPECT_EQ(apply(6.5f, 7.5f, 0, &printed), 1);
  EXPECT_EQ(printed.err, "");
  // Read once again since it was said: said again.
  ASSERT_EQ(remove("etc/marlune.cfg"), 0);
  EXPECT_EQ(apply(6.5f, 7.0f, 0, &printed), 0);
  EXPECT_EQ(printed.err, kUnreadable);
}

}  // namespace
}  // namespace shuttle
