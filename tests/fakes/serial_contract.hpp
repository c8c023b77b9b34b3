// What the layers above the serial channels rely on, written once and run against both the
// board's serial module (over pseudo terminals) and serial_fake, so that the fake cannot
// drift from the board unnoticed.
//
// A backend is a GoogleTest fixture that plays the far side of the channels it opens:
//   void open(uint8_t channel)
//       serial_open at 9600 bit/s, and become the channel's far side;
//   void give_input(uint8_t channel, const std::string& bytes)
//       the far side sends bytes; returns once they wait to be read by the station;
//   std::string read_sent(uint8_t channel, std::size_t count)
//       what the channel has sent since the last call, once count bytes have come out (a
//       bounded wait where they travel);
//   int refusals_during(uint8_t channel, const std::function<void()>& call)
//       how many bytes serial_putc refused on the channel while call ran; any other sign of
//       a refusal (another channel's, or output that is not a refusal) fails the test.
// Each test executable instantiates the suite with its backend:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, SerialContract, Backend);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board/serial.hpp"

// Every byte serial_getc gives until it has none, as values; at most limit of them, so that
// a channel that never runs dry fails the test instead of hanging it.
inline std::vector<int> serial_contract_drain(uint8_t channel, std::size_t limit = 1000) {
  std::vector<int> values;
  int c;
  while (values.size() < limit && (c = serial_getc(channel)) >= 0) {
    values.push_back(c);
  }
  return values;
}

// The bytes of a text as serial_getc must give them back: 0 to 255.
inline std::vector<int> serial_contract_values(const std::string& bytes) {
  std::vector<int> values;
  for (char b : bytes) {
    values.push_back(static_cast<uint8_t>(b));
  }
  return values;
}

// Every byte value once, 0 first.
inline std::string serial_contract_every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; b++) {
    bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

template <typename Backend>
class SerialContract : public Backend {};

TYPED_TEST_SUITE_P(SerialContract);

TYPED_TEST_P(SerialContract, BytesGoOutPerChannelInOrderAndUnchanged) {
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  const std::string upward = serial_contract_every_byte();
  const std::string downward(upward.rbegin(), upward.rend());
  std::vector<int> results;
  int refused = this->refusals_during(UART_SENSORS, [&] {
    for (std::size_t i = 0; i < upward.size(); i++) {
      results.push_back(serial_putc(UART_SENSORS, static_cast<uint8_t>(upward[i])));
      results.push_back(serial_putc(UART_RADIO, static_cast<uint8_t>(downward[i])));
    }
  });
  EXPECT_EQ(refused, 0);
  std::vector<int> expected_results;
  for (std::size_t i = 0; i < upward.size(); i++) {
    expected_results.push_back(static_cast<uint8_t>(upward[i]));
    expected_results.push_back(static_cast<uint8_t>(downward[i]));
  }
  EXPECT_EQ(results, expected_results) << "serial_putc returns each byte as 0 to 255";
  EXPECT_EQ(this->read_sent(UART_SENSORS, upward.size()), upward);
  EXPECT_EQ(this->read_sent(UART_RADIO, downward.size()), downward);
}

TYPED_TEST_P(SerialContract, ChannelWithSendingDisabledRefusesEveryByteAndReturnsIt) {
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  serial_tx_disable(UART_SENSORS);
  std::vector<int> results;
  EXPECT_EQ(this->refusals_during(UART_SENSORS,
                                  [&] {
                                    results.push_back(serial_putc(UART_SENSORS, 'a'));
                                    results.push_back(serial_putc(UART_SENSORS, 0xFE));
                                  }),
            2);
  EXPECT_EQ(results, (std::vector<int>{'a', 0xFE}));
  EXPECT_EQ(this->refusals_during(UART_SENSORS, [] { serial_putc(UART_RADIO, 'r'); }), 0)
      << "the other channel still sends";

  serial_tx_enable(UART_SENSORS);
  int result = 0;
  EXPECT_EQ(this->refusals_during(UART_SENSORS, [&] { result = serial_putc(UART_SENSORS, 'c'); }),
            0);
  EXPECT_EQ(result, 'c');
  EXPECT_EQ(this->read_sent(UART_SENSORS, 1), "c") << "the refused bytes are lost";
  EXPECT_EQ(this->read_sent(UART_RADIO, 1), "r");
}

TYPED_TEST_P(SerialContract, GetcGivesTheBytesInOrderAsValuesUpTo255ThenMinusOne) {
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  EXPECT_EQ(serial_getc(UART_SENSORS), -1) << "nothing waiting";
  const std::string every_byte = serial_contract_every_byte();
  this->give_input(UART_SENSORS, every_byte.substr(0, 128));
  this->give_input(UART_RADIO, "r");
  this->give_input(UART_SENSORS, every_byte.substr(128));
  EXPECT_EQ(serial_contract_drain(UART_SENSORS), serial_contract_values(every_byte));
  EXPECT_EQ(serial_getc(UART_SENSORS), -1);
  EXPECT_EQ(serial_contract_drain(UART_RADIO), serial_contract_values("r"));
}

TYPED_TEST_P(SerialContract, DiscardThrowsAwayAtMostEightyPendingBytes) {
  struct Case {
    std::size_t pending;
    std::size_t left;
  };
  const Case cases[] = {{0, 0}, {5, 0}, {80, 0}, {100, 20}, {200, 120}};
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  this->give_input(UART_RADIO, "keep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    // Digits that repeat every ten bytes, with a letter at the first byte a discard keeps.
    std::string bytes;
    for (std::size_t i = 0; i < c.pending; i++) {
      bytes.push_back(static_cast<char>('0' + i % 10));
    }
    if (c.pending > 80) {
      bytes[80] = 'K';
    }
    this->give_input(UART_SENSORS, bytes);
    serial_discard_input(UART_SENSORS);
    EXPECT_EQ(serial_contract_drain(UART_SENSORS),
              serial_contract_values(bytes.substr(c.pending - c.left)));
  }
  EXPECT_EQ(serial_contract_drain(UART_RADIO), serial_contract_values("keep"))
      << "another channel's input stays";
}

TYPED_TEST_P(SerialContract, EnablingReceptionDropsWhatArrivedWhileItWasOff) {
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  this->give_input(UART_RADIO, "keep");
  serial_rx_disable(UART_SENSORS);
  this->give_input(UART_SENSORS, "stale");
  serial_rx_enable(UART_SENSORS);
  EXPECT_EQ(serial_getc(UART_SENSORS), -1);
  this->give_input(UART_SENSORS, "new");
  EXPECT_EQ(serial_contract_drain(UART_SENSORS), serial_contract_values("new"));
  EXPECT_EQ(serial_contract_drain(UART_RADIO), serial_contract_values("keep"))
      << "another channel's input stays";
}

TYPED_TEST_P(SerialContract, WaitCountsTheReceiveEnabledChannelsWithInput) {
  this->open(UART_SENSORS);
  this->open(UART_RADIO);
  EXPECT_EQ(serial_wait_input(20), 0) << "nothing pending";
  this->give_input(UART_SENSORS, "z");
  EXPECT_EQ(serial_wait_input(20), 1);
  serial_rx_disable(UART_SENSORS);
  EXPECT_EQ(serial_wait_input(20), 0) << "pending, but on a receive-disabled channel";
  this->give_input(UART_RADIO, "a");
  EXPECT_EQ(serial_wait_input(20), 1) << "the receive-disabled channel does not count";
  serial_rx_enable(UART_SENSORS);  // flushes the "z"
  this->give_input(UART_SENSORS, "y");
  EXPECT_EQ(serial_wait_input(20), 2);
  EXPECT_EQ(serial_getc(UART_SENSORS), 'y');
  EXPECT_EQ(serial_wait_input(20), 1);
  EXPECT_EQ(serial_getc(UART_RADIO), 'a');
  EXPECT_EQ(serial_wait_input(20), 0) << "consumed";
}

TYPED_TEST_P(SerialContract, OpenLeavesSendingAndReceivingAllowed) {
  serial_tx_disable(UART_RADIO);
  serial_rx_disable(UART_RADIO);
  this->open(UART_RADIO);
  int result = 0;
  EXPECT_EQ(this->refusals_during(UART_RADIO, [&] { result = serial_putc(UART_RADIO, 's'); }), 0);
  EXPECT_EQ(result, 's');
  EXPECT_EQ(this->read_sent(UART_RADIO, 1), "s");
  this->give_input(UART_RADIO, "r");
  EXPECT_EQ(serial_wait_input(20), 1) << "receiving allowed";
  EXPECT_EQ(serial_getc(UART_RADIO), 'r');
}

// The serial ports file read from memory: no device is opened.
TYPED_TEST_P(SerialContract, PortsFileLinesGiveEachChannelItsDeviceAndKind) {
  struct Case {
    const char* name;
    std::string file;
    int count;
    std::vector<std::string> devices;  // of the channels taken, in order
    std::vector<int> real;
  };
  const std::string x79(79, 'x');
  const Case cases[] = {
      {"device on line 2, CR LF ending",
       "pts\n/dev/ttyS9\npts\r\npts\n",
       4,
       {"pts", "/dev/ttyS9", "pts", "pts"},
       {0, 1, 0, 0}},
      {"empty file", "", 0, {}, {}},
      {"no final line feed", "pts\n/dev/ttyUSB0", 2, {"pts", "/dev/ttyUSB0"}, {0, 1}},
      {"long line is split", x79 + "yy\npts\n", 3, {x79, "yy", "pts"}, {1, 1, 0}},
      {"empty line is a device, fifth line unread",
       "pts\n\npts\npts\n/dev/ttyS5\n",
       4,
       {"pts", "", "pts", "pts"},
       {0, 1, 0, 0}},
      {"only the exact word", "PTS\npts \n\rpts\n", 3, {"PTS", "pts ", ""}, {1, 1, 1}},
      {"a NUL ends the name", std::string("pts\0x\n/dev/a\0b\n", 15), 2, {"pts", "/dev/a"}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UartChannel channels[SERIAL_CHANNEL_COUNT];
    std::memset(channels, 0, sizeof channels);
    for (UartChannel& uart : channels) {
      std::strcpy(uart.device, "untouched");
      uart.is_real = 7;
      uart.fd = 42;
    }
    std::string bytes = c.file;
    FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(serial_read_ports(file, channels), c.count);
    std::fclose(file);
    for (int i = 0; i < SERIAL_CHANNEL_COUNT; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(channels[i].fd, 42) << "only the device and its kind are set";
      if (i < c.count) {
        EXPECT_EQ(channels[i].device, c.devices[static_cast<std::size_t>(i)]);
        EXPECT_EQ(channels[i].is_real, c.real[static_cast<std::size_t>(i)]);
      } else {
        EXPECT_STREQ(channels[i].device, "untouched");
        EXPECT_EQ(channels[i].is_real, 7);
      }
    }
  }
}

REGISTER_TYPED_TEST_SUITE_P(SerialContract, BytesGoOutPerChannelInOrderAndUnchanged,
                            ChannelWithSendingDisabledRefusesEveryByteAndReturnsIt,
                            GetcGivesTheBytesInOrderAsValuesUpTo255ThenMinusOne,
                            DiscardThrowsAwayAtMostEightyPendingBytes,
                            EnablingReceptionDropsWhatArrivedWhileItWasOff,
                            WaitCountsTheReceiveEnabledChannelsWithInput,
                            OpenLeavesSendingAndReceivingAllowed,
                            PortsFileLinesGiveEachChannelItsDeviceAndKind);
