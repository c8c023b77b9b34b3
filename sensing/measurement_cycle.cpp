#include "sensing/measurement_cycle.hpp"

// Not built yet: the cycle finishes at once, so the loop goes back to idle at the next pass.
int measurement_cycle(int start) {
  (void)start;
  return 0;
}
