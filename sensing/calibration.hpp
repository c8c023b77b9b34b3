// The sensor calibration procedure, started from the front panel's push-button. It walks
// through the active sensors one per call: probes each, asks on the panel whether to
// calibrate it, waits five calls for the push-button, and calibrates the sensors that the
// operator confirms, reporting each outcome on the panel and on the console.
#pragma once

// One step of the procedure; a non-zero start begins it afresh (sensors powered on again,
// from the first sensor), in the same call. Returns 1 on the call that finishes it and on
// every call after it (the sensors then powered off), and 0 while it is under way.
int calibration_step(int start);

// Back to the state at program start: the next call, whatever its start flag, begins the
// procedure. For tests.
void calibration_reset();
