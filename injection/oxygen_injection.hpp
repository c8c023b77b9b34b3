// The per-sensor on/off oxygen injection controller.
#pragma once

// Compares each sensor's oxygen with its limits and sets the valves and the indicator LED.
void injection_update();
