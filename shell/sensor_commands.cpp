// The sensor and injection commands. Settings change in memory only; the framed replies
// are built in pieces of at most 30 characters and checked by the concentrator.
#include "shell/sensor_commands.hpp"

#include <cstdarg>
#include <cstring>

#include "board/clock.hpp"
#include "board/hardware.hpp"
#include "board/serial.hpp"
#include "injection/oxygen_injection.hpp"
#include "sensing/measurement.hpp"
#include "sensing/smart_sensor.hpp"
#include "settings/settings.hpp"
#include "shell/command_table.hpp"
#include "support/decimal.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

namespace {

// A reply text of a word and up to four sensors' pieces, and its NUL.
constexpr size_t SENSOR_REPLY_SIZE = FRAMED_REPLY_PIECE * (1 + MEASUREMENT_SENSOR_COUNT) + 1;

// The limits usesat puts on all four sensors in saturation mode; in mg/l mode it puts the
// start values back.
constexpr float SENSOR_SATURATION_LOW = 75.0f;   // %
constexpr float SENSOR_SATURATION_HIGH = 90.0f;  // %

// detect powers the sensors and gives them this long before it talks to them.
constexpr int SENSOR_DETECT_SETTLE_TENTHS = 3;

// last shows the most recent history entry without an argument.
constexpr int16_t SENSOR_LAST_DEFAULT = 1;

// A framed reply text being built piece by piece.
struct SensorReply {
  char text[SENSOR_REPLY_SIZE];
  size_t length;
};

void sensor_reply_start(SensorReply* reply) {
  reply->text[0] = '\0';
  reply->length = 0;
}

// Appends one piece, formatted with the piece capacity behind what is there.
__attribute__((format(printf, 2, 3))) void sensor_reply_add(SensorReply* reply, const char* format,
                                                            ...) {
  if (reply->length + FRAMED_REPLY_PIECE >= sizeof reply->text) {
    return;
  }
  va_list args;
  va_start(args, format);
  reply->length += static_cast<size_t>(
      micro_vformat(reply->text + reply->length, FRAMED_REPLY_PIECE, format, args));
  va_end(args);
}

uint8_t sensor_active_count() {
  uint8_t active = station_config.sensors_active;
  return active < MEASUREMENT_SENSOR_COUNT ? active : MEASUREMENT_SENSOR_COUNT;
}

// A sensor number as the commands take it: the low 8 bits of the whole number that atol
// reads, as every command reads its numbers (one beyond 32 bits stays at the limit).
uint8_t sensor_number(const char* text) {
  return static_cast<uint8_t>(static_cast<uint32_t>(decimal_read_int(text)) & 0xFFu);
}

double sensor_float(float value) {
  return static_cast<double>(value);
}

// The shared logic of maximum and minimum: high selects the high limits.
int sensor_limit_command(char* argument, bool high, const char* word) {
  if (argument == nullptr) {
    SensorReply reply;
    sensor_reply_start(&reply);
    sensor_reply_add(&reply, "%s", word);
    for (uint8_t i = 0; i < sensor_active_count(); i++) {
      const SensorSettings& s = station_config.sensor[i];
      sensor_reply_add(&reply, " %.1f", sensor_float(high ? s.oxygen_high : s.oxygen_low));
    }
    framed_reply(reply.text);
    return 0;
  }
  int32_t number = decimal_read_int(argument);
  // In mg/l the number is in tenths; in saturation mode it is the percentage itself.
  float limit = station_config.use_saturation == 0 ? static_cast<float>(number * 0.1)
                                                   : static_cast<float>(number);
  const char* space = strchr(argument, ' ');
  if (space != nullptr) {
    uint8_t sensor = sensor_number(space + 1);
    if (sensor >= station_config.sensors_active) {
      return 1;
    }
    float& field =
        high ? station_config.sensor[sensor].oxygen_high : station_config.sensor[sensor].oxygen_low;
    field = limit;
    return 0;
  }
  for (uint8_t i = 0; i < sensor_active_count(); i++) {
    float& field =
        high ? station_config.sensor[i].oxygen_high : station_config.sensor[i].oxygen_low;
    field = limit;
  }
  return 0;
}

// The shared logic of activate and deactivate.
int sensor_injection_command(char* argument, uint8_t enabled) {
  if (argument == nullptr) {
    for (uint8_t i = 0; i < sensor_active_count(); i++) {
      micro_printf("%i ", station_config.sensor[i].injection_enabled);
    }
    console_newline();
    return 0;
  }
  uint8_t sensor = sensor_number(argument);
  if (sensor >= station_config.sensors_active) {
    return 1;
  }
  station_config.sensor[sensor].injection_enabled = enabled;
  return 0;
}

}  // namespace

int sensor_cmd_last(char* argument) {
  int16_t count =
      argument == nullptr
          ? SENSOR_LAST_DEFAULT
          : static_cast<int16_t>(static_cast<uint32_t>(decimal_read_int(argument)) & 0xFFFFu);
  for (int16_t k = 1; k <= count; k++) {
    MeasurementTable entry = {};
    if (measurement_get_history(&entry, static_cast<uint16_t>(k)) != 0) {
      continue;
    }
    micro_printf("%s DATA %li", station_config.station_id, static_cast<long>(entry.time));
    for (uint8_t i = 0; i < sensor_active_count(); i++) {
      micro_printf(" : %f %f", sensor_float(entry.sensors[i].oxygen),
                   sensor_float(entry.sensors[i].temperature));
    }
    console_newline();
  }
  return 0;
}

int sensor_cmd_current(char* argument) {
  (void)argument;
  SensorReply reply;
  sensor_reply_start(&reply);
  sensor_reply_add(&reply, "DATA %li", static_cast<long>(measurement_table.time));
  for (uint8_t i = 0; i < sensor_active_count(); i++) {
    const SensorReading& r = measurement_table.sensors[i];
    sensor_reply_add(&reply, " %.1f %.1f", sensor_float(r.oxygen), sensor_float(r.temperature));
  }
  framed_reply(reply.text);
  return 0;
}

int sensor_cmd_pass(char* argument) {
  if (argument == nullptr) {
    micro_printf("Specify sensor and command\n");
    return 0;
  }
  char* space = strchr(argument, ' ');
  if (space == nullptr) {
    micro_printf("Specify command\n");
    return 0;
  }
  uint8_t sensor = sensor_number(argument);
  const char* command = space + 1;
  smart_sensors_power_on();
  micro_printf("Sending command %s to sensor %i\n", command, sensor);
  smart_sensor_pass(sensor, command);
  return 0;
}

int sensor_cmd_detect(char* argument) {
  (void)argument;
  micro_printf("Power on all sensors\n");
  for (uint8_t i = 0; i < station_config.sensors_active; i++) {
    sensor_power_on(i);
  }
  clock_delay_tenths(SENSOR_DETECT_SETTLE_TENTHS);
  serial_tx_enable(UART_SENSORS);
  serial_rx_enable(UART_SENSORS);
  micro_printf("Detecting sensors\n");
  for (uint8_t i = 0; i < station_config.sensors_active; i++) {
    micro_printf("Sensor %i ", i);
    micro_printf(smart_sensor_detect(i) == 1 ? "OK\n" : "not detected\n");
  }
  micro_printf("Power off all sensors\n");
  for (uint8_t i = 0; i < station_config.sensors_active; i++) {
    sensor_power_off(i);
  }
  serial_tx_disable(UART_SENSORS);
  serial_rx_disable(UART_SENSORS);
  return 0;
}

int sensor_cmd_duty(char* argument) {
  (void)argument;
  micro_printf("\nCiclo de trabajo actuadores\n");
  for (uint8_t i = 0; i < MEASUREMENT_SENSOR_COUNT; i++) {
    micro_printf("%i %i%%\n", i, injection_duty_percent(i));
  }
  return 0;
}

int sensor_cmd_minimum(char* argument) {
  return sensor_limit_command(argument, false, "minimum");
}

int sensor_cmd_maximum(char* argument) {
  return sensor_limit_command(argument, true, "maximum");
}

int sensor_cmd_salinity(char* argument) {
  if (argument == nullptr) {
    SensorReply reply;
    sensor_reply_start(&reply);
    sensor_reply_add(&reply, "salinity %.1f", sensor_float(station_config.salinity));
    framed_reply(reply.text);
    return 0;
  }
  station_config.salinity = static_cast<float>(decimal_read_int(argument));
  return 0;
}

int sensor_cmd_fixedtemp(char* argument) {
  if (argument == nullptr) {
    SensorReply reply;
    sensor_reply_start(&reply);
    sensor_reply_add(&reply, "fixedtemp %.1f", sensor_float(station_config.fixed_temperature));
    framed_reply(reply.text);
    return 0;
  }
  // The argument is in tenths of a degree.
  station_config.fixed_temperature = static_cast<float>(decimal_read_int(argument)) / 10.0f;
  return 0;
}

int sensor_cmd_valve(char* argument) {
  if (argument == nullptr) {
    sensor_cmd_print_valve_type();
    return 0;
  }
  station_config.valve_type =
      strcmp(argument, "nc") == 0 ? VALVE_TYPE_NORMALLY_CLOSED : VALVE_TYPE_NORMALLY_OPEN;
  return 0;
}

int sensor_cmd_activate(char* argument) {
  return sensor_injection_command(argument, 1);
}

int sensor_cmd_deactivate(char* argument) {
  return sensor_injection_command(argument, 0);
}

int sensor_cmd_istate(char* argument) {
  (void)argument;
  SensorReply reply;
  sensor_reply_start(&reply);
  sensor_reply_add(&reply, "ISTATE %li", static_cast<long>(measurement_table.time));
  for (uint8_t i = 0; i < sensor_active_count(); i++) {
    sensor_reply_add(&reply, " %i", measurement_table.sensors[i].injection_state);
  }
  framed_reply(reply.text);
  return 0;
}

int sensor_cmd_minmax(char* argument) {
  (void)argument;
  SensorReply reply;
  sensor_reply_start(&reply);
  sensor_reply_add(&reply, "MINMAX");
  for (uint8_t i = 0; i < sensor_active_count(); i++) {
    const SensorSettings& s = station_config.sensor[i];
    sensor_reply_add(&reply, " %.1f %.1f", sensor_float(s.oxygen_low), sensor_float(s.oxygen_high));
  }
  framed_reply(reply.text);
  return 0;
}

int sensor_cmd_usesat(char* argument) {
  if (argument != nullptr) {
    bool saturation = strcmp(argument, "1") == 0;
    station_config.use_saturation = saturation ? 1 : 0;
    for (SensorSettings& s : station_config.sensor) {
      s.oxygen_low = saturation ? SENSOR_SATURATION_LOW : SETTINGS_OXYGEN_LOW;
      s.oxygen_high = saturation ? SENSOR_SATURATION_HIGH : SETTINGS_OXYGEN_HIGH;
    }
  }
  // "%%" comes out of the station's printf as one percent sign.
  micro_printf(station_config.use_saturation == 1 ? "Use saturation (%%)\n"
                                                  : "Use concentration (mg/l)\n");
  return 0;
}

int sensor_cmd_power(char* argument) {
  if (argument != nullptr && strcmp(argument, "ON") == 0) {
    micro_printf("Powering sensors ON\n");
    smart_sensors_power_on();
    return 0;
  }
  if (argument != nullptr && strcmp(argument, "OFF") == 0) {
    micro_printf("Powering sensors OFF\n");
    smart_sensors_power_off();
    return 0;
  }
  micro_printf("Specify ON or OFF\n");
  return 0;
}

// valve_type 1 is normally open; the configuration file writes every other value as
// normally closed, and so does this.
void sensor_cmd_print_valve_type() {
  if (station_config.valve_type == VALVE_TYPE_NORMALLY_OPEN) {
    micro_printf("normalmente abierta\n");
    return;
  }
  micro_printf("normalmente cerrada\n");
}
