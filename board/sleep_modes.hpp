// Hooks through which the station tells the board when it must stay awake and when it may
// rest. They do nothing on this platform.
#pragma once

void sleep_hook_busy();
void sleep_hook_idle();
