// The radio transceiver's power, which on this board is the transmit switch of UART 3:
// while it is off nothing the station sends reaches the radio; reception goes on.
#pragma once

#include <cstdint>

// Switch the transceiver off at the end of the current pass of the main loop: set by the
// awake time-out and by the sleep command, cleared by the loop when it acts on it.
extern bool transceiver_off_request;

// Keep-awake time in seconds set by the awake command; start-up copies awake_timeout into
// it. Kept for a board that can wake its radio on request; nothing reads it here.
extern uint16_t awake_time;

// Enables sending on UART 3 and prints "Transceiver ON" on standard output.
void transceiver_on();

// Disables sending on UART 3 and prints "Transceiver OFF" on standard output.
void transceiver_off();
