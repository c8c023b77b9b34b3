// The serial layer's shared cases (tests/fakes/serial_contract.hpp) against serial_fake,
// the serial layer of every other layer's unit tests.
#include <termios.h>

#include <array>
#include <functional>
#include <string>

#include "board/serial.hpp"
#include "tests/fakes/serial_contract.hpp"
#include "tests/fakes/serial_fake.hpp"

namespace {

class FakeSerial : public testing::Test {
 protected:
  void SetUp() override {
    serial_fake_reset();
  }

  void open(uint8_t channel) {
    serial_open(channel, B9600);
  }

  void give_input(uint8_t channel, const std::string& bytes) {
    serial_fake_push_input(channel, bytes);
  }

  // The fake keeps what was sent at once; count matters only where bytes travel.
  std::string read_sent(uint8_t channel, std::size_t) {
    std::string sent = serial_fake_sent(channel);
    serial_fake_clear_sent(channel);
    return sent;
  }

  int refusals_during(uint8_t channel, const std::function<void()>& call) {
    std::array<int, SERIAL_CHANNEL_COUNT> before;
    for (int c = 0; c < SERIAL_CHANNEL_COUNT; c++) {
      before[c] = serial_fake_refused(static_cast<uint8_t>(c));
    }
    call();
    for (int c = 0; c < SERIAL_CHANNEL_COUNT; c++) {
      if (c != channel) {
        EXPECT_EQ(serial_fake_refused(static_cast<uint8_t>(c)), before[c])
            << "refused on UART " << c;
      }
    }
    return serial_fake_refused(channel) - before[channel];
  }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Fake, SerialContract, FakeSerial);
