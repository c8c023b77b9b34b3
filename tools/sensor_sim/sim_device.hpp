// The station's end of the sensor channel as the simulator holds it: a terminal in raw mode
// at the sensors' 9600 baud, 8N1, read and written without blocking.
#pragma once

#include <string>

// Opens the terminal at path and sets it up as above. Its descriptor, or -1 with the reason
// in *error (if not null).
int sim_device_open(const std::string& path, std::string* error);

// Makes an open descriptor (one end of a pseudo terminal the caller set up) non-blocking and
// closed on exec.
void sim_device_adopt(int fd);
