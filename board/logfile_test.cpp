/*
 * Calls logfile_write with a fake clock and compares the whole log file, or the captured error
 * output when the file cannot be opened.
 */
#include "board/logfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/fakes/clock_fake.hpp"
#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr const char kLogFile[] = "var/log/marlune.log";

class LogfileTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    // The fake clock is global, so a time set by one test would otherwise carry into the next.
    clock_fake_reset();
  }
};

TEST_F(LogfileTest, AppendsOneStampedLinePerEvent) {
  write_file(kLogFile, "earlier line\n");
  struct Case {
    int32_t now;
    const char* message;
    int value;
    const char* line;
  };
  // The second row would garble the line if the message were used as a format. In the third, the
  // empty message leaves its two surrounding spaces side by side.
  const Case cases[] = {
      {1425637426, "Error reading sensor", 0, "Vie 06 Mar 2015 10:23:46: Error reading sensor 0\n"},
      {1425637427, "100% %s %n", -3, "Vie 06 Mar 2015 10:23:47: 100% %s %n -3\n"},
      {0, "", 2147483647, "Jue 01 Ene 1970 00:00:00:  2147483647\n"},
  };
  std::string expected = "earlier line\n";
  for (const Case& c : cases) {
    clock_fake.now = c.now;
    logfile_write(c.message, c.value);
    expected += c.line;
  }
  EXPECT_EQ(read_file(kLogFile), expected);
}

TEST_F(LogfileTest, MissingFolderCostsOnlyTheLineAndIsReportedEachTime) {
  // rmdir succeeds only on an empty folder, so this also requires that no log exists yet.
  ASSERT_EQ(rmdir("var/log"), 0);
  CapturedOutput printed = capture_output([] {
    logfile_write("Error reading sensor", 1);
    logfile_write("Error reading sensor", 2);
  });
  EXPECT_EQ(printed.err,
            "Error opening log file ./var/log/marlune.log\n"
            "Error opening log file ./var/log/marlune.log\n");
  EXPECT_EQ(printed.out, "");

  ASSERT_EQ(mkdir("var/log", 0755), 0);
  clock_fake.now = 1425637426;
  logfile_write("Error reading sensor", 3);
  EXPECT_EQ(read_file(kLogFile), "Vie 06 Mar 2015 10:23:46: Error reading sensor 3\n");
}

}  // namespace
