#include "sensing/crc16.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

uint16_t crc16_of(std::string_view bytes) {
  uint16_t crc = CRC16_START;
  for (char c : bytes) {
    crc = crc16_update(crc, static_cast<uint8_t>(c));
  }
  return crc;
}

TEST(Crc16Test, KnownValuesByteByByte) {
  struct Case {
    std::string_view bytes;
    uint16_t crc;
  };
  const Case cases[] = {
      {"123456789", 0x4B37},  // the published check value of CRC-16/MODBUS
      {"KAV0 abc", 0xE92B},   // payload of the framed reply ":KAV0 abc E92B"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc16_of(c.bytes), c.crc) << c.bytes;
  }
}

TEST(Crc16Test, EveryByteValueAndItsPositionChangeTheResult) {
  // A high byte must enter as an unsigned value, and order must matter.
  EXPECT_NE(crc16_of("\xFF"), crc16_of("\x7F"));
  EXPECT_NE(crc16_of("ab"), crc16_of("ba"));
}

}  // namespace
