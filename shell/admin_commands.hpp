// Handlers of the configuration and administration commands.
#pragma once

#include <cstdint>

// Keep-awake time set by the awake command; start-up copies awake_timeout into it.
extern uint16_t awake_time;
