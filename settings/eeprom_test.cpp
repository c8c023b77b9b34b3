#include "settings/eeprom.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fixture/board_root_fixture.hpp"
#include "tests/fixture/capture.hpp"

namespace {

constexpr const char kImage[] = "etc/marlune/internal_eeprom.img";

class EepromTest : public BoardRootFixture {
 protected:
  void SetUp() override {
    BoardRootFixture::SetUp();
    previous_umask_ = umask(022);
  }
  void TearDown() override {
    umask(previous_umask_);
    BoardRootFixture::TearDown();
  }

  std::vector<uint8_t> read_bytes(uint16_t address, uint16_t length) {
    std::vector<uint8_t> bytes(length, 0x5A);
    EXPECT_EQ(eeprom_read(address, bytes.data(), length), 0);
    return bytes;
  }

  // Writes and returns what went to standard output; the image's messages never go to
  // standard error.
  std::string write_capturing(uint16_t address, const void* data, uint16_t length,
                              int expected_result) {
    int result;
    CapturedOutput printed = capture_output([&] { result = eeprom_write(address, data, length); });
    EXPECT_EQ(result, expected_result);
    EXPECT_EQ(printed.err, "");
    return printed.out;
  }

  mode_t previous_umask_ = 0;
};

TEST_F(EepromTest, MissingImageReadsErasedAndCreatesNothing) {
  std::vector<uint8_t> bytes = read_bytes(EEPROM_COMMENT_ADDRESS, EEPROM_COMMENT_SIZE);
  EXPECT_EQ(bytes, std::vector<uint8_t>(EEPROM_COMMENT_SIZE, 0xFF));
  EXPECT_FALSE(file_exists(kImage));
}

TEST_F(EepromTest, FirstWriteCreatesImageUpToTheLastByte) {
  EXPECT_EQ(write_capturing(EEPROM_COMMENT_ADDRESS, "hello", 6, 0), "");

  std::string image = read_file(kImage);
  ASSERT_EQ(image.size(), 114u);
  EXPECT_EQ(image.substr(0, 108), std::string(108, '\0'));
  EXPECT_EQ(image.substr(108), std::string("hello", 6));

  struct stat info;
  ASSERT_EQ(stat(kImage, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  std::vector<uint8_t> bytes = read_bytes(EEPROM_COMMENT_ADDRESS, EEPROM_COMMENT_SIZE);
  // The comment and its NUL, then erased bytes to the end of the field. Filled in place: GCC 12
  // at -O3 reports a bogus out-of-bounds move when a six-byte vector grows by resize().
  std::vector<uint8_t> expected(EEPROM_COMMENT_SIZE, 0xFF);
  const uint8_t comment[] = {'h', 'e', 'l', 'l', 'o', 0};
  std::copy(std::begin(comment), std::end(comment), expected.begin());
  EXPECT_EQ(bytes, expected);
}

TEST_F(EepromTest, GapBelowAWriteReadsZero) {
  ASSERT_EQ(eeprom_write(10, "x", 1), 0);
  std::vector<uint8_t> bytes = read_bytes(8, 4);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 'x', 0xFF}));
}

TEST_F(EepromTest, ShorterTextKeepsTheOlderTailBehindItsNul) {
  ASSERT_EQ(eeprom_write(EEPROM_COMMENT_ADDRESS, "jaula norte", 12), 0);
  ASSERT_EQ(eeprom_write(EEPROM_COMMENT_ADDRESS, "sur", 4), 0);

  std::string image = read_file(kImage);
  ASSERT_EQ(image.size(), 120u);
  EXPECT_EQ(image.substr(108), std::string("sur\0a norte\0", 12));

  std::array<char, EEPROM_COMMENT_SIZE> comment;
  ASSERT_EQ(eeprom_read(EEPROM_COMMENT_ADDRESS, comment.data(), comment.size()), 0);
  EXPECT_STREQ(comment.data(), "sur");
}

TEST_F(EepromTest, WritesLeaveOtherBytesAlone) {
  ASSERT_EQ(eeprom_write(0, "abcdef", 6), 0);
  ASSERT_EQ(eeprom_write(2, "XY", 2), 0);
  EXPECT_EQ(read_file(kImage), "abXYef");
}

TEST_F(EepromTest, OuterChangeOfTheImageShowsAtTheNextRead) {
  ASSERT_EQ(eeprom_write(0, "abc", 3), 0);
  write_file(kImage, "Z");
  EXPECT_EQ(read_bytes(0, 3), (std::vector<uint8_t>{'Z', 0xFF, 0xFF}));
}

struct EdgeCase {
  const char* name;
  uint16_t address;
  uint16_t length;
  long first_offset;  // where byte 0 lands in the file
};

class EepromAddressEdge : public EepromTest, public testing::WithParamInterface<EdgeCase> {};

// Addresses near both ends of the 16-bit range; a transfer that starts at 65535 runs on to
// offset 65536 and beyond instead of wrapping back to address 0.
TEST_P(EepromAddressEdge, BytesLandAtAddressPlusIndex) {
  const EdgeCase& c = GetParam();
  std::vector<uint8_t> data(c.length);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(0xA0 + i);
  }
  ASSERT_EQ(eeprom_write(c.address, data.data(), c.length), 0);

  std::string image = read_file(kImage);
  ASSERT_EQ(image.size(), static_cast<size_t>(c.first_offset + c.length));
  EXPECT_EQ(image.substr(0, c.first_offset), std::string(c.first_offset, '\0'));
  EXPECT_EQ(image.substr(c.first_offset), std::string(data.begin(), data.end()));

  std::vector<uint8_t> back = read_bytes(c.address, c.length);
  EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Edges, EepromAddressEdge,
                         testing::Values(EdgeCase{"AddressZero", 0, 3, 0},
                                         EdgeCase{"LastAddressOneByte", 65535, 1, 65535},
                                         EdgeCase{"RunsPastTheLastAddress", 65534, 4, 65534}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EepromTest, ZeroLengthTouchesNothing) {
  std::array<uint8_t, 2> buffer = {0x11, 0x22};
  EXPECT_EQ(eeprom_write(5, buffer.data(), 0), 0);
  EXPECT_FALSE(file_exists(kImage));
  EXPECT_EQ(eeprom_read(5, buffer.data(), 0), 0);
  EXPECT_EQ(buffer, (std::array<uint8_t, 2>{0x11, 0x22}));
}

TEST_F(EepromTest, NullPointersAreRefused) {
  EXPECT_EQ(eeprom_write(0, nullptr, 4), -1);
  EXPECT_FALSE(file_exists(kImage));
  EXPECT_EQ(eeprom_read(0, nullptr, 4), -1);
}

TEST_F(EepromTest, ReadOfADirectoryImageIsErased) {
  ASSERT_EQ(mkdir(kImage, 0755), 0);
  EXPECT_EQ(read_bytes(0, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
}

// The EEPROM only keeps the comment: an image that cannot be written is reported and the
// write fails, and the daemon goes on.
TEST_F(EepromTest, MissingFolderFailsWithTheOpenMessage) {
  ASSERT_EQ(rmdir("etc/marlune"), 0);
  EXPECT_EQ(write_capturing(EEPROM_COMMENT_ADDRESS, "hello", 6, -1),
            "Error opening eeprom image for writing.\n");
  EXPECT_FALSE(file_exists("etc/marlune"));
}

TEST_F(EepromTest, DirectoryInPlaceOfTheImageFailsWithTheOpenMessage) {
  ASSERT_EQ(mkdir(kImage, 0755), 0);
  // One line only: writing stops at the first byte that fails.
  EXPECT_EQ(write_capturing(0, "abc", 3, -1), "Error opening eeprom image for writing.\n");
}

TEST_F(EepromTest, ReadOnlyImageFailsAndKeepsItsBytes) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "root writes through the permission bits";
  }
  ASSERT_EQ(eeprom_write(0, "abc", 3), 0);
  ASSERT_EQ(chmod(kImage, 0444), 0);
  EXPECT_EQ(write_capturing(0, "XYZ", 3, -1), "Error opening eeprom image for writing.\n");
  EXPECT_EQ(read_file(kImage), "abc");
}

// /dev/full seeks to 0 whatever the offset asked for, and refuses every byte written:
// a device behind the image name gives both the seek failure and the write failure.
TEST_F(EepromTest, SeekThatMissesTheOffsetFailsWithTheSeekMessage) {
  ASSERT_EQ(symlink("/dev/full", kImage), 0);
  EXPECT_EQ(write_capturing(EEPROM_COMMENT_ADDRESS, "hello", 6, -1),
            "Error seeking into eeprom image\n");
}

TEST_F(EepromTest, RefusedByteIsAFailureNotASuccess) {
  ASSERT_EQ(symlink("/dev/full", kImage), 0);
  EXPECT_EQ(write_capturing(0, "hello", 6, -1), "Error writing eeprom image\n");
}

}  // namespace
