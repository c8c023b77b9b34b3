// The smart-sensor link over UART 0. The sensors answer at their own pace; reading a line
// waits on the channel against a silence time-out counted in the clock's whole seconds.
#include "sensing/smart_sensor.hpp"

#include <cstring>

#include "board/clock.hpp"
#include "board/hardware.hpp"
#include "board/serial.hpp"
#include "sensing/crc16.hpp"
#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

namespace {

constexpr uint8_t SMART_SENSOR_ESC = 0x1B;
constexpr uint8_t SMART_SENSOR_CR = 0x0D;
constexpr int SMART_SENSOR_LINE_FEED = 0x0A;

// A read gives up once the seconds counter is this far past the last activity: with a
// counter that moves once a second, after a silence of 2 to 3 seconds.
constexpr int32_t SMART_SENSOR_SILENCE_SECONDS = 2;

// The sensor needs half a second after it is selected before it listens to a calibration
// or an operator's text.
constexpr int SMART_SENSOR_SETTLE_TENTHS = 5;

// Detection probes each sensor at most twice; an answer of at least 3 bytes counts.
constexpr int SMART_SENSOR_DETECT_ATTEMPTS = 2;
constexpr int SMART_SENSOR_DETECT_MIN_LENGTH = 3;

// "caloxy" and a salinity with one decimal: "caloxy 1000000000.0" is 19 characters.
constexpr int SMART_SENSOR_CALOXY_SIZE = 20;

// A frame is ':' + payload + ' ' + four digits + one terminator byte.
constexpr size_t SMART_SENSOR_FRAME_MIN = 6;
constexpr size_t SMART_SENSOR_FRAME_TAIL = 6;  // separator, four digits, terminator

void smart_sensor_prepare(uint8_t sensor) {
  sensor_select(sensor);
  serial_discard_input(UART_SENSORS);
}

// A character of the CRC field: its nibble, 0 for anything that is not a hexadecimal digit.
uint16_t smart_sensor_nibble(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<uint16_t>(c - '0');
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<uint16_t>(c - 'A' + 10);
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<uint16_t>(c - 'a' + 10);
  }
  return 0;
}

}  // namespace

void smart_sensor_send(const char* text) {
  serial_putc(UART_SENSORS, SMART_SENSOR_ESC);
  for (const char* p = text; p != nullptr && *p != '\0'; p++) {
    serial_putc(UART_SENSORS, static_cast<uint8_t>(*p));
  }
  serial_putc(UART_SENSORS, SMART_SENSOR_CR);
}

int smart_sensor_read_line(char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 1) {
    return 0;
  }
  // The callers' capacities are 80 at most, so the count fits the link's 8-bit counter.
  const int keep = capacity >= 2 ? capacity - 2 : 0;
  int count = 0;
  int32_t last_activity = clock_seconds();
  for (;;) {
    int c = serial_getc(UART_SENSORS);
    if (c < 0) {
      if (clock_seconds() - last_activity > SMART_SENSOR_SILENCE_SECONDS) {
        break;
      }
      // One sleep until the next byte or the moment the silence is over, whichever comes
      // first; the counter is looked at again after it.
      serial_wait_readable(
          UART_SENSORS, clock_milliseconds_until(last_activity + SMART_SENSOR_SILENCE_SECONDS + 1));
      continue;
    }
    if (c == SMART_SENSOR_LINE_FEED) {
      break;
    }
    if (count >= keep) {
      break;  // the byte is dropped; the rest of the line waits in the channel
    }
    buffer[count++] = static_cast<char>(c);
    last_activity = clock_seconds();
  }
  buffer[count] = '\0';
  return count;
}

int smart_sensor_detect(uint8_t sensor) {
  smart_sensor_prepare(sensor);
  char line[SMART_SENSOR_DETECT_CAPACITY];
  for (int attempt = 0; attempt < SMART_SENSOR_DETECT_ATTEMPTS; attempt++) {
    smart_sensor_send("oxy");
    if (smart_sensor_read_line(line, sizeof line) >= SMART_SENSOR_DETECT_MIN_LENGTH) {
      return 1;
    }
  }
  return 0;
}

int smart_sensor_measure(uint8_t sensor, char* buffer, int capacity) {
  smart_sensor_prepare(sensor);
  smart_sensor_send("meas sal");
  return smart_sensor_read_line(buffer, capacity);
}

ErrorCode smart_sensor_calibrate(uint8_t sensor) {
  smart_sensor_prepare(sensor);
  clock_delay_tenths(SMART_SENSOR_SETTLE_TENTHS);
  char command[SMART_SENSOR_CALOXY_SIZE];
  micro_sprintf(command, sizeof command - 1, "caloxy %.1f",
                static_cast<double>(station_config.salinity));
  smart_sensor_send(command);
  char line[SMART_SENSOR_CALIBRATE_CAPACITY];
  if (smart_sensor_read_line(line, sizeof line) == 0) {
    return ErrorCode::Timeout;
  }
  if (strncmp(line, "OK", 2) != 0) {
    return ErrorCode::InvalidData;
  }
  smart_sensor_send("savecalib");
  return ErrorCode::NoError;
}

void smart_sensor_pass(uint8_t sensor, const char* text) {
  smart_sensor_prepare(sensor);
  clock_delay_tenths(SMART_SENSOR_SETTLE_TENTHS);
  smart_sensor_send(text);
  char line[SMART_SENSOR_PASS_CAPACITY];
  for (int printed = 0; printed < SMART_SENSOR_PASS_LINES; printed++) {
    if (smart_sensor_read_line(line, sizeof line) == 0) {
      return;
    }
    micro_printf("%s\n", line);
  }
}

void smart_sensors_power_on() {
  for (uint8_t sensor = 0; sensor < station_config.sensors_active; sensor++) {
    sensor_power_on(sensor);
  }
  serial_tx_enable(UART_SENSORS);
  serial_rx_enable(UART_SENSORS);
}

void smart_sensors_power_off() {
  for (uint8_t sensor = 0; sensor < station_config.sensors_active; sensor++) {
    sensor_power_off(sensor);
  }
  serial_tx_disable(UART_SENSORS);
  serial_rx_disable(UART_SENSORS);
}

int smart_sensor_check_frame(char* line) {
  size_t length = strlen(line);
  if (length < SMART_SENSOR_FRAME_MIN || line[0] != ':') {
    return -1;
  }
  uint16_t received = 0;
  for (size_t i = length - 5; i <= length - 2; i++) {
    received = static_cast<uint16_t>((received << 4) | smart_sensor_nibble(line[i]));
  }
  uint16_t crc = CRC16_START;
  for (size_t i = 1; i + SMART_SENSOR_FRAME_TAIL < length; i++) {
    crc = crc16_update(crc, static_cast<uint8_t>(line[i]));
  }
  if (crc != received) {
    return -2;
  }
  line[length - SMART_SENSOR_FRAME_TAIL] = '\0';
  return 0;
}
