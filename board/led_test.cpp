/*
 * Drives the LED functions against plain files under the relative path sys and reads back what
 * they wrote. Each test starts with the two LED folders present but empty, so a test that needs a
 * file writes it first, and a missing file is the default case.
 */
#include "board/led.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/fixture/board_root_fixture.hpp"

namespace {

constexpr const char kStatusLed[] = "sys/class/leds/carambola2:green:wlan/brightness";
constexpr const char kGpio1[] = "sys/class/gpio/gpio1/value";

// Every regular file under the board root's sys folder.
int files_under_sys() {
  // Folders are not counted, so the tree SetUp builds gives 0.
  int count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("sys")) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

// A board root without the LED files: only what a test writes is there.
class LedTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    // Runs after the base SetUp, so anything that left under sys is gone too.
    std::filesystem::remove_all("sys");
    std::filesystem::create_directories("sys/class/leds/carambola2:green:wlan");
    std::filesystem::create_directories("sys/class/gpio/gpio1");
  }
};

TEST_F(LedTest, LedsZeroAndOneWriteOneCharacterToTheirFiles) {
  struct Case {
    void (*call)(uint8_t);
    uint8_t led;
    const char* file;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {led_on, LED_STATUS, kStatusLed, "0", "1"}, {led_off, LED_STATUS, kStatusLed, "1", "0"},
      {led_on, LED_INJECTION, kGpio1, "0", "1"},  {led_off, LED_INJECTION, kGpio1, "1", "0"},
      {led_on, LED_INJECTION, kGpio1, "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " from \"" + c.before + "\"");
    write_file(kStatusLed, "");
    write_file(kGpio1, "");
    // Must follow the two clearing writes, which would otherwise wipe the starting text. That text
    // always differs from the expected one, so a call that writes nothing fails.
    write_file(c.file, c.before);
    c.call(c.led);
    EXPECT_EQ(read_file(c.file), c.after);
  }
}

TEST_F(LedTest, OtherNumbersHaveNoLedAndTouchNoFile) {
  for (uint8_t led : {2, 3, 4, 255}) {
    led_on(led);
    led_off(led);
  }
  EXPECT_EQ(files_under_sys(), 0) << "and did not end the process for the missing files";
}

TEST_F(LedTest, MissingLedFileEndsTheProcess) {
  std::string message = std::string("Opening LED device: ") + strerror(ENOENT);
  // EXPECT_EXIT runs the call in a child process, so its exit leaves the test run alive, and
  // matches the message against standard error.
  EXPECT_EXIT(led_on(LED_STATUS), testing::ExitedWithCode(1), message);
  EXPECT_EXIT(led_write("no/such/led", 0), testing::ExitedWithCode(1), message);
}

}  // namespace
