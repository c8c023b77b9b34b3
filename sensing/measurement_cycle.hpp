// The measurement cycle: at every sampling instant the sensors are powered, given time to
// settle (one call in KAV mode, fifteen in TOLVENAR mode), read with retries, and powered
// down again; failures go to the event log, and a history entry is stored.
#pragma once

// Events of the cycle, one per failing sensor and cycle; the parameter is the sensor.
constexpr const char MEASUREMENT_EVENT_NO_ANSWER[] = "Error reading sensor";
constexpr const char MEASUREMENT_EVENT_BAD_CRC[] = "Bad CRC from smart sensor";
constexpr const char MEASUREMENT_EVENT_BAD_FIELDS[] = "Error parsing string from smart sensor";

// The results of measurement_cycle. The values are fixed (the opposite sense of
// calibration_step's): 1 while there is more to do, 0 once there is not.
constexpr int MEASUREMENT_CYCLE_RUNNING = 1;
constexpr int MEASUREMENT_CYCLE_FINISHED = 0;

// One step of the cycle, called once per second; a non-zero start begins a new cycle
// (also in the middle of one). Returns MEASUREMENT_CYCLE_RUNNING while the cycle is under
// way and MEASUREMENT_CYCLE_FINISHED when it has finished, and on every call after that
// until the next start.
int measurement_cycle(int start);

// Module state at its program-start values: no cycle begun. Start-up calls it first.
void measurement_cycle_init();
