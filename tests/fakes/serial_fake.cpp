// Recording fake of the serial layer: the functions of board/serial.hpp over in-memory
// queues instead of devices.
#include "tests/fakes/serial_fake.hpp"

#include <array>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "board/serial.hpp"
#include "tests/fakes/fake_journal.hpp"

namespace {

struct FakeChannel {
  int tx_enabled = 1;
  int rx_enabled = 1;
  int open_speed = -1;
  int refused = 0;
  std::string sent;
  std::deque<uint8_t> input;
  SerialFakeAnswer answer;
  bool in_command = false;          // ESC sent, CR not yet
  std::string command;              // the text sent since ESC
  std::deque<std::string> answers;  // given as input, one per carriage return sent
};

std::array<FakeChannel, SERIAL_CHANNEL_COUNT> fake_channels;

// Channel numbers are not range-checked by the station; the fake folds a stray number onto
// a channel instead of writing outside its table, so such a test fails on content.
FakeChannel& fake_channel(uint8_t channel) {
  return fake_channels[channel % SERIAL_CHANNEL_COUNT];
}

// The board's discard reads at most this many bytes at once.
constexpr std::size_t FAKE_DISCARD_SIZE = 80;

// A command on the sensors' wire: ESC, the text, CR.
constexpr uint8_t FAKE_COMMAND_START = 0x1B;
constexpr uint8_t FAKE_COMMAND_END = 0x0D;

void push_input(FakeChannel& c, std::string_view bytes) {
  for (char b : bytes) {
    c.input.push_back(static_cast<uint8_t>(b));
  }
}

// Follows the bytes sent for the command answerer.
void follow_command(FakeChannel& c, uint8_t byte) {
  if (byte == FAKE_COMMAND_START) {
    c.in_command = true;
    c.command.clear();
    return;
  }
  if (!c.in_command) {
    return;
  }
  if (byte != FAKE_COMMAND_END) {
    c.command.push_back(static_cast<char>(byte));
    return;
  }
  c.in_command = false;
  if (c.answer) {
    push_input(c, c.answer(c.command));
  }
}

}  // namespace

void serial_fake_reset() {
  for (FakeChannel& c : fake_channels) {
    c = FakeChannel{};
  }
}

std::string serial_fake_sent(uint8_t channel) {
  return fake_channel(channel).sent;
}

void serial_fake_clear_sent(uint8_t channel) {
  fake_channel(channel).sent.clear();
}

void serial_fake_push_input(uint8_t channel, std::string_view bytes) {
  push_input(fake_channel(channel), bytes);
}

void serial_fake_answer_commands(uint8_t channel, SerialFakeAnswer answer) {
  FakeChannel& c = fake_channel(channel);
  c.answer = std::move(answer);
  c.in_command = false;
  c.command.clear();
}

void serial_fake_answer(uint8_t channel, std::string_view answer) {
  fake_channel(channel).answers.emplace_back(answer);
}

std::size_t serial_fake_pending_input(uint8_t channel) {
  return fake_channel(channel).input.size();
}

int serial_fake_refused(uint8_t channel) {
  return fake_channel(channel).refused;
}

int serial_fake_tx_enabled(uint8_t channel) {
  return fake_channel(channel).tx_enabled;
}

int serial_fake_rx_enabled(uint8_t channel) {
  return fake_channel(channel).rx_enabled;
}

int serial_fake_open_speed(uint8_t channel) {
  return fake_channel(channel).open_speed;
}

// Reading the file touches no device: the fake reads it as the board does, so that a layer
// above that hands over a file sees the channels the board would set up.
int serial_read_ports(FILE* file, UartChannel* channels) {
  int count = 0;
  char line[SERIAL_DEVICE_SIZE];
  while (count < SERIAL_CHANNEL_COUNT && fgets(line, sizeof line, file) != nullptr) {
    line[std::strcspn(line, "\r\n")] = '\0';
    std::memcpy(channels[count].device, line, sizeof line);
    channels[count].is_real = std::strcmp(line, "pts") == 0 ? 0 : 1;
    count++;
  }
  return count;
}

void serial_open(uint8_t channel, int speed_code) {
  fake_journal_note("serial_open(" + std::to_string(channel) + ")");
  FakeChannel& c = fake_channel(channel);
  c.open_speed = speed_code;
  c.tx_enabled = 1;
  c.rx_enabled = 1;
}

int serial_putc(uint8_t channel, uint8_t byte) {
  FakeChannel& c = fake_channel(channel);
  if (!c.tx_enabled) {
    c.refused++;
    return byte;
  }
  c.sent.push_back(static_cast<char>(byte));
  follow_command(c, byte);
  if (byte == '\r' && !c.answers.empty()) {
    for (char b : c.answers.front()) {
      c.input.push_back(static_cast<uint8_t>(b));
    }
    c.answers.pop_front();
  }
  return byte;
}

int serial_getc(uint8_t channel) {
  FakeChannel& c = fake_channel(channel);
  if (c.input.empty()) {
    return -1;
  }
  uint8_t byte = c.input.front();
  c.input.pop_front();
  return byte;
}

void serial_discard_input(uint8_t channel) {
  FakeChannel& c = fake_channel(channel);
  std::size_t n = c.input.size() < FAKE_DISCARD_SIZE ? c.input.size() : FAKE_DISCARD_SIZE;
  c.input.erase(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(n));
}

void serial_tx_enable(uint8_t channel) {
  fake_channel(channel).tx_enabled = 1;
}

void serial_tx_disable(uint8_t channel) {
  fake_journal_note("serial_tx_disable(" + std::to_string(channel) + ")");
  fake_channel(channel).tx_enabled = 0;
}

void serial_rx_enable(uint8_t channel) {
  FakeChannel& c = fake_channel(channel);
  c.rx_enabled = 1;
  c.input.clear();
}

void serial_rx_disable(uint8_t channel) {
  fake_journal_note("serial_rx_disable(" + std::to_string(channel) + ")");
  fake_channel(channel).rx_enabled = 0;
}

// As on the board: the number of receive-enabled channels with input, never a wait.
int serial_wait_input(int milliseconds) {
  (void)milliseconds;
  int pending = 0;
  for (const FakeChannel& c : fake_channels) {
    if (c.rx_enabled && !c.input.empty()) {
      pending++;
    }
  }
  return pending;
}

int serial_wait_readable(uint8_t channel, int milliseconds) {
  (void)milliseconds;
  return fake_channel(channel).input.empty() ? 0 : 1;
}

// Start-up's module init: noted only; what the test scripted on the channels stays.
void serial_init() {
  fake_journal_note("serial_init");
}
