/*
 * Checks the push-button's level and messages, and the exit status of a reboot. One loop runs a
 * table of file states, putting each in place before the call. Expected messages end in strerror's
 * text, as perror's do.
 */
#include "board/hardware.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr const char kSwitchFile[] = "sys/devices/virtual/gpio/gpio11/value";

std::string error_text(int number) {
  return strerror(number);
}

using HardwareTest = BoardRootFixture;

TEST_F(HardwareTest, CalibSwitchIsPressedOnlyWhenItReadsOne) {
  struct Case {
    const char* name;
    const char* content;  // null: no file; "/": a folder in place of the file
    int pressed;
    std::string err;
  };
  // A folder can be opened read-only but read then fails with EISDIR, which reaches the second
  // message.
  const Case cases[] = {
      {"one", "1", 1, ""},
      {"one and line feed", "1\n", 1, ""},
      {"zero", "0\n", 0, ""},
      {"empty", "", 0, ""},
      {"other character", "x", 0, ""},
      {"missing", nullptr, 0, "Opening calib switch device: " + error_text(ENOENT) + "\n"},
      {"unreadable", "/", 0, "Reading from calib switch device: " + error_text(EISDIR) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // unlink clears a file and rmdir a folder left by the previous case; a call that does not fit
    // just fails.
    unlink(kSwitchFile);
    rmdir(kSwitchFile);
    if (c.content != nullptr && std::string(c.content) == "/") {
      ASSERT_EQ(mkdir(kSwitchFile, 0755), 0);
    } else if (c.content != nullptr) {
      write_file(kSwitchFile, c.content);
    }
    int pressed = -1;
    CapturedOutput printed = capture_output([&] { pressed = calib_switch_pressed(); });
    EXPECT_EQ(pressed, c.pressed);
    EXPECT_EQ(printed.err, c.err);
    EXPECT_EQ(printed.out, "");
  }
}

TEST_F(HardwareTest, RebootEndsTheProcessWithStatusZero) {
  // The exit happens in a child process, so the test run itself goes on.
  EXPECT_EXIT(board_reboot(), testing::ExitedWithCode(0), "");
}

}  // namespace
