// The main loop and the station's state machine: shell input as it arrives, and once per
// second of the clock one pass of the schedule (measure at position 0 of the sampling
// interval, write the record at tx_slot, calibrate on the push-button, switch the
// transceiver, refresh the screens, reload a changed configuration file).
#pragma once

#include <cstdint>

enum StationState : uint8_t {
  STATION_IDLE = 0,
  STATION_MEASURING = 1,
  STATION_CALIBRATING = 2,
  STATION_TRANSMITTING = 3,
};

// Puts the loop into its start-up state: idle, no requests, transceiver flagged on. The
// radio channel's speed, radio_baud_rate, must be settled (start-up does so first).
void main_loop_init();

// One iteration: the wait for a new second or for input, the shell input (at most a
// second's worth of the radio line's bytes), and one pass of the schedule when a new
// second of the clock has begun.
void main_loop_iteration();

// Runs the loop; never returns.
[[noreturn]] void main_loop_run();
