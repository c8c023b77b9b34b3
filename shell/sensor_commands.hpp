// Handlers of the sensor and injection commands. Each takes the argument text of its line
// (null when the command word ended the line) and returns as a CommandHandler does.
#pragma once

int sensor_cmd_last(char* argument);
int sensor_cmd_current(char* argument);
int sensor_cmd_pass(char* argument);
int sensor_cmd_detect(char* argument);
int sensor_cmd_duty(char* argument);
int sensor_cmd_minimum(char* argument);
int sensor_cmd_maximum(char* argument);
int sensor_cmd_salinity(char* argument);
int sensor_cmd_fixedtemp(char* argument);
int sensor_cmd_valve(char* argument);
int sensor_cmd_activate(char* argument);
int sensor_cmd_deactivate(char* argument);
int sensor_cmd_istate(char* argument);
int sensor_cmd_minmax(char* argument);
int sensor_cmd_usesat(char* argument);
int sensor_cmd_power(char* argument);

// Prints the valve type as the valve command shows it without an argument:
// "normalmente abierta\n" or "normalmente cerrada\n". The status command uses it too.
void sensor_cmd_print_valve_type();
