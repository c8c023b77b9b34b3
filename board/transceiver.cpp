// The radio's power on this board is the transmit switch of its channel. Neither switch
// checks or remembers the state; the main loop keeps its own record.
#include "board/transceiver.hpp"

#include <cstdio>

#include "board/serial.hpp"

bool transceiver_off_request = false;
uint16_t awake_time = 0;

void transceiver_on() {
  serial_tx_enable(UART_RADIO);
  puts("Transceiver ON");
}

void transceiver_off() {
  serial_tx_disable(UART_RADIO);
  puts("Transceiver OFF");
}
