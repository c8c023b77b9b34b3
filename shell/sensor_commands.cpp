// The sensor and injection commands.
#include "shell/sensor_commands.hpp"

#include "settings/settings.hpp"
#include "support/microio.hpp"
#include "support/microprintf.hpp"

// Not built yet: each answers -1, so the station replies "<line>: command not found".

int sensor_cmd_last(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_current(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_pass(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_detect(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_duty(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_minimum(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_maximum(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_salinity(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_fixedtemp(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_valve(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_activate(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_deactivate(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_istate(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_minmax(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_usesat(char* argument) {
  (void)argument;
  return -1;
}

int sensor_cmd_power(char* argument) {
  (void)argument;
  return -1;
}

// valve_type 1 is normally open; the configuration file writes every other value as
// normally closed, and so does this.
void sensor_cmd_print_valve_type() {
  if (station_config.valve_type == 1) {
    micro_printf("normalmente abierta\n");
    return;
  }
  micro_printf("normalmente cerrada\n");
}
