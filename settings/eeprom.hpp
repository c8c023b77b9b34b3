// The emulated EEPROM: a file image of the board's EEPROM that keeps bytes across restarts.
#pragma once

#include <cstdint>

// Writes length bytes of data at address. Returns 0, or -1 when the image cannot be
// written (reported on standard output).
int eeprom_write(uint16_t address, const void* data, uint16_t length);

// Reads length bytes at address into buffer; bytes the image does not hold read as 0xFF
// (erased memory). Returns 0.
int eeprom_read(uint16_t address, void* buffer, uint16_t length);
