// The four numbered serial channels (UART 0 to 3), each on a real serial device named in
// the serial ports file or on a pseudo terminal that the daemon creates.
// UART 0 carries the smart sensors, UART 3 the radio transceiver and the command shell.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint8_t UART_SENSORS = 0;
constexpr uint8_t UART_RADIO = 3;
constexpr int SERIAL_CHANNEL_COUNT = 4;
constexpr int SERIAL_DEVICE_SIZE = 80;  // a device path of 79 characters and the NUL

struct UartChannel {
  int tx_enabled;  // sending allowed; serial_putc refuses bytes while 0
  int rx_enabled;  // receiving allowed; only receive-enabled channels are waited on
  int fd;          // the device, or the pseudo terminal's master side
  int is_open;
  int is_real;  // 1 a device from the serial ports file, 0 a pseudo terminal
  char device[SERIAL_DEVICE_SIZE];
};

// Opens a channel at a terminal speed code (B1200, B9600, B19200): a real device raw at
// 8 data bits, no parity, one stop bit; a pseudo terminal with its slave side raw, so that
// nothing the station sends echoes back into its input. The first call reads the serial
// ports file and opens the system log. Ends the process with status 1 when the channel
// cannot be opened, and when the serial ports file names a regular file ("Error opening
// device <path>: a regular file is not a serial device"). Leaves the channel with sending
// and receiving allowed.
void serial_open(uint8_t channel, int speed_code);

// Reads the lines of a serial ports file from file into channels (SERIAL_CHANNEL_COUNT of
// them), line i into channel i: its device (at most 79 characters, a longer line going on as
// the next; cut at a carriage return or line feed, always NUL-ended) and is_real (0 for
// "pts", else 1). Nothing else is touched, nor channels past the last line. Returns the
// number of lines taken.
int serial_read_ports(FILE* file, UartChannel* channels);

// Sends one byte at once with a write of its own (the descriptor is synchronised after it
// until the descriptor refuses that once, as terminals do). While sending is disabled:
// prints "Warning: Trying to transmit over disabled UART <n>" and drops the byte; repeats of
// that warning within a second are counted and said as one line "last message repeated N
// times" before the next warning that differs or comes later, or by the next wait for input
// once that second is over.
// Returns the byte, or -1 when the channel's descriptor is negative.
int serial_putc(uint8_t channel, uint8_t byte);

// One byte from the channel without blocking: 0 to 255, or -1 when none was read. The
// device is read a block at a time (as many bytes as it holds, up to 64); the bytes of the
// block come one per call, and count as pending input for the waits below.
// Prints a warning on a receive-disabled channel and reads all the same.
// A real device whose read gives nothing at all (end of file, or an error other than
// nothing waiting: a terminal that has hung up, an adapter pulled out) is down: this says so
// once on standard output, and while it is down each call opens the device again every few
// seconds (a device that is not there is no error now) and sets it up as at start-up, its
// switches kept. At its first byte it says once that the device is back. Pseudo terminals of
// the station's own are left as they are.
int serial_getc(uint8_t channel);

// Throws away up to 80 pending input bytes: those already read, then the rest from the
// device in one read.
void serial_discard_input(uint8_t channel);

void serial_tx_enable(uint8_t channel);
void serial_tx_disable(uint8_t channel);
// Allows receiving and flushes the input queued while it was disabled (read or not).
void serial_rx_enable(uint8_t channel);
void serial_rx_disable(uint8_t channel);

// Waits at most milliseconds for input on the open, receive-enabled channels, in one sleep.
// Returns the number of channels with input pending (above 0), 0 after that time without
// input, negative when a signal interrupted the wait or it failed. A channel that reports
// input but has no byte to read (a device or pseudo terminal whose other side has hung up,
// "/dev/null") is not input: the wait still takes its time, in one sleep, and that channel
// is looked at again by the next wait; a real device that is down is not watched until
// serial_getc has opened it again. A warning count of an earlier second (see serial_putc) is said
// at the start, or at the next second's start during the wait.
int serial_wait_input(int milliseconds);

// Waits at most milliseconds for a byte on one channel (its receive switch is not looked
// at). Returns 1 when a byte is waiting, 0 when none came in that time (a hung-up or failed
// device waits the time out as well, so a caller's loop never spins on it), negative when
// a signal interrupted the wait.
int serial_wait_readable(uint8_t channel, int milliseconds);

// Module state at its program-start values: no channel open, the serial ports file and the
// system log still to be opened by the next serial_open. No I/O: descriptors of earlier
// opens are forgotten, not closed (at program start there are none). Start-up calls it
// first.
void serial_init();
