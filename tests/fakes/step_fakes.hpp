// Fakes of the work the main loop schedules: the measurement cycle and the calibration
// procedure as step functions that finish after a scripted number of calls, and the
// injection update and data-file append as recorded calls. Every call goes to the fake
// journal: "measure(1)", "calibrate(0)", "injection_update", "data_file_append".
#pragma once

struct StepFakes {
  int measurement_passes = 1;  // measurement_cycle(0) calls until it reports finished
  int measurement_left = 0;
  int calibration_passes = 2;  // calibration_step(0) calls until it reports finished
  int calibration_left = 0;
};

extern StepFakes step_fakes;

// Back to the values above.
void step_fakes_reset();
