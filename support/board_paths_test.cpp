/*
 * Joins roots to fixed board paths through board_path_build and checks both the text and the
 * result code, 0 for success and -1 for failure. The last test calls board_path instead, which is
 * handed no root and is expected to use ".".
 */
#include "support/board_paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct PathCase {
  const char* root;
  const char* fixed;
  const char* expected;
};

TEST(BoardPaths, RootIsPutInFrontOfEveryFixedPath) {
  const PathCase cases[] = {
      {"", BOARD_PATH_CONFIG, "/etc/marlune.cfg"},
      {".", BOARD_PATH_CONFIG, "./etc/marlune.cfg"},
      {"", BOARD_PATH_STATUS_LED, "/sys/class/leds/carambola2:green:wlan/brightness"},
      {".", BOARD_PATH_CALIB_SWITCH, "./sys/devices/virtual/gpio/gpio11/value"},
      {"/tmp/station7", BOARD_PATH_LOG, "/tmp/station7/var/log/marlune.log"},
  };
  for (const PathCase& c : cases) {
    char out[BOARD_PATH_MAX];
    EXPECT_EQ(board_path_build(c.root, c.fixed, out, sizeof out), 0) << c.root << c.fixed;
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(BoardPaths, TooSmallBufferGivesEmptyTextAndFailure) {
  char out[17];  // "/etc/marlune.cfg" needs 17 with the NUL
  EXPECT_EQ(board_path_build("", BOARD_PATH_CONFIG, out, sizeof out), 0);
  // The root adds one character, so the text needs 18 bytes and no longer fits in 17.
  EXPECT_EQ(board_path_build(".", BOARD_PATH_CONFIG, out, sizeof out), -1);
  // out still held the text of the successful call, so this shows that the failing call cleared
  // it.
  EXPECT_STREQ(out, "");
  EXPECT_EQ(board_path_build(".", nullptr, out, sizeof out), -1);
  EXPECT_EQ(board_path_build(".", BOARD_PATH_CONFIG, nullptr, 0), -1);
}

TEST(BoardPaths, UnitTestsRunUnderTheSandboxRoot) {
  char out[BOARD_PATH_MAX];
  ASSERT_EQ(board_path(BOARD_PATH_EEPROM, out, sizeof out), 0);
  EXPECT_STREQ(out, "./etc/marlune/internal_eeprom.img");
}

}  // namespace
