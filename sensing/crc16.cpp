// CRC-16/MODBUS, bit by bit: the byte enters at the low end and the reflected polynomial
// is folded in for every 1 shifted out. Eight shifts per byte are cheap at the few dozen
// bytes of a reply line, and no table takes flash.
#include "sensing/crc16.hpp"

namespace {

constexpr uint16_t CRC16_POLYNOMIAL = 0xA001;  // 0x8005, bit-reversed

}  // namespace

uint16_t crc16_update(uint16_t crc, uint8_t byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit) {
    bool carry = (crc & 1u) != 0;
    crc >>= 1;
    if (carry) {
      crc ^= CRC16_POLYNOMIAL;
    }
  }
  return crc;
}
