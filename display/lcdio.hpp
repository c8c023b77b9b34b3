// The LCD's bus: five sysfs GPIO lines driven one level change at a time. Clock (GPIO 18)
// and data (MOSI, GPIO 15) shift bytes out most significant bit first, the controller
// taking each bit on the rising clock edge; chip select (CS, GPIO 20) and reset (GPIO 21)
// are active low; register select (A0, GPIO 19) is low for a command byte and high for
// display data. Write-only: nothing is ever read back from the display.
#pragma once

#include <cstdint>

constexpr int LCDIO_GPIO_CLOCK = 18;
constexpr int LCDIO_GPIO_MOSI = 15;
constexpr int LCDIO_GPIO_CS = 20;
constexpr int LCDIO_GPIO_RESET = 21;
constexpr int LCDIO_GPIO_A0 = 19;

// Exports the five lines where they are not exported yet, makes each an output driven low,
// opens their value files (kept open for the life of the process) and pulses reset. A
// value file that cannot be opened ends the process with status 1 after its line's
// message ("Opening GPIO Clock device" and so on, with the system's error text).
void lcdio_init();

// RESET low, 8 microseconds, RESET high.
void lcdio_reset_pulse();

// Each of these drives its lines to the levels said; a level that a line already holds is
// not written again (the line's levels over time, and so the bytes the controller takes,
// are the same either way). The first level of each line after lcdio_init is written.

// Chip select low (selected) or high (deselected).
void lcdio_cs_low();
void lcdio_cs_high();

// Register select low (command) or high (display data).
void lcdio_a0_low();
void lcdio_a0_high();

// Shifts byte out on MOSI and Clock, most significant bit first: per bit MOSI, Clock low,
// Clock high. Clock stays high afterwards. Touches neither CS nor A0.
void lcdio_send_byte(uint8_t byte);

// One command byte in a transfer of its own: CS low, A0 low, the byte, CS high.
void lcdio_command(uint8_t byte);

// Writes '1' (level nonzero) or '0' to a line's open value file, whatever the line holds:
// the one place where a level of the panel's bus is written. A write that fails ends the
// process with status 1 ("Writing to GPIO"). Export, direction and the value files
// themselves are board/gpio.hpp's.
void gpio_set_level(int fd, int level);

// Module state at its program-start values: no value file open, no level known. No I/O:
// descriptors of an earlier lcdio_init are forgotten, not closed (at program start there
// are none). Start-up calls it first; lcdio_init then opens the lines.
void lcdio_state_init();
