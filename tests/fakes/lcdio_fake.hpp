// Recording fake of the LCD's GPIO bus (display/lcdio.hpp) for the tests of the driver and
// of everything drawn through it. It defines every function of that header, so a test that
// links it gets no real GPIO line. It keeps:
//   - every bus operation in order (control line changes, bytes, the set-up calls);
//   - the bytes grouped into transfers (chip select low to chip select high), each byte
//     marked as command (A0 low) or display data (A0 high);
//   - a model of the controller that those bytes drive: the page and column address
//     commands, the electronic volume, the soft reset, and a display memory that every
//     data byte is written into, so a test can read back what the panel would show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class LcdioFakeOp {
  INIT,         // lcdio_init: all lines low, then the reset pulse
  RESET_PULSE,  // lcdio_reset_pulse
  CS_LOW,
  CS_HIGH,
  A0_LOW,
  A0_HIGH,
  BYTE,         // lcdio_send_byte; value is the byte
  LEVEL,        // gpio_set_level called directly; value is the level (0 or 1)
  EXPORT,       // gpio_export; value is the low 8 bits of the line number
  SYSFS_WRITE,  // sysfs_write_file
};

struct LcdioFakeEvent {
  LcdioFakeOp op;
  uint8_t value;
  bool operator==(const LcdioFakeEvent&) const = default;
};

struct LcdioFakeByte {
  uint8_t value;
  bool data;  // sent with A0 high: display data; otherwise a command byte
  bool operator==(const LcdioFakeByte&) const = default;
};

// One transfer: the bytes sent between a chip select low and the next chip select high.
struct LcdioFakeTransfer {
  std::vector<LcdioFakeByte> bytes;
};

// Pages and columns of the modelled display memory: every address the driver can set
// (page commands 0xB0 to 0xBF, 8-bit columns), not only the 8 by 128 that are visible.
constexpr int LCDIO_FAKE_PAGES = 16;
constexpr int LCDIO_FAKE_COLUMNS = 256;

// Forgets everything: no events, blank display memory, page and column 0, volume unknown
// (-1), chip deselected.
void lcdio_fake_reset();

// Forgets the recorded operations only; the display memory and the controller's state stay.
void lcdio_fake_forget();

// Every operation since the last reset or forget, in order.
const std::vector<LcdioFakeEvent>& lcdio_fake_events();

// The transfers since the last reset or forget, in order (an empty one included).
std::vector<LcdioFakeTransfer> lcdio_fake_transfers();

// Every command byte / every display-data byte since the last reset or forget, in order.
std::vector<uint8_t> lcdio_fake_commands();
std::vector<uint8_t> lcdio_fake_data();

// Bytes sent while the chip was deselected: the controller ignores them. A correct driver
// sends none.
int lcdio_fake_stray_bytes();

// The modelled controller: a byte of display memory, the address the next data byte goes
// to, and the electronic volume (-1 until one is set, and again after a soft reset).
uint8_t lcdio_fake_memory(int page, int column);
int lcdio_fake_page();
int lcdio_fake_column();
int lcdio_fake_volume();

// Fills the whole display memory with pattern, as if something had been drawn before (to
// see that a clear or a blank really writes over it).
void lcdio_fake_fill_memory(uint8_t pattern);

// Visible pixels of a page as text, one line per pixel row, '#' dark and '.' light, for
// columns from to to - 1: for the messages of failing tests.
std::string lcdio_fake_picture(int page, int from, int to);
