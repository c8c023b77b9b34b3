// This board has no low-power modes: the hooks stand where the station's logic calls them,
// so that a board with real sleep modes can act there.
#include "board/sleep_modes.hpp"

void sleep_hook_busy() {}

void sleep_hook_idle() {}
