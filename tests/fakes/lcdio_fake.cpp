// Recording fake of the LCD's GPIO bus with a model of the controller behind it.
#include "tests/fakes/lcdio_fake.hpp"

#include "display/lcdio.hpp"
#include "tests/fakes/fake_journal.hpp"

namespace {

// The controller's command bytes that the model acts on.
constexpr uint8_t CMD_PAGE = 0xB0;         // low 4 bits: the page
constexpr uint8_t CMD_COLUMN_HIGH = 0x10;  // low 4 bits: the high nibble of the column
constexpr uint8_t CMD_VOLUME = 0x81;       // the next command byte is the volume
constexpr uint8_t CMD_PROGRAM = 0xFA;      // the next command byte is its value
constexpr uint8_t CMD_SOFT_RESET = 0xE2;

struct FakeBus {
  std::vector<LcdioFakeEvent> events;
  bool cs_low = false;
  bool a0_high = false;
  int stray = 0;
  // The controller.
  uint8_t memory[LCDIO_FAKE_PAGES][LCDIO_FAKE_COLUMNS] = {};
  uint8_t page = 0;
  uint8_t column = 0;
  int volume = -1;
  // While this is set, the next command byte is a value, whatever it looks like.
  uint8_t pending = 0;  // the two-byte command waiting for its second byte, or 0
};

FakeBus bus;

void note(LcdioFakeOp op, uint8_t value = 0) {
  bus.events.push_back({op, value});
}

void model_command(uint8_t byte) {
  // Checked before any decoding, since a value can look like a command: 0x81 then 0xB3 sets the
  // volume to 0xB3 and leaves the page alone.
  if (bus.pending == CMD_VOLUME) {
    bus.volume = byte;
    bus.pending = 0;
    return;
  }
  if (bus.pending == CMD_PROGRAM) {
    // The value is swallowed without effect, so that it is not decoded as a command.
    bus.pending = 0;
    return;
  }
  if (byte == CMD_VOLUME || byte == CMD_PROGRAM) {
    bus.pending = byte;
  } else if (byte == CMD_SOFT_RESET) {
    // A soft reset forgets volume and position; the display memory keeps its contents.
    bus.volume = -1;
    bus.page = 0;
    bus.column = 0;
  } else if ((byte & 0xF0) == CMD_PAGE) {
    bus.page = byte & 0x0F;
  } else if ((byte & 0xF0) == CMD_COLUMN_HIGH) {
    // The column arrives in two halves, in either order, each keeping the other: from column 0,
    // 0x12 gives 0x20 and then 0x05 gives 0x25, column 37.
    bus.column = static_cast<uint8_t>((bus.column & 0x0F) | ((byte & 0x0F) << 4));
  } else if ((byte & 0xF0) == 0x00) {
    bus.column = static_cast<uint8_t>((bus.column & 0xF0) | byte);
  }
}

}  // namespace

void lcdio_fake_reset() {
  bus = FakeBus{};
}

void lcdio_fake_forget() {
  // Drops the record only. Memory, position, volume, line levels and a half-sent command stay, so
  // a test can look at what follows a set-up.
  bus.events.clear();
  bus.stray = 0;
}

const std::vector<LcdioFakeEvent>& lcdio_fake_events() {
  return bus.events;
}

std::vector<LcdioFakeTransfer> lcdio_fake_transfers() {
  std::vector<LcdioFakeTransfer> transfers;
  bool open = false;
  bool a0 = false;
  // Replays the events, following A0 so that each byte carries the level it was sent with. Every
  // CS_LOW starts a new transfer, possibly an empty one; bytes outside a transfer are left out,
  // and INIT lowers A0 without opening one.
  for (const LcdioFakeEvent& e : bus.events) {
    if (e.op == LcdioFakeOp::CS_LOW) {
      transfers.push_back({});
      open = true;
    } else if (e.op == LcdioFakeOp::CS_HIGH) {
      open = false;
    } else if (e.op == LcdioFakeOp::A0_LOW || e.op == LcdioFakeOp::INIT) {
      a0 = false;
    } else if (e.op == LcdioFakeOp::A0_HIGH) {
      a0 = true;
    } else if (e.op == LcdioFakeOp::BYTE && open) {
      transfers.back().bytes.push_back({e.value, a0});
    }
  }
  return transfers;
}

// The bytes of all transfers joined in order, picked by A0: high for data, low for commands.
static std::vector<uint8_t> lcdio_fake_bytes(bool data) {
  std::vector<uint8_t> bytes;
  for (const LcdioFakeTransfer& t : lcdio_fake_transfers()) {
    for (const LcdioFakeByte& b : t.bytes) {
      if (b.data == data) {
        bytes.push_back(b.value);
      }
    }
  }
  return bytes;
}

std::vector<uint8_t> lcdio_fake_commands() {
  return lcdio_fake_bytes(false);
}

std::vector<uint8_t> lcdio_fake_data() {
  return lcdio_fake_bytes(true);
}

int lcdio_fake_stray_bytes() {
  return bus.stray;
}

uint8_t lcdio_fake_memory(int page, int column) {
  // Outside the panel reads as 0, so a picture may reach past the edges and shows '.' there.
  if (page < 0 || page >= LCDIO_FAKE_PAGES || column < 0 || column >= LCDIO_FAKE_COLUMNS) {
    return 0;
  }
  return bus.memory[page][column];
}

int lcdio_fake_page() {
  return bus.page;
}

int lcdio_fake_column() {
  return bus.column;
}

int lcdio_fake_volume() {
  return bus.volume;
}

void lcdio_fake_fill_memory(uint8_t pattern) {
  for (auto& page : bus.memory) {
    for (uint8_t& byte : page) {
      byte = pattern;
    }
  }
}

std::string lcdio_fake_picture(int page, int from, int to) {
  std::string picture;
  for (int bit = 0; bit < 8; bit++) {
    for (int column = from; column < to; column++) {
      // Bit 0 is the top row: a byte of 0x03 gives '#' in the first two rows and '.' in the other
      // six.
      picture += (lcdio_fake_memory(page, column) >> bit) & 1 ? '#' : '.';
    }
    picture += '\n';
  }
  return picture;
}

// The bus as the station sees it.

void lcdio_init() {
  note(LcdioFakeOp::INIT);
  // After the set-up every line is low (the chip selected, A0 on commands), then the reset
  // pulse leaves the reset line high.
  bus.cs_low = true;
  bus.a0_high = false;
}

void lcdio_reset_pulse() {
  note(LcdioFakeOp::RESET_PULSE);
}

void lcdio_cs_low() {
  note(LcdioFakeOp::CS_LOW);
  bus.cs_low = true;
}

void lcdio_cs_high() {
  note(LcdioFakeOp::CS_HIGH);
  bus.cs_low = false;
}

void lcdio_a0_low() {
  note(LcdioFakeOp::A0_LOW);
  bus.a0_high = false;
}

void lcdio_a0_high() {
  note(LcdioFakeOp::A0_HIGH);
  bus.a0_high = true;
}

void lcdio_send_byte(uint8_t byte) {
  note(LcdioFakeOp::BYTE, byte);
  // With the chip not selected the byte stays in the events and is counted as stray, but the
  // controller model ignores it.
  if (!bus.cs_low) {
    bus.stray++;
    return;
  }
  if (!bus.a0_high) {
    model_command(byte);
    return;
  }
  bus.memory[bus.page][bus.column] = byte;
  // The column moves on by itself and the page does not, so a run of data bytes fills one page
  // from left to right.
  bus.column++;
}

void lcdio_command(uint8_t byte) {
  // Select and A0 come before the byte, or the model would take it as stray or as data. A0 is left
  // low, so data needs lcdio_a0_high first.
  lcdio_cs_low();
  lcdio_a0_low();
  lcdio_send_byte(byte);
  lcdio_cs_high();
}

void gpio_set_level(int fd, int level) {
  (void)fd;
  // The event holds no descriptor, and any level other than 0 is noted as 1.
  note(LcdioFakeOp::LEVEL, level ? 1 : 0);
}

int sysfs_write_file(const char* path, const void* data, size_t length) {
  (void)path;
  (void)data;
  (void)length;
  note(LcdioFakeOp::SYSFS_WRITE);
  // Reports success without touching a file; path and contents are not recorded.
  return 0;
}

void gpio_export(int gpio) {
  // The event keeps the low 8 bits only: gpio 300 is noted as 44.
  note(LcdioFakeOp::EXPORT, static_cast<uint8_t>(gpio));
}

int gpio_is_exported(int gpio) {
  (void)gpio;
  // Every line counts as exported already, and the query leaves no event.
  return 1;
}

void lcdio_state_init() {
  fake_journal_note("lcdio_state_init");
  // Releases the chip without a bus event, so a byte sent before the next lcdio_cs_low is stray.
  // Memory, position and volume stay.
  bus.cs_low = false;
  bus.a0_high = false;
}
