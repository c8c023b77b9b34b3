// The smart-sensor link: up to four oxygen sensors share UART 0 and have no address on the
// wire. The station sends ESC, a command text and CR; a sensor answers with lines ended by
// a line feed. A measurement answer is framed: ':' + payload + ' ' + CRC-16 of the payload
// as four hexadecimal digits + '\r'.
#pragma once

#include <cstdint>

#include "sensing/errorcodes.hpp"

// Line buffers of the callers: what each exchange reads at most (capacity - 2 bytes).
constexpr int SMART_SENSOR_DETECT_CAPACITY = 32;
constexpr int SMART_SENSOR_PASS_CAPACITY = 60;
constexpr int SMART_SENSOR_CALIBRATE_CAPACITY = 20;
constexpr int SMART_SENSOR_MEASURE_CAPACITY = 80;

// The pass-through prints at most this many answer lines.
constexpr int SMART_SENSOR_PASS_LINES = 101;

// Sends 0x1B, the text up to its NUL, and 0x0D, one byte at a time.
void smart_sensor_send(const char* text);

// Reads one line from UART 0 into buffer: every byte before the line feed is kept (a
// carriage return and 0xFF included) up to capacity - 2 bytes; a further byte ends the read
// and is dropped, the rest of the line stays in the channel. Ends also after a silence of
// 2 to 3 seconds of the seconds counter, measured from the start or from the last kept
// byte; it waits on the channel meanwhile instead of spinning. Writes a NUL behind the kept
// bytes and returns their count.
int smart_sensor_read_line(char* buffer, int capacity);

// Probes a sensor: at most two "oxy" exchanges. 1 when an answer of 3 or more bytes came.
int smart_sensor_detect(uint8_t sensor);

// Asks a sensor for one measurement ("meas sal") and reads the answer line into buffer.
// Returns the number of bytes kept.
int smart_sensor_measure(uint8_t sensor, char* buffer, int capacity);

// Calibrates a sensor at the salinity setting: "caloxy <salinity>", and "savecalib" after
// an answer that begins with "OK". NoError, InvalidData (another answer) or Timeout.
ErrorCode smart_sensor_calibrate(uint8_t sensor);

// Sends an operator's text to a sensor and prints its answer lines on the console, until a
// read brings nothing or 101 lines were printed.
void smart_sensor_pass(uint8_t sensor, const char* text);

// Powers the active sensors and opens the sensor channel both ways (dropping what was
// queued); power off closes it again.
void smart_sensors_power_on();
void smart_sensors_power_off();

// Checks a framed measurement answer in place. 0 when good: the line is cut behind the
// payload, leaving ':' and the payload. -1 when it is 5 bytes or shorter or does not begin
// with ':', -2 when the four digits before the last byte do not match the CRC-16 of the
// payload; the line is left as it was in both cases.
int smart_sensor_check_frame(char* line);
