// The radio transceiver's power, which on this board is the transmit switch of UART 3:
// while it is off nothing the station sends reaches the radio; reception goes on.
#pragma once

// Enables sending on UART 3 and prints "Transceiver ON" on standard output.
void transceiver_on();

// Disables sending on UART 3 and prints "Transceiver OFF" on standard output.
void transceiver_off();
