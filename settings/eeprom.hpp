// The emulated EEPROM: a file image, "/etc/marlune/internal_eeprom.img", in which byte n of
// the file is the memory byte at address n. It keeps the operator's comment (address 108)
// across restarts. No header, no checksum; the module keeps no state in memory.
#pragma once

#include <cstdint>

// The comment of the comment command: written as its text and NUL, read as 80 bytes.
constexpr uint16_t EEPROM_COMMENT_ADDRESS = 108;
constexpr uint16_t EEPROM_COMMENT_SIZE = 80;

// Writes length bytes of data at address; byte i goes to offset address + i (no wrap at
// 16 bits). The image is created (mode 644) on the first write and never truncated; a gap
// below a write reads as 0 afterwards. Returns 0, or -1 when a byte cannot be stored:
// "Error opening eeprom image for writing.", "Error seeking into eeprom image" or
// "Error writing eeprom image" goes to standard output, the bytes before the failing one
// stay in the image and the rest are not written. A null data with a non-zero length is -1.
int eeprom_write(uint16_t address, const void* data, uint16_t length);

// Reads length bytes at address into buffer. Bytes the image does not hold (beyond its end,
// or no image at all) read as 0xFF, erased memory; nothing is printed or created.
// Returns 0, or -1 for a null buffer with a non-zero length.
int eeprom_read(uint16_t address, void* buffer, uint16_t length);
