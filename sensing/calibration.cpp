#include "sensing/calibration.hpp"

// Not built yet: the procedure finishes at its first step.
int calibration_step(int start) {
  (void)start;
  return 1;
}

void calibration_reset() {}
