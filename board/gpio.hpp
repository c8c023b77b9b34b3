// The board's sysfs GPIO files: exporting a line, setting its direction, and writing or
// reading its value. Each operation reports its outcome and prints nothing; the caller
// decides what a failure means (the panel and the LEDs end the daemon, the push-button
// counts as released) and says so in its own words. errno holds the system's reason after
// a failure, for the caller's perror.
#pragma once

#include <cstddef>

// Results of the value operations: 0 or a level for success, one of these for a failure.
constexpr int GPIO_OPEN_FAILED = -1;
constexpr int GPIO_WRITE_FAILED = -2;
constexpr int GPIO_READ_FAILED = -3;

// The rooted path of a file in a line's folder, "/sys/class/gpio/gpio<gpio>/<leaf>", into
// out (size bytes, always NUL-ended).
void gpio_line_path(int gpio, const char* leaf, char* out, size_t size);

// Opens a value file with flags (close-on-exec added); an open that a signal cut short is
// made again. Returns the descriptor, or GPIO_OPEN_FAILED.
int gpio_open(const char* path, int flags);

// Writes '1' (level nonzero) or '0' with one write to an open value file, at whatever
// position the descriptor has (a sysfs value file takes each write as a new level).
// Returns 0, or GPIO_WRITE_FAILED when the write did not write that byte.
int gpio_write_level(int fd, int level);

// Opens path write-only, writes '1' or '0' as gpio_write_level does, closes it. Returns 0,
// GPIO_OPEN_FAILED or GPIO_WRITE_FAILED.
int gpio_write_file_level(const char* path, int level);

// Opens path read-only, reads one byte, closes it. Returns 1 when the byte is '1', 0 for
// any other byte or an empty file, GPIO_OPEN_FAILED or GPIO_READ_FAILED.
int gpio_read_file_level(const char* path);

// Opens path write-only, writes the length bytes of data in one write and closes it.
// Returns 0, or -1 when the open fails or fewer bytes were written.
int sysfs_write_file(const char* path, const void* data, size_t length);

// Writes the number and a line feed to the GPIO export file. The result is not checked:
// a failed export shows as a value file that cannot be opened.
void gpio_export(int gpio);

// Makes the line an output driven low: "low" and its NUL (4 bytes) to its direction file.
// Returns sysfs_write_file's result.
int gpio_direction_low(int gpio);

// Whether the line's value file can be opened for reading: 1 it can, 0 it does not exist,
// -1 any other error.
int gpio_is_exported(int gpio);
