// Handlers of the configuration and administration commands. Each takes the argument text
// of its line (null when the command word ended the line; an empty text when only blanks
// followed it) and returns 0 when done or 1 when it refuses the command, on which the
// shell prints "Error with command". Numbers are read as the board's atoi and atol read
// them. Settings change in memory only; nothing here writes the configuration file.
#pragma once

#include <cstdint>

// sampling_interval, 15 to 65535. 1 for a refused value. The argument is never null: the
// command table's row makes the shell refuse the bare word.
int admin_cmd_interval(char* argument);
// tx_slot: shows it, or sets it when not above sampling_interval. 0.
int admin_cmd_slot(char* argument);
// retransmissions: shows it, or sets 1 to 10. 0.
int admin_cmd_retrans(char* argument);
// The whole configuration, twenty items; ignores its argument. 0.
int admin_cmd_status(char* argument);
// Calendar time: seconds, "-v" for the long form, or a number for the clock hook. 0.
int admin_cmd_date(char* argument);
// Seconds since start-up; ignores its argument. 0.
int admin_cmd_uptime(char* argument);
// Counts one configuration change and calls the settings store hook. 0.
int admin_cmd_commit(char* argument);
// The comment in the EEPROM: shows it, or stores the argument. 1 when it cannot be stored.
int admin_cmd_comment(char* argument);
// station_id: shows it, or sets its first 7 characters. 1 for an empty identifier or one with '/'
// or a blank.
int admin_cmd_id(char* argument);
// Ends the process: "please" (or nothing) after 2 s, "factory" at once with the factory
// request. Any other argument does nothing and gives 0.
int admin_cmd_reboot(char* argument);
// Asks the main loop to switch the transceiver off. 0.
int admin_cmd_sleep(char* argument);
// awake_time: the number, or 60 without an argument. 0.
int admin_cmd_awake(char* argument);
// awake_timeout: shows the transceiver mode, or sets it. 0.
int admin_cmd_txmode(char* argument);
// sensors_active, 1 to 4. 1 for a refused value. Never null, as for interval.
int admin_cmd_nsensors(char* argument);
// lcd_contrast: shows it, or sets it through the LCD. 1 when the LCD refuses the value.
int admin_cmd_contrast(char* argument);
// time_zone in hours, -12 to 12, or a framed reply "zone <hours>". 1 for a refused value.
int admin_cmd_zone(char* argument);
// Lists the event log; ignores its argument. 0.
int admin_cmd_log(char* argument);
// device_mode: shows it, or sets "KAV" or "TOLVENAR". 0.
int admin_cmd_device(char* argument);
// radio_baud_rate: shows it, or stores it; the radio channel keeps the speed it opened at. 0.
int admin_cmd_baudrate(char* argument);
