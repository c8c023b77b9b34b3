// The sensor calibration procedure, started from the front panel's push-button. It walks
// through the active sensors one per call: probes each, asks on the panel whether to
// calibrate it, waits five calls for the push-button, and calibrates the sensors that the
// operator confirms, reporting each outcome on the panel and on the console.
#pragma once

// The results of calibration_step. The values are fixed: the main loop's schedule and the
// measurement cycle's results are read against them.
constexpr int CALIBRATION_RUNNING = 0;
constexpr int CALIBRATION_FINISHED = 1;

// One step of the procedure; a non-zero start begins it afresh (sensors powered on again,
// from the first sensor), in the same call. Returns CALIBRATION_FINISHED on the call that
// finishes it and on every call after it (the sensors then powered off), and
// CALIBRATION_RUNNING while it is under way.
int calibration_step(int start);

// Module state at its program-start values: the next call, whatever its start flag, begins
// the procedure. Start-up calls it first.
void calibration_init();
