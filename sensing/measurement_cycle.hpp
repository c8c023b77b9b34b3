// The measurement cycle: at every sampling instant the sensors are powered, given time to
// settle (one call in KAV mode, fifteen in TOLVENAR mode), read with retries, and powered
// down again; failures go to the event log, and a history entry is stored.
#pragma once

// Events of the cycle, one per failing sensor and cycle; the parameter is the sensor.
constexpr const char MEASUREMENT_EVENT_NO_ANSWER[] = "Error reading sensor";
constexpr const char MEASUREMENT_EVENT_BAD_CRC[] = "Bad CRC from smart sensor";
constexpr const char MEASUREMENT_EVENT_BAD_FIELDS[] = "Error parsing string from smart sensor";

// One step of the cycle, called once per second; a non-zero start begins a new cycle
// (also in the middle of one). Returns 1 while the cycle is under way and 0 when it has
// finished, and on every call after that until the next start.
int measurement_cycle(int start);

// Back to the state at program start (no cycle begun). For tests.
void measurement_cycle_reset();
