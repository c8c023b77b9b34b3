// Fuzz target for the serial ports file: whoever set up the board wrote it, and a damaged
// flash or a stray editor can leave anything in it. Read from memory, no device is opened.
// No content may crash the reader, leave a device name unterminated, take other lines than
// the first four that fgets cuts, or touch a channel that got no line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/serial.hpp"

namespace {

constexpr char kUntouched = '#';

void fuzz_check_channel(const UartChannel& uart) {
  if (memchr(uart.device, '\0', sizeof uart.device) == nullptr) {
    abort();
  }
  if (uart.is_real != (strcmp(uart.device, "pts") != 0 ? 1 : 0)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // fmemopen wants a writable buffer: a copy of the input's size, so a read past its end is
  // still caught.
  std::vector<char> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
  if (file == nullptr) {
    abort();
  }
  UartChannel channels[SERIAL_CHANNEL_COUNT];
  memset(channels, kUntouched, sizeof channels);
  int count = serial_read_ports(file, channels);
  fclose(file);
  if (count < 0 || count > SERIAL_CHANNEL_COUNT) {
    abort();
  }
  for (int i = 0; i < count; i++) {
    fuzz_check_channel(channels[i]);
  }
  // Channels past the last line keep every byte they had.
  for (int i = count; i < SERIAL_CHANNEL_COUNT; i++) {
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(&channels[i]);
    for (size_t b = 0; b < sizeof channels[i]; b++) {
      if (raw[b] != static_cast<unsigned char>(kUntouched)) {
        abort();
      }
    }
  }
  // The lines as fgets cuts them (a piece ends after a line feed or at 79 bytes): the
  // count and every name must be those of the file's first four pieces.
  int pieces = 0;
  size_t at = 0;
  while (at < size && pieces < SERIAL_CHANNEL_COUNT) {
    size_t piece = 0;
    while (at + piece < size && piece < SERIAL_DEVICE_SIZE - 1) {
      piece++;
      if (data[at + piece - 1] == '\n') {
        break;
      }
    }
    size_t name = 0;
    while (name < piece && data[at + name] != '\r' && data[at + name] != '\n' &&
           data[at + name] != '\0') {
      name++;
    }
    if (pieces < count && (strlen(channels[pieces].device) != name ||
                           memcmp(channels[pieces].device, data + at, name) != 0)) {
      abort();
    }
    pieces++;
    at += piece;
  }
  if (pieces != count) {
    abort();
  }
  return 0;
}
