// logfile_write into logfile_fake_lines.
#include "tests/fakes/logfile_fake.hpp"

#include "board/logfile.hpp"

std::vector<std::string> logfile_fake_lines;

void logfile_fake_reset() {
  logfile_fake_lines.clear();
}

void logfile_write(const char* message, int value) {
  // The value is joined in decimal after one space, so "boot" with -3 is kept as "boot -3".
  logfile_fake_lines.push_back(std::string(message) + " " + std::to_string(value));
}
