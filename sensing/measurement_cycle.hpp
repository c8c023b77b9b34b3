// The measurement cycle: reads every active sensor with retries at each sampling instant.
#pragma once

// One step of the cycle; a non-zero start begins a new cycle. Returns non-zero while the
// cycle is under way and 0 when it has finished.
int measurement_cycle(int start);
