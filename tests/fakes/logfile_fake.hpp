// Fake of the log file (board/logfile.hpp) for unit tests: the lines are kept in memory.
#pragma once

#include <string>
#include <vector>

// Every logfile_write since the reset, as "<message> <value>".
extern std::vector<std::string> logfile_fake_lines;

void logfile_fake_reset();
