// The DC-DC converter that feeds the sensors. On this board it only announces itself.
#pragma once

// Prints "DC-DC on" on standard output.
void dcdc_on();
