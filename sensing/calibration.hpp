// The sensor calibration procedure, started from the front panel's push-button.
#pragma once

// One step of the procedure; a non-zero start begins it. Returns 0 while it is under way
// and non-zero when it has finished.
int calibration_step(int start);

// Back to the state at program start. For tests.
void calibration_reset();
