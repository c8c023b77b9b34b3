#include "tools/board_emu/board_sysfs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tools/board_emu/station_bus_script.hpp"

namespace {

using namespace std::string_literals;

std::string line_file(int gpio, const char* file) {
  return "/devices/virtual/gpio/gpio" + std::to_string(gpio) + "/" + file;
}

class Sysfs : public testing::Test {
 protected:
  // Writes to the file at path; the result of the write, or -ENOENT when there is none.
  int write(const std::string& path, const std::string& data) {
    std::optional<SysfsNode> node = sysfs_.lookup(path);
    // This -ENOENT is the fixture's own: the model is not called, so its refused_writes() does not
    // change.
    return node ? sysfs_.write(*node, data) : -ENOENT;
  }
  std::string read(const std::string& path) {
    std::optional<SysfsNode> node = sysfs_.lookup(path);
    return node ? sysfs_.read(*node) : "(none)";
  }
  bool exists(const std::string& path) {
    return sysfs_.lookup(path).has_value();
  }
  // A line whose value file is found under /devices (the class folder holds links, which
  // the kernel resolves before the file system sees the path).
  void export_output(int gpio) {
    // Two digits and a line feed make 3 bytes, so this helper fits only line numbers from 10 up.
    ASSERT_EQ(write("/class/gpio/export", std::to_string(gpio) + "\n"), 3);
    // The s suffix keeps the NUL in the string; the model stops reading at it but counts it, hence
    // 4.
    ASSERT_EQ(write(line_file(gpio, "direction"), "low\0"s), 4);
  }

  BoardSysfs sysfs_;
};

TEST_F(Sysfs, TheBoardsFilesAreThereFromTheStart) {
  EXPECT_EQ(read("/class/leds/carambola2:green:wlan/brightness"), "0\n");
  EXPECT_EQ(read("/class/leds/carambola2:green:wlan/max_brightness"), "1\n");
  EXPECT_EQ(read(line_file(1, "value")), "0\n");
  EXPECT_EQ(read(line_file(1, "direction")), "out\n");
  EXPECT_EQ(read(line_file(11, "value")), "0\n");
  EXPECT_EQ(read(line_file(11, "direction")), "in\n");
  EXPECT_TRUE(exists("/class/gpio/export"));
  EXPECT_TRUE(exists("/class/gpio/unexport"));
  EXPECT_FALSE(exists("/class/gpio/gpio15"));
  EXPECT_FALSE(exists(line_file(15, "value")));
  EXPECT_FALSE(exists("/class/gpio/gpio01"));
  EXPECT_FALSE(exists("/class/gpio/nothing"));

  std::optional<SysfsNode> link = sysfs_.lookup("/class/gpio/gpio1");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, SysfsKind::kLink);
  EXPECT_EQ(sysfs_.link_target(*link), "../../devices/virtual/gpio/gpio1");

  std::vector<std::string> names = sysfs_.list("/class/gpio");
  // Sorted so that the test does not depend on list() giving the fixed names ahead of the lines.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"export", "gpio1", "gpio11", "unexport"}));
  EXPECT_EQ(sysfs_.list("/"), (std::vector<std::string>{"class", "devices"}));
  EXPECT_EQ(sysfs_.list("/devices/virtual/gpio/gpio11"),
            (std::vector<std::string>{"direction", "value"}));
}

TEST_F(Sysfs, ExportMakesTheLineAppearOnceAndUnexportRemovesIt) {
  EXPECT_EQ(write("/class/gpio/export", "15\n"), 3);
  EXPECT_TRUE(exists("/class/gpio/gpio15"));
  EXPECT_EQ(read(line_file(15, "direction")), "in\n");
  EXPECT_EQ(write("/class/gpio/export", "15\n"), -EBUSY);

  // Holding the node stands for a file kept open while its line is unexported.
  std::optional<SysfsNode> value = sysfs_.lookup(line_file(15, "value"));
  ASSERT_TRUE(value);
  EXPECT_EQ(write("/class/gpio/unexport", "15"), 2);
  EXPECT_FALSE(exists("/class/gpio/gpio15"));
  // A file opened before the line went away answers as sysfs does.
  EXPECT_EQ(sysfs_.write(*value, "1"), -ENODEV);
  // The line is already gone, so there is nothing to erase and the same text is now refused.
  EXPECT_EQ(write("/class/gpio/unexport", "15"), -EINVAL);
}

struct ExportCase {
  const char* text;
  int result;  // bytes taken or -errno
  int line;    // the line that appears, or -1
};

class SysfsExport : public Sysfs, public testing::WithParamInterface<ExportCase> {};

TEST_P(SysfsExport, TakesNumbersAsTheKernelDoes) {
  const ExportCase& c = GetParam();
  EXPECT_EQ(write("/class/gpio/export", c.text), c.result);
  if (c.line >= 0) {
    EXPECT_TRUE(exists("/class/gpio/gpio" + std::to_string(c.line)));
  }
  EXPECT_EQ(sysfs_.lines().size(), c.line >= 0 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Texts, SysfsExport,
                         testing::Values(ExportCase{"18", 2, 18}, ExportCase{"0x13\n", 5, 19},
                                         ExportCase{"63", 2, 63}, ExportCase{"64", -EINVAL, -1},
                                         ExportCase{"-1", -EINVAL, -1},
                                         ExportCase{"abc", -EINVAL, -1},
                                         ExportCase{"15 ", -EINVAL, -1},
                                         ExportCase{"", -EINVAL, -1}, ExportCase{"1", -EBUSY, -1}));

struct DirectionCase {
  std::string text;
  int result;
  const char* reads;  // the direction file afterwards
  int level;          // the line's level afterwards
};

class SysfsDirection : public Sysfs, public testing::WithParamInterface<DirectionCase> {};

TEST_P(SysfsDirection, ParsesTheWordUpToItsNul) {
  const DirectionCase& c = GetParam();
  // A fresh export is an input at level 0, which is what the refused words below must leave
  // behind.
  ASSERT_EQ(write("/class/gpio/export", "20"), 2);
  EXPECT_EQ(write(line_file(20, "direction"), c.text), c.result);
  EXPECT_EQ(read(line_file(20, "direction")), c.reads);
  EXPECT_EQ(sysfs_.lines().at(20).level, c.level);
}

// Only one line feed is dropped, so "low\n\n" is refused, and a word must match in full: neither
// "lo" nor "output" will do. The NUL in "low\0" ends the word but still counts as a byte taken.
INSTANTIATE_TEST_SUITE_P(Words, SysfsDirection,
                         testing::Values(DirectionCase{"low\0"s, 4, "out\n", 0},
                                         DirectionCase{"high", 4, "out\n", 1},
                                         DirectionCase{"out\n", 4, "out\n", 0},
                                         DirectionCase{"in", 2, "in\n", 0},
                                         DirectionCase{"lo", -EINVAL, "in\n", 0},
                                         DirectionCase{"low\n\n", -EINVAL, "in\n", 0},
                                         DirectionCase{"output", -EINVAL, "in\n", 0}));

TEST_F(Sysfs, ValueWritesSetAnOutputsLevelAndAreRefusedOnAnInput) {
  ASSERT_EQ(write("/class/gpio/export", "21"), 2);
  // The line is still an input here; the same text is taken once the direction is "out".
  EXPECT_EQ(write(line_file(21, "value"), "1"), -EPERM);
  ASSERT_EQ(write(line_file(21, "direction"), "out"), 3);
  EXPECT_EQ(write(line_file(21, "value"), "1"), 1);
  EXPECT_EQ(read(line_file(21, "value")), "1\n");
  EXPECT_EQ(write(line_file(21, "value"), "0\n"), 2);
  EXPECT_EQ(read(line_file(21, "value")), "0\n");
  EXPECT_EQ(write(line_file(21, "value"), "5"), 1);
  EXPECT_EQ(read(line_file(21, "value")), "1\n");
  EXPECT_EQ(write(line_file(21, "value"), "x"), -EINVAL);
  // The three taken are "1", "0\n" and "5". The "1" sent while the line was an input and the "x"
  // count as refused instead.
  EXPECT_EQ(sysfs_.lines().at(21).value_writes, 3u);
  EXPECT_EQ(sysfs_.refused_writes(), 2u);
}

TEST_F(Sysfs, TheButtonIsPressedByWritingItsValueOrFromTheWorldsSide) {
  EXPECT_EQ(write(line_file(11, "value"), "1\n"), 2);
  EXPECT_TRUE(sysfs_.button_pressed());
  EXPECT_EQ(read(line_file(11, "value")), "1\n");
  sysfs_.set_button(false);
  EXPECT_EQ(read(line_file(11, "value")), "0\n");
  sysfs_.set_button(true);
  EXPECT_EQ(read(line_file(11, "value")), "1\n");
}

TEST_F(Sysfs, LedFiles) {
  const std::string brightness = "/class/leds/carambola2:green:wlan/brightness";
  EXPECT_EQ(write(brightness, "1"), 1);
  EXPECT_EQ(sysfs_.status_led(), 1);
  EXPECT_EQ(write(brightness, "0"), 1);
  EXPECT_EQ(sysfs_.status_led(), 0);
  EXPECT_EQ(write(brightness, "255\n"), 4);  // capped at the LED's maximum
  EXPECT_EQ(read(brightness), "1\n");
  EXPECT_EQ(write(brightness, "-1"), -EINVAL);
  // Counts "1", "0" and "255\n"; the refused "-1" is left out.
  EXPECT_EQ(sysfs_.led_writes(), 3u);
  EXPECT_FALSE(sysfs_.writable(*sysfs_.lookup("/class/leds/carambola2:green:wlan/max_brightness")));
  EXPECT_FALSE(sysfs_.readable(*sysfs_.lookup("/class/gpio/export")));

  EXPECT_EQ(write(line_file(1, "value"), "1"), 1);
  EXPECT_EQ(sysfs_.valve_led(), 1);
  ASSERT_EQ(write("/class/gpio/unexport", "1"), 1);
  EXPECT_EQ(sysfs_.valve_led(), -1);
}

TEST_F(Sysfs, LevelsOnTheLcdLinesReachTheDecoderInOrder) {
  // All five lines must be exported as outputs before the script runs, or its first write to a
  // missing one would fail. Driving them low changes no level in the decoder, where they start
  // low.
  for (const LcdLineInfo& info : LCD_LINES) {
    export_output(info.gpio);
  }
  // Each level the script sets becomes a one-byte write to that line's value file. The lambda
  // returns nothing, as ASSERT_EQ requires.
  StationBusScript bus([this](LcdLine line, int level) {
    ASSERT_EQ(write(line_file(lcd_line_info(line).gpio, "value"), level ? "1" : "0"), 1);
  });
  bus.reset_pulse();
  // 0x81 takes the byte after it as its value, so 0x2A ends up as the volume and is not run as a
  // command.
  bus.commands({0xAF, 0x81, 0x2A});
  // Row 16 lies in page 2, as a page is 8 rows high (16 / 8), so the data byte is looked for at
  // page 2, column 7.
  bus.set_position(7, 16);
  bus.data({0x3C});

  const LcdController& lcd = sysfs_.lcd().controller();
  EXPECT_TRUE(lcd.registers().display_on);
  EXPECT_EQ(lcd.registers().volume, 0x2A);
  EXPECT_EQ(lcd.memory_byte(2, 7), 0x3C);
  // Direction writes drive the level too: low.
  EXPECT_EQ(sysfs_.lcd().counters().levels[static_cast<int>(LcdLine::kCs)],
            1u + sysfs_.lines().at(20).value_writes);
  // Other lines are not the bus.
  EXPECT_EQ(write(line_file(1, "value"), "1"), 1);
  EXPECT_EQ(sysfs_.lcd().counters().command_bytes, 6u);
}

struct NumberCase {
  std::string text;
  std::optional<long> value;
};

class SysfsNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(SysfsNumber, Parses) {
  EXPECT_EQ(sysfs_parse_number(GetParam().text), GetParam().value) << GetParam().text;
}

// "1\0junk" ends at the NUL and gives 1, and "010" is octal, so 8. A lone line feed leaves nothing
// to parse once it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, SysfsNumber,
    testing::Values(NumberCase{"0", 0}, NumberCase{"1\n", 1}, NumberCase{"1\0junk"s, 1},
                    NumberCase{"010", 8}, NumberCase{"0x1f", 31}, NumberCase{"-3", -3},
                    NumberCase{"1\n\n", std::nullopt}, NumberCase{" 1", std::nullopt},
                    NumberCase{"1 ", std::nullopt}, NumberCase{"", std::nullopt},
                    NumberCase{"\n", std::nullopt}, NumberCase{"one", std::nullopt}));

}  // namespace
