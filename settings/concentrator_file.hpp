// The measurement data file that shuttle follows: one record line per transmission.
#pragma once

// Appends one record line of sensor 0's current reading.
void data_file_append();
