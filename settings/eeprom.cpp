// The emulated EEPROM: byte n of the image file is the memory byte at address n.
//
// Every byte is its own open, seek, transfer and close. The image is touched only by the
// rare comment command, so the cost does not matter, and each byte is on disk the moment
// it is written; an outside change of the file shows at the next read.
#include "settings/eeprom.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

#include "support/board_paths.hpp"

// The module keeps no state in memory: the image file is the memory.

namespace {

// Erased EEPROM cells read as all ones.
constexpr uint8_t EEPROM_ERASED = 0xFF;

// Owner read-write, group and others read-only.
constexpr mode_t EEPROM_IMAGE_MODE = 0644;

void eeprom_report(const char* message) {
  fputs(message, stdout);
  fputc('\n', stdout);
  // The daemon carries on after this, so the line must not wait in the buffer.
  fflush(stdout);
}

// Writes one byte at offset. Returns 0, or -1 after the diagnostic.
int eeprom_write_byte(const char* path, off_t offset, uint8_t value) {
  // No O_TRUNC: the image keeps every byte written before.
  int fd = open(path, O_RDWR | O_CREAT, EEPROM_IMAGE_MODE);
  if (fd < 0) {
    eeprom_report("Error opening eeprom image for writing.");
    return -1;
  }
  if (lseek(fd, offset, SEEK_SET) != offset) {
    close(fd);
    eeprom_report("Error seeking into eeprom image");
    return -1;
  }
  ssize_t written = write(fd, &value, 1);
  int closed = close(fd);
  if (written != 1 || closed != 0) {
    // A full or failing medium must not pass for a stored byte.
    eeprom_report("Error writing eeprom image");
    return -1;
  }
  return 0;
}

// One byte at offset, or EEPROM_ERASED when the image lacks it or cannot be read.
uint8_t eeprom_read_byte(const char* path, off_t offset) {
  uint8_t value = EEPROM_ERASED;
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return value;
  }
  if (lseek(fd, offset, SEEK_SET) == offset) {
    // At or past the end of the file nothing is read and the byte stays erased.
    if (read(fd, &value, 1) != 1) {
      value = EEPROM_ERASED;
    }
  }
  close(fd);
  return value;
}

}  // namespace

int eeprom_write(uint16_t address, const void* data, uint16_t length) {
  if (length == 0) {
    return 0;
  }
  if (data == nullptr) {
    return -1;
  }
  char path[BOARD_PATH_MAX];
  if (board_path(BOARD_PATH_EEPROM, path, sizeof path) != 0) {
    eeprom_report("Error opening eeprom image for writing.");
    return -1;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (uint16_t i = 0; i < length; i++) {
    // Offsets run on past 65535 rather than wrapping back to address 0.
    off_t offset = static_cast<off_t>(address) + i;
    if (eeprom_write_byte(path, offset, bytes[i]) != 0) {
      // The bytes before the failing one stay in the image.
      return -1;
    }
  }
  return 0;
}

int eeprom_read(uint16_t address, void* buffer, uint16_t length) {
  if (length == 0) {
    return 0;
  }
  if (buffer == nullptr) {
    return -1;
  }
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  char path[BOARD_PATH_MAX];
  if (board_path(BOARD_PATH_EEPROM, path, sizeof path) != 0) {
    for (uint16_t i = 0; i < length; i++) {
      bytes[i] = EEPROM_ERASED;
    }
    return 0;
  }
  for (uint16_t i = 0; i < length; i++) {
    bytes[i] = eeprom_read_byte(path, static_cast<off_t>(address) + i);
  }
  return 0;
}
