// What the station's framed replies say, in words for the operator at the console. The
// raw line is what the concentrator reads and stays as it came; this is the line the console
// shows beside it: the measurement time in the PC's local time, each sensor's oxygen and
// temperature with their units, the injection states by name, the limits labelled.
#pragma once

#include <string>

// The explanation of a framed reply's text ("DATA 1798216261 7.4 14.5", "ISTATE 0 0",
// "MINMAX 7.0 8.0", "minimum 7.0", "maximum 8.0", "fixedtemp 10.0", "salinity 33.0",
// "zone -3"), or "" for a text it does not know or whose fields do not fit its word.
std::string console_reply_explained(const std::string& text);

// A station time (seconds since 1970) in the PC's local time with its zone's name:
// "2026-12-25 22:10:00 CET".
std::string console_reply_local_time(long long seconds);

// One sensor's limits in words: "sensor 1 valve opens at or below 5.5, closes above 9.5",
// with the given decimals.
std::string console_reply_sensor_limits(int sensor, double low, double high, int decimals);
