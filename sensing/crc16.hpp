// CRC-16/MODBUS, one byte at a time: reflected polynomial 0xA001, start value 0xFFFF,
// no final XOR. Covers the sensors' framed replies and the shell's framed replies.
// Check value over the ASCII digits "123456789": 0x4B37.
#pragma once

#include <cstdint>

constexpr uint16_t CRC16_START = 0xFFFF;

// The running value after one more byte.
uint16_t crc16_update(uint16_t crc, uint8_t byte);
