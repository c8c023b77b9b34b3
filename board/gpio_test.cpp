// The GPIO files on plain files in a temporary board root. The module reports and prints
// nothing; what its callers make of each result is tested with them (the LEDs, the
// push-button, the panel's bus).
#include "board/gpio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr char kExport[] = "sys/class/gpio/export";

// The path of a file in a line's folder; the folder is made (lines 2 to 9 are not in the
// board's tree).
std::string line_file(int gpio, const char* leaf) {
  std::string folder = "sys/class/gpio/gpio" + std::to_string(gpio);
  std::filesystem::create_directories(folder);
  return folder + "/" + leaf;
}

using GpioTest = BoardRootFixture;

TEST_F(GpioTest, ValueFilesGiveResultsAndPrintNothing) {
  struct Case {
    const char* name;
    const char* content;  // null: no file; "/": a folder in place of the file
    int read;             // gpio_read_file_level
    int write_one;        // gpio_write_file_level with level 1
    const char* after;    // the file after the write (null: not there)
  };
  const Case cases[] = {
      {"one", "1\n", 1, 0, "1\n"},
      {"zero", "0", 0, 0, "1"},
      {"empty", "", 0, 0, "1"},
      {"other character", "x", 0, 0, "1"},
      {"missing", nullptr, GPIO_OPEN_FAILED, GPIO_OPEN_FAILED, nullptr},
      {"folder", "/", GPIO_READ_FAILED, GPIO_OPEN_FAILED, nullptr},
  };
  const std::string file = line_file(3, "value");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(file.c_str());
    rmdir(file.c_str());
    if (c.content != nullptr && std::string(c.content) == "/") {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    } else if (c.content != nullptr) {
      write_file(file, c.content);
    }
    int read = 2;
    int written = 2;
    CapturedOutput printed = capture_output([&] {
      read = gpio_read_file_level(file.c_str());
      written = gpio_write_file_level(file.c_str(), 1);
    });
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(written, c.write_one);
    if (c.after != nullptr) {
      EXPECT_EQ(read_file(file), c.after) << "one byte at the start, nothing cut";
    } else if (c.content == nullptr) {
      EXPECT_FALSE(file_exists(file)) << "never created";
    }
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
  }
}

TEST_F(GpioTest, LevelThatCannotBeWrittenIsAFailedWrite) {
  EXPECT_EQ(gpio_write_file_level("/dev/full", 0), GPIO_WRITE_FAILED);
  int fd = gpio_open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(gpio_write_level(fd, 1), GPIO_WRITE_FAILED);
  close(fd);
}

TEST_F(GpioTest, ExportedMeansTheValueFileOpensForReading) {
  write_file(line_file(4, "value"), "");
  EXPECT_EQ(gpio_is_exported(4), 1);
  EXPECT_EQ(gpio_is_exported(5), 0);
  std::string loop = root_ + "/" + line_file(5, "value");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  EXPECT_EQ(gpio_is_exported(5), -1) << "a link loop is not an absent line";
  write_file("sys/class/gpio/gpio6", "a file where the line's folder should be");
  EXPECT_EQ(gpio_is_exported(6), -1);
}

TEST_F(GpioTest, SysfsWriteFileWritesExactlyTheBytesOrFails) {
  write_file("tmp/target", "xxxxxx");
  EXPECT_EQ(sysfs_write_file("tmp/target", "ab\0c", 4), 0);
  EXPECT_EQ(read_file("tmp/target"), std::string("ab\0cxx", 6)) << "no truncation, no append";
  EXPECT_EQ(sysfs_write_file("tmp/absent", "ab", 2), -1);
  EXPECT_FALSE(file_exists("tmp/absent")) << "the file is never created";
  EXPECT_EQ(sysfs_write_file("/dev/full", "ab", 2), -1);
  write_file(kExport, "");
  gpio_export(7);
  EXPECT_EQ(read_file(kExport), "7\n");
  write_file(line_file(7, "direction"), "");
  EXPECT_EQ(gpio_direction_low(7), 0);
  EXPECT_EQ(read_file(line_file(7, "direction")), std::string("low\0", 4));
}

}  // namespace
