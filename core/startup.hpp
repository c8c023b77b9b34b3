// Start-up of the station daemon: brings the board, the settings, the serial channels, the
// clock, the transceiver, the LCD and the shell up in their fixed order, and leaves
// the main loop in its start state.
#pragma once

#include <cstdint>

// Runs the start-up sequence once. Ends the process (status 1) when a channel, the
// clock, an LCD line or the status LED cannot be brought up.
void startup_run();

// The terminal speed code the radio channel opens at for *baud_rate: B1200 for 1200,
// B19200 for 19200; any other value is replaced by 9600 and gives B9600.
int startup_radio_speed(int32_t* baud_rate);
