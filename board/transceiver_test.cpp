/*
 * Switches the radio's power over a pseudo terminal and checks, from the printed lines and the
 * bytes each side reads, that only sending is gated.
 */
#include "board/transceiver.hpp"

#include <string>

#include "board/board_test_support.hpp"
#include "board/serial.hpp"

namespace {

using TransceiverTest = SerialPeerTest;

TEST_F(TransceiverTest, OffRefusesEverythingSentOnTheRadioWhileReceptionGoesOn) {
  Announcement radio = open_pseudo_terminal(UART_RADIO);
  int peer = open_peer(radio.slave);
  ASSERT_GE(peer, 0);

  CapturedOutput off = capture_output([] {
    transceiver_off();
    serial_putc(UART_RADIO, 'a');
  });
  EXPECT_EQ(off.out, "Transceiver OFF\nWarning: Trying to transmit over disabled UART 3\n");

  ASSERT_TRUE(peer_write(peer, "c"));
  ASSERT_TRUE(wait_input());
  EXPECT_EQ(serial_getc(UART_RADIO), 'c');

  CapturedOutput on = capture_output([] {
    transceiver_on();
    transceiver_on();
    serial_putc(UART_RADIO, 'b');
  });
  EXPECT_EQ(on.out, "Transceiver ON\nTransceiver ON\n") << "each call prints its line";
  // Reading 'b' first also shows that the 'a' refused earlier was dropped, not held back until
  // sending was on again.
  EXPECT_EQ(peer_read(peer, 1), "b");
}

}  // namespace
