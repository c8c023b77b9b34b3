// The per-sensor on/off oxygen injection controller with hysteresis: after every completed
// measurement cycle each active sensor's oxygen (or saturation) is compared with its low
// and high limits, and its valve and indicator LED follow.
#pragma once

#include <cstdint>

// For each active sensor: injection switched off closes the valve (state 1); a value at or
// below the low limit opens it (state 3); above the high limit closes it (state 2); in
// between nothing changes. Every decision is applied again on every call.
void injection_update();

// The injection indicator of a sensor: LED sensor + 1 (only sensor 0's, LED 1, exists on
// this board). Sensors 4 and above are ignored.
void injection_indicator(uint8_t sensor, int on);

// The sensor's on-time as a percentage of injection_period, truncated, low 8 bits; 0 when
// the period is 0. The on/off control keeps no on-time, so this is 0 today.
uint8_t injection_duty_percent(uint8_t sensor);

// Module state at its program-start values: every on-time 0. Start-up calls it first.
void injection_init();
